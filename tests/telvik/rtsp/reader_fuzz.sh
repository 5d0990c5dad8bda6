#!/usr/bin/env bash
# Builds the RTSP reader fuzz target with libFuzzer and runs it on the seed corpus:
#     tests/telvik/rtsp/reader_fuzz.sh [seconds]
# Needs a clang whose C++ library offers std::expected to clang (clang 16 or later with
# libstdc++ 12, or libc++ 16+); set CXX_FUZZ to it. Where none is at hand, the unit suite's
# ReaderFuzz tests (corpus replay and a fixed-seed mutation run) stand in for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${FUZZ_OUT:-/tmp/telvik-reader-fuzz}
secs=${1:-60}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus"
srcs=("$root/tests/telvik/rtsp/reader_fuzz.cpp" "$root"/telvik/src/rtsp/*.cpp "$root"/telvik/src/*.cpp
      "$root/src/platform/error.cpp")
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
  -I"$root/src" -I"$root/telvik/include" -I"$root/telvik/src" -I"$root/tests" \
  -DQELVOR_FIXTURES_DIR="\"$root/tests/fixtures\"" \
  "${srcs[@]}" -lfmt -lboost_url -o "$out/reader_fuzz"
cp -n "$root"/tests/telvik/rtsp/reader_corpus/* "$out/corpus/" 2>/dev/null || true
"$out/reader_fuzz" -max_total_time="$secs" -max_len=8192 "$out/corpus"
