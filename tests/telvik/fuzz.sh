#!/usr/bin/env bash
# Builds one telvik fuzz target (with all of telvik and the platform layer) with libFuzzer and
# runs it on its seed corpus:
#     tests/telvik/fuzz.sh <target> <max input length> [seconds]
# where <target> is a path under tests/telvik without ".cpp" (e.g. client/sdp_fuzz); its corpus
# is the folder beside it named after it, "_fuzz" replaced by "_corpus".
# Needs a clang whose C++ library offers std::expected to clang (clang 16 or later with
# libstdc++ 12, or libc++ 16+); set CXX_FUZZ to it. Where none is at hand, the unit suite's
# corpus replay and fixed-seed mutation tests stand in for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target=$1
max_len=$2
secs=${3:-60}
name=$(basename "$target")
corpus="$root/tests/telvik/${target%_fuzz}_corpus"
out=${FUZZ_OUT:-/tmp/telvik-${name//_/-}}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus"
mapfile -t srcs < <(find "$root/telvik/src" -name '*.cpp' | sort)
srcs+=("$root/tests/telvik/$target.cpp" "$root"/src/platform/*.cpp
       "$root"/src/platform/runtime/*.cpp "$root"/src/platform/text/*.cpp)
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -DTELVIK_LIBFUZZER \
  -I"$root/src" -I"$root/telvik/include" -I"$root/telvik/src" -I"$root/tests" \
  "${srcs[@]}" -lfmt -lboost_url -lcrypto -lpthread -o "$out/$name"
cp -n "$corpus"/* "$out/corpus/" 2>/dev/null || true
"$out/$name" -max_total_time="$secs" -max_len="$max_len" "$out/corpus"
