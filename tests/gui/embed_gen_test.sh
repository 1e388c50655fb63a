#!/usr/bin/env bash
# The page build's naming of its modules: each module's hashed name covers its imports as
# rewritten, so a change to an imported module renames its importers too; and the page's
# modules must not import each other in a cycle, import a module that is not listed, or be
# listed with nothing importing them.
#   embed_gen_test.sh EMBED_GEN
set -euo pipefail
gen=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '<script type="module" src="./main.js"></script><link rel="stylesheet" href="./style.css">' \
  >index.html
echo 'body {}' >style.css
echo "import {b} from './b.js';" >main.js
echo "import {c} from './c.js'; export const b = c;" >b.js

build() { "$gen" ui index.html style.css "$work/dist" "$work/out.cpp" site.example "$@"; }
named() { (cd dist/assets && ls "$1"-*.js); }

echo 'export const c = 1;' >c.js
build main.js b.js c.js
before=("$(named index)" "$(named b)" "$(named c)")
echo 'export const c = 2;' >c.js
build main.js b.js c.js
after=("$(named index)" "$(named b)" "$(named c)")
for i in 0 1 2; do
  if [ "${before[i]}" = "${after[i]}" ]; then
    echo "a change to c.js left ${before[i]} as it was"
    exit 1
  fi
done
grep -q "from './$(named b)'" "dist/assets/$(named index)"
if [ "$(ls dist/assets | wc -l)" != 4 ]; then
  echo "earlier builds' assets stay: $(ls dist/assets)"
  exit 1
fi

refused() {
  local expected=$1
  shift
  if out=$(build "$@" 2>&1); then echo "built: $*"; exit 1; fi
  [[ $out == *"$expected"* ]] || { echo "$*: $out"; exit 1; }
}
echo 'export const d = 1;' >d.js
refused "d.js is listed as a module of the page, but none imports it" main.js b.js c.js d.js
refused "b.js imports ./c.js, which is not one of the page's modules" main.js b.js
echo "import {b} from './b.js'; export const c = b;" >c.js
refused "the page's modules import each other in a cycle: b.js -> c.js -> b.js" main.js b.js c.js
echo "embed_gen: names follow imports; cycles, unlisted and unimported modules refused"
