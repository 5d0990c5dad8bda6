#!/usr/bin/env bash
# Builds the depacketizer fuzz target with libFuzzer and runs it on the seed corpus:
#     tests/telvik/codec/depacketizer_fuzz.sh [seconds]
# See tests/telvik/fuzz.sh; the unit suite's DepacketizerFuzz tests stand in
# where no suitable clang is at hand.
exec "$(dirname "$0")/../fuzz.sh" codec/depacketizer_fuzz 65536 "$@"
