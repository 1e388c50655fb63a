#!/usr/bin/env bash
# Packs an application image: the runtime, marked as a type-2 image ("AI" and 2 at offset 8 of
# its ELF header's padding), followed by a zstd squashfs of the tree. Run by the target appimage,
# and by the tests for small images of their own.
#   pack-appimage.sh RUNTIME APPDIR OUT
set -euo pipefail
if [ "$#" -ne 3 ]; then
  echo "usage: $0 RUNTIME APPDIR OUT" >&2
  exit 2
fi
runtime=$1 appdir=$2 out=$3
[ -x "$appdir/AppRun" ] || { echo "$0: $appdir/AppRun is missing or not executable" >&2; exit 1; }

work=$(mktemp -d "${out}.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Owned by root inside whoever built it; the build machine's users and times stay out.
mksquashfs "$appdir" "$work/fs" -comp zstd -all-root -noappend -no-xattrs -quiet -no-progress \
  -processors 4 >/dev/null
cp "$runtime" "$work/image"
printf 'AI\002' | dd of="$work/image" bs=1 seek=8 conv=notrunc status=none
cat "$work/fs" >>"$work/image"
chmod 0755 "$work/image"
mv -f "$work/image" "$out"
