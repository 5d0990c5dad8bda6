#!/usr/bin/env bash
# Builds the WWW-Authenticate challenge fuzz target with libFuzzer and runs it on the seed corpus:
#     tests/telvik/client/auth_fuzz.sh [seconds]
# See tests/telvik/fuzz.sh; the unit suite's AuthFuzz tests stand in
# where no suitable clang is at hand.
exec "$(dirname "$0")/../fuzz.sh" client/auth_fuzz 4096 "$@"
