#!/usr/bin/env bash
# Compiles each driver deliverable freestanding (no C++ runtime, no libc) and
# fails when its objects need any external symbol other than the memory
# primitives a firmware build provides, or carry global constructors.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-freestanding}
CXX=${FREESTANDING_CXX:-clang++}
LD=${FREESTANDING_LD:-ld.lld}
NM=${FREESTANDING_NM:-llvm-nm}
OBJDUMP=${FREESTANDING_OBJDUMP:-llvm-objdump}
flags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
       -fno-stack-protector -fno-asynchronous-unwind-tables -mno-red-zone -fno-strict-aliasing
       -nostdlib -Wall -Wextra -Werror -Wno-unused-parameter -I"$root")
allowed='^(memcpy|memmove|memset|memcmp)$'

check() {
  local name=$1; shift
  local dir=$out/$name
  rm -rf "$dir"; mkdir -p "$dir"
  local objs=()
  for src in "$@"; do
    local obj=$dir/$(echo "${src#$root/}" | tr '/' '_').o
    "$CXX" "${flags[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  "$LD" -r -o "$dir/$name.o" "${objs[@]}"
  local bad
  bad=$("$NM" -u "$dir/$name.o" | awk '{print $NF}' | grep -Ev "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "freestanding check: $name needs symbols a firmware build does not provide:" >&2
    echo "$bad" | sed 's/^/  /' >&2
    return 1
  fi
  if "$OBJDUMP" -h "$dir/$name.o" | grep -Eq '\.(init_array|ctors)'; then
    echo "freestanding check: $name has global constructors" >&2
    return 1
  fi
  echo "freestanding check: $name ok (${#objs[@]} objects; external symbols: $("$NM" -u "$dir/$name.o" | awk '{print $NF}' | tr '\n' ' '))"
}

mapfile -t env_src < <(find "$root/smmenv" -name '*.cpp' | sort)
mapfile -t vs_src < <(find "$root/varstore" -name '*.cpp' | sort)
mapfile -t sm_src < <(find "$root/setupmap" -name '*.cpp' -not -path '*/gen/*' | sort)

check VarStoreSmm "${env_src[@]}" "${vs_src[@]}"
if [ ${#sm_src[@]} -gt 0 ]; then
  check SetupFieldMap "${env_src[@]}" "${sm_src[@]}"
  # SetupFieldMap links nothing of VarStoreSmm.
  if grep -rqE '#include +"varstore/' "$root/setupmap"; then
    echo "freestanding check: setupmap includes varstore headers" >&2
    exit 1
  fi
fi
