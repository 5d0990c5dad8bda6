#!/usr/bin/env bash
# Builds the DESCRIBE/SDP fuzz target with libFuzzer and runs it on the seed corpus:
#     tests/telvik/client/sdp_fuzz.sh [seconds]
# Needs a clang whose C++ library offers std::expected to clang (clang 16 or later with
# libstdc++ 12, or libc++ 16+); set CXX_FUZZ to it. Where none is at hand, the unit suite's
# SdpFuzz tests (corpus replay and a fixed-seed mutation run) stand in for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${FUZZ_OUT:-/tmp/telvik-sdp-fuzz}
secs=${1:-60}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus"
mapfile -t srcs < <(find "$root/telvik/src" -name '*.cpp' | sort)
srcs+=("$root/tests/telvik/client/sdp_fuzz.cpp" "$root"/src/platform/*.cpp
       "$root"/src/platform/runtime/*.cpp "$root"/src/platform/text/*.cpp)
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -DTELVIK_LIBFUZZER \
  -I"$root/src" -I"$root/telvik/include" -I"$root/telvik/src" -I"$root/tests" \
  "${srcs[@]}" -lfmt -lboost_url -lcrypto -lpthread -o "$out/sdp_fuzz"
cp -n "$root"/tests/telvik/client/sdp_corpus/* "$out/corpus/" 2>/dev/null || true
"$out/sdp_fuzz" -max_total_time="$secs" -max_len=16384 "$out/corpus"
