#!/usr/bin/env bash
# Builds the PE32+ SMM driver images (x86-64, Microsoft ABI) with clang and
# lld-link from the same sources as the host build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-images}
CXX=${IMAGE_CXX:-clang++}
LINK=${IMAGE_LINK:-lld-link}
flags=(--target=x86_64-pc-windows-msvc -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti
       -fno-threadsafe-statics -fno-stack-protector -mno-red-zone -fno-strict-aliasing
       -fno-builtin-memcpy -mno-stack-arg-probe -fms-extensions -Wall -Wextra -Werror
       -Wno-unused-parameter -Wno-microsoft-cast -I"$root")
# Board build settings (varstore/platform/PlatformSettings.h), e.g.
# VARSTORE_BOARD_FLAGS="-DVS_PASSWORD_SCRAMBLE_KEY=0x1234 -DVS_LOCK_SWITCH_OFFSET=3186"
read -r -a board_flags <<< "${VARSTORE_BOARD_FLAGS:-}"
flags+=("${board_flags[@]}")

image() {
  local name=$1 entry=$2; shift 2
  local dir=$out/$name
  rm -rf "$dir"; mkdir -p "$dir"
  local objs=()
  for src in "$@" "$root/tools/firmware/MemPrimitives.cpp"; do
    local obj=$dir/$(echo "${src#$root/}" | tr '/' '_').obj
    "$CXX" "${flags[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  "$LINK" /nologo /subsystem:efi_runtime_driver /entry:"$entry" /nodefaultlib /opt:ref \
    /machine:x64 /out:"$out/$name.efi" "${objs[@]}"
  echo "image: $out/$name.efi ($(stat -c %s "$out/$name.efi") bytes)"
}

mapfile -t env_src < <(find "$root/smmenv" -name '*.cpp' | sort)
mapfile -t vs_src < <(find "$root/varstore" -name '*.cpp' | sort)
mapfile -t sm_src < <(find "$root/setupmap" -name '*.cpp' -not -path '*/gen/*' | sort)

if grep -rqs 'VarStoreSmmEntry' "$root/varstore/entry"; then
  image VarStoreSmm VarStoreSmmEntry "${env_src[@]}" "${vs_src[@]}"
else
  echo "image: VarStoreSmm has no image entry yet; skipped"
fi
if grep -rqs 'SetupFieldMapEntry' "$root/setupmap"; then
  image SetupFieldMap SetupFieldMapEntry "${env_src[@]}" "${sm_src[@]}"
else
  echo "image: SetupFieldMap has no image entry yet; skipped"
fi
