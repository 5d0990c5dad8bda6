#!/usr/bin/env bash
# Builds the DESCRIBE/SDP fuzz target with libFuzzer and runs it on the seed corpus:
#     tests/telvik/client/sdp_fuzz.sh [seconds]
# See tests/telvik/fuzz.sh; the unit suite's SdpFuzz tests stand in
# where no suitable clang is at hand.
exec "$(dirname "$0")/../fuzz.sh" client/sdp_fuzz 16384 "$@"
