#!/usr/bin/env bash
# Builds the driver images twice, from this tree and from a copy of it at
# another path, into different folders, and fails unless the images, firmware
# files and map files are byte-identical.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/copy/tree"
(cd "$root" && tar -cf - smmenv varstore setupmap uefi tools/firmware) | (cd "$work/copy/tree" && tar -xf -)
"$root/tools/firmware/build-images.sh" "$work/a" > /dev/null
"$work/copy/tree/tools/firmware/build-images.sh" "$work/b" > /dev/null
status=0
for f in "$work"/a/*.efi "$work"/a/*.ffs "$work"/a/*.map; do
  name=$(basename "$f")
  if ! cmp -s "$f" "$work/b/$name"; then
    echo "reproducible: $name differs between two builds of the same sources" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "reproducible: $(ls "$work"/a/*.efi "$work"/a/*.ffs "$work"/a/*.map | wc -l) files identical across two builds"
exit $status
