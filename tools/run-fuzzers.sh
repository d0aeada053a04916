#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short time each, then the
# SMI-entry targets again with free SMRAM as a canary around every SMI.
# New inputs go to <build>/corpus-<target>; the committed seeds and merged
# corpus (fuzz/seeds/<target>, fuzz/corpus/<target>) are read as well.
#   tools/run-fuzzers.sh build-fuzz 20         # the CI smoke
#   tools/run-fuzzers.sh build-fuzz 180 BootFlashFuzz HobImportFuzz   # long runs of some
set -euo pipefail
build=${1:?fuzz build dir}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : $# ))
only=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
canary_targets=" CommBufferFuzz VcpcFuzz "
found=0

run() {  # name, label, env...
  local name=$1 label=$2
  shift 2
  local corpus=$build/corpus-$name
  mkdir -p "$corpus"
  local inputs=()
  [ -d "$root/fuzz/seeds/$name" ] && inputs+=("$root/fuzz/seeds/$name")
  [ -d "$root/fuzz/corpus/$name" ] && inputs+=("$root/fuzz/corpus/$name")
  echo "fuzz: $name$label for ${seconds}s"
  env "$@" "$build/$name" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${inputs[@]}" 2>&1 | tail -n 12
}

for target in "$build"/*Fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  found=1
  run "$name" "" VARSTORE_FUZZ_CANARY=0
  if [[ $canary_targets == *" $name "* ]]; then
    run "$name" " (canary)" VARSTORE_FUZZ_CANARY=1
  fi
done
[ $found = 1 ] || echo "fuzz: no targets built"
