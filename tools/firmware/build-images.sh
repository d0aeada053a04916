#!/usr/bin/env bash
# Builds the PE32+ SMM driver images (x86-64, Microsoft ABI) with clang and
# lld-link from the same sources as the host build, and packages each as a
# firmware file (FFS, type MM). The same sources give the same bytes: the link
# is reproducible (no time stamp) and object names do not depend on where the
# tree or the output lives. Beside each image: a map file and its SHA-256.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-images}
mkdir -p "$out"; out=$(cd "$out" && pwd)
CXX=${IMAGE_CXX:-clang++}
LINK=${IMAGE_LINK:-lld-link}
flags=(--target=x86_64-pc-windows-msvc -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti
       -fno-threadsafe-statics -fno-stack-protector -mno-red-zone -fno-strict-aliasing
       -fno-builtin-memcpy -mno-stack-arg-probe -fms-extensions -Wall -Wextra -Werror
       -Wno-unused-parameter -Wno-microsoft-cast -I"$root" -ffile-prefix-map="$root/=")
# Board build settings (varstore/platform/PlatformSettings.h), e.g.
# VARSTORE_BOARD_FLAGS="-DVS_PASSWORD_SCRAMBLE_KEY=0x1234 -DVS_LOCK_SWITCH_OFFSET=3186"
read -r -a board_flags <<< "${VARSTORE_BOARD_FLAGS:-}"
flags+=("${board_flags[@]}")

image() {
  local name=$1 entry=$2 guid=$3; shift 3
  local dir=$out/$name
  rm -rf "$dir"; mkdir -p "$dir"
  local objs=()
  for src in "$@" "$root/tools/firmware/MemPrimitives.cpp"; do
    local obj=$dir/$(echo "${src#$root/}" | tr '/' '_').obj
    (cd "$root" && "$CXX" "${flags[@]}" -c "${src#$root/}" -o "$obj")
    objs+=("$obj")
  done
  # Relative object names keep the map file free of the build location.
  (cd "$dir" && "$LINK" /nologo /subsystem:efi_runtime_driver /entry:"$entry" /nodefaultlib /opt:ref \
    /machine:x64 /Brepro /map:"$out/$name.map" /out:"$out/$name.efi" "${objs[@]##*/}")
  python3 "$root/tools/firmware/make-ffs.py" "$out/$name.efi" "$guid" "$name" "$out/$name.ffs"
  (cd "$out" && sha256sum "$name.efi" "$name.ffs" > "$name.sha256")
  echo "image: $out/$name.efi ($(stat -c %s "$out/$name.efi") bytes) sha256 $(cut -d' ' -f1 < "$out/$name.sha256" | head -1)"
  echo "image: $out/$name.ffs ($(stat -c %s "$out/$name.ffs") bytes) sha256 $(sed -n 2p "$out/$name.sha256" | cut -d' ' -f1)"
}

mapfile -t env_src < <(find "$root/smmenv" -name '*.cpp' | sort)
mapfile -t vs_src < <(find "$root/varstore" -name '*.cpp' | sort)
mapfile -t sm_src < <(find "$root/setupmap" -name '*.cpp' -not -path '*/gen/*' | sort)

if grep -rqs 'VarStoreSmmEntry' "$root/varstore/entry"; then
  image VarStoreSmm VarStoreSmmEntry 4c3ffdc5-5e66-467a-975b-409884b1efe2 "${env_src[@]}" "${vs_src[@]}"
else
  echo "image: VarStoreSmm has no image entry yet; skipped"
fi
if grep -rqs 'SetupFieldMapEntry' "$root/setupmap"; then
  image SetupFieldMap SetupFieldMapEntry aaa011d5-32b9-40f6-98e1-104a401635a5 "${env_src[@]}" "${sm_src[@]}"
else
  echo "image: SetupFieldMap has no image entry yet; skipped"
fi
