#!/usr/bin/env bash
# Fails when an include runs against the layer order:
#   - inside varstore/, a folder includes only from itself and the folders
#     below it (LAYERS, bottom up), plus smmenv/ and uefi/;
#   - driver code (varstore/, setupmap/, smmenv/, uefi/) never includes host
#     code (emu/, tools/, tests/, testsupport/, bench/, fuzz/); smmenv/ uses
#     only uefi/, uefi/ nothing else;
#   - emu/ never includes tools/ or the test, benchmark and fuzz code; tools/
#     never includes those either, testsupport/ never tests/, bench/ or fuzz/;
#     bench/ and fuzz/ never include tests/ (shared fixtures live in
#     testsupport/).
# Usage: tools/check-layers.sh [root]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)

LAYERS=(store access defaults services policy secureboot platform comm entry)
HOST='emu tools tests testsupport bench fuzz'

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    if [ "${LAYERS[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

allowed() {  # the varstore/ folders one of rank $1 may include, for messages
  local i out=""
  for ((i = 0; i <= $1; i++)); do out+="${out:+, }${LAYERS[$i]}/"; done
  echo "$out"
}

fail=0
report() {  # file line include rule
  echo "check-layers: $1:$2 includes \"$3\": $4" >&2
  fail=1
}

in_list() { [[ " $2 " == *" $1 "* ]]; }

check_file() {
  local file=$1 rel=${1#"$root"/}
  local top=${rel%%/*}
  local sub="" r=-1
  if [ "$top" = varstore ]; then
    sub=${rel#varstore/}; sub=${sub%%/*}
    if [ "$sub" = "${rel#varstore/}" ]; then
      echo "check-layers: $rel: varstore/ holds only layer folders (${LAYERS[*]})" >&2
      fail=1
      return
    fi
    r=$(rank "$sub")
    if [ "$r" -lt 0 ]; then
      echo "check-layers: $rel: varstore/$sub/ is not in the layer order (${LAYERS[*]}); add it to LAYERS in tools/check-layers.sh" >&2
      fail=1
      return
    fi
  fi
  local line inc lineno itop isub ir
  while IFS= read -r line; do
    lineno=${line%%:*}
    inc=${line#*:}
    inc=${inc#*\"}; inc=${inc%%\"*}
    # An include without a folder is the including file's neighbour.
    if [[ "$inc" != */* ]]; then inc=$(dirname "$rel")/$inc; fi
    itop=${inc%%/*}
    case "$top" in
      varstore)
        if in_list "$itop" "$HOST"; then
          report "$rel" "$lineno" "$inc" "driver code never includes host code ($itop/)"
        elif [ "$itop" = varstore ]; then
          isub=${inc#varstore/}; isub=${isub%%/*}
          ir=$(rank "$isub")
          if [ "$ir" -lt 0 ] || [ "$ir" -gt "$r" ]; then
            report "$rel" "$lineno" "$inc" "upward include: varstore/$sub/ may include only varstore/{$(allowed "$r")}, smmenv/ and uefi/"
          fi
        elif [ "$itop" != smmenv ] && [ "$itop" != uefi ]; then
          report "$rel" "$lineno" "$inc" "varstore/ includes only varstore/, smmenv/ and uefi/"
        fi
        ;;
      setupmap)
        if in_list "$itop" "$HOST"; then
          report "$rel" "$lineno" "$inc" "driver code never includes host code ($itop/)"
        elif [ "$itop" = varstore ]; then
          report "$rel" "$lineno" "$inc" "setupmap/ links nothing of varstore/"
        fi
        ;;
      smmenv)
        if [ "$itop" != smmenv ] && [ "$itop" != uefi ]; then
          report "$rel" "$lineno" "$inc" "smmenv/ includes only smmenv/ and uefi/"
        fi
        ;;
      uefi)
        if [ "$itop" != uefi ]; then
          report "$rel" "$lineno" "$inc" "uefi/ includes only uefi/"
        fi
        ;;
      emu)
        if [ "$itop" != emu ] && in_list "$itop" "$HOST"; then
          report "$rel" "$lineno" "$inc" "emu/ uses the driver only; tools/, tests/, testsupport/, bench/ and fuzz/ sit above it"
        fi
        ;;
      tools)
        if in_list "$itop" "testsupport tests bench fuzz"; then
          report "$rel" "$lineno" "$inc" "tools/ never includes testsupport/, tests/, bench/ or fuzz/"
        fi
        ;;
      testsupport)
        if in_list "$itop" "tests bench fuzz"; then
          report "$rel" "$lineno" "$inc" "testsupport/ never includes tests/, bench/ or fuzz/"
        fi
        ;;
      bench | fuzz)
        if [ "$itop" = tests ]; then
          report "$rel" "$lineno" "$inc" "$top/ never includes tests/; shared fixtures belong in testsupport/"
        fi
        ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
}

checked=0
dirs=()
for d in varstore setupmap smmenv uefi emu tools testsupport bench fuzz; do
  if [ -d "$root/$d" ]; then dirs+=("$root/$d"); fi
done
while IFS= read -r -d '' f; do
  check_file "$f"
  checked=$((checked + 1))
done < <(find "${dirs[@]}" \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' \) -print0)

if [ "$fail" -ne 0 ]; then
  echo "check-layers: failed" >&2
  exit 1
fi
echo "check-layers: ok ($checked files)"
