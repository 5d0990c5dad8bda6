#!/usr/bin/env bash
# scripts/check on scratch trees: each include that climbs out of the include roots is refused,
# by file and line, with and without --fix; includes from the roots and the system pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/qelvor-check-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A tree of one source that includes $2, at path $1.
make_tree() {
  local tree=$scratch/tree
  rm -rf "$tree"
  mkdir -p "$tree/scripts" "$tree/src" "$tree/telvik" "$tree/tests" "$tree/bench"
  cp "$root/scripts/check" "$tree/scripts/"
  cp "$root/.clang-format" "$tree/"
  mkdir -p "$(dirname "$tree/$1")"
  printf '#include %s\n\nint f() {\n    return 0;\n}\n' "$2" >"$tree/$1"
  echo "$tree"
}

expect() {  # want(refused|ok) file include [--fix]
  local want=$1 file=$2 include=$3 tree out rc
  tree=$(make_tree "$file" "$include")
  rc=0
  out=$("$tree/scripts/check" ${4:-} 2>&1) || rc=$?
  if [ "$want" = refused ]; then
    if [ "$rc" -ne 1 ] || ! grep -qF "$file:1:" <<<"$out"; then
      echo "FAIL: $file with $include ${4:-}: want refused, got rc=$rc: $out"
      failures=$((failures + 1))
    fi
  elif [ "$rc" -ne 0 ]; then
    echo "FAIL: $file with $include ${4:-}: want ok, got rc=$rc: $out"
    failures=$((failures + 1))
  fi
}

while read -r want file include; do
  expect "$want" "$file" "$include"
  expect "$want" "$file" "$include" --fix
done <<'CASES'
refused src/platform/mp4/writer.cpp "../runtime/clock.hpp"
refused src/core/error.cpp "../mqtt/topics.hpp"
refused telvik/src/rtp.cpp "../../src/core/error.hpp"
refused src/platform/mp4/box.hpp "mp4/../../runtime/clock.hpp"
refused tests/core/a_test.cpp <../src/core/error.hpp>
refused bench/a_bench.cpp "/usr/include/stdio.h"
ok src/platform/mp4/writer.cpp "platform/runtime/clock.hpp"
ok src/platform/mp4/writer.cpp "writer.hpp"
ok src/core/error.cpp <vector>
ok telvik/src/rtp.cpp "codec/h264.hpp"
CASES

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "scripts/check include cases passed"
