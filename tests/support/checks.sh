# Sourced by the tests written in shell: each `check NAME FUNCTION [ARG...]` runs one and counts
# it, printing "FAILED: NAME" when it fails; `checks_done` ends the test with the tally, failing
# when any check did.
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
checks_done() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# The libraries an ELF file names in its NEEDED entries, sorted.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }

# The GLIBC_ versions an ELF file asks of the dynamic loader, newest last.
glibc_versions() {
  readelf -W --version-info "$1" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: GLIBC_//' |
    sort -uV
}
