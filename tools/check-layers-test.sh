#!/usr/bin/env bash
# Self-test of check-layers.sh: a clean tree passes; each planted include that
# breaks a rule fails with a message naming the file and the include.
set -uo pipefail
script=$(cd "$(dirname "$0")" && pwd)/check-layers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

plant() {  # dir file include...
  local dir=$1 file=$2; shift 2
  mkdir -p "$dir/$(dirname "$file")"
  for inc in "$@"; do echo "#include \"$inc\"" >> "$dir/$file"; done
}

clean=$tmp/clean
plant "$clean" varstore/store/Nvar.h smmenv/BaseLib.h uefi/UefiBase.h
plant "$clean" varstore/access/Ops.cpp varstore/store/Nvar.h Ops.h
plant "$clean" varstore/entry/Driver.cpp varstore/comm/Comm.h varstore/store/Nvar.h
plant "$clean" emu/Machine.cpp varstore/entry/Driver.h emu/Flash.h
plant "$clean" bench/Bench.cpp testsupport/StoreBuilder.h emu/Machine.h
plant "$clean" tests/store/T.cpp testsupport/StoreBuilder.h varstore/entry/Driver.h
if ! out=$("$script" "$clean" 2>&1); then
  echo "FAIL: clean tree rejected: $out"
  status=1
fi

expect_fail() {  # name file include [text the message must hold]
  local dir=$tmp/$1 want=${4:-$2*$3}
  plant "$dir" "$2" "$3"
  local out
  if out=$("$script" "$dir" 2>&1); then
    echo "FAIL: $1: $2 including $3 passed"
    status=1
  elif [[ "$out" != *$want* ]]; then
    echo "FAIL: $1: message does not name the file and the include: $out"
    status=1
  fi
}

expect_fail upward varstore/store/Append.cpp varstore/entry/VarDriver.h
expect_fail upward-one varstore/services/Set.cpp varstore/policy/Mor.h
expect_fail driver-host varstore/comm/Comm.cpp emu/Machine.h
expect_fail setupmap-host setupmap/Map.cpp tools/lib/Text.h
expect_fail smmenv-up smmenv/SmmEnv.cpp varstore/store/Nvar.h
expect_fail uefi-up uefi/UefiBase.h smmenv/BaseLib.h
expect_fail emu-tools emu/Platform.cpp tools/lib/VarstoreCli.h
expect_fail bench-tests bench/ReadBench.cpp tests/support/StoreBuilder.h
expect_fail fuzz-tests fuzz/Fuzz.cpp tests/write/WriteFixture.h
expect_fail unknown-folder varstore/misc/X.h uefi/UefiBase.h "varstore/misc/ is not in the layer order"

[ "$status" -eq 0 ] && echo "check-layers self-test: ok"
exit "$status"
