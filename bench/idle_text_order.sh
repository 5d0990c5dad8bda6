#!/usr/bin/env bash
# Writes bench/idle_text_order.txt, the text sections the release link of the agent places
# together: those of every function the agent runs from start-up through an idle run of
# bench/idle_agent.sh (seen by callgrind), in the order the current binary has them. Run it
# again when the idle executable's resident text grows. Needs valgrind.
# Usage: bench/idle_text_order.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target qelvor-client >/dev/null
work=$(mktemp -d /tmp/qelvor-order-XXXXXX)
trap 'rm -rf "$work"' EXIT
NO_BUILD=1 AGENT_WRAP="valgrind --tool=callgrind --demangle=no --compress-strings=no \
  --dump-instr=no --log-file=$work/valgrind.%p --callgrind-out-file=$work/callgrind.%p" bench/idle_agent.sh "$secs" >/dev/null
nm -S build/qelvor-client >"$work/symbols"
/usr/bin/python3 - "$work/symbols" build/qelvor-client.map "$work"/callgrind.* \
  >bench/idle_text_order.txt <<'PY'
import bisect, re, sys

symbols, link_map = sys.argv[1:3]
ran = set()
for calls in sys.argv[3:]:  # the agent's and its forks'
    obj = ""
    for line in open(calls):
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn=") and obj.endswith("/qelvor-client"):
            ran.add(line[3:].strip())
# Input sections as linked: " .text.NAME 0xADDR 0xSIZE file", wrapped after long names.
sections, name = [], None
for line in open(link_map):
    m = re.match(r"^ (\.text\S*)(?:\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+))?", line)
    if m:
        name = m.group(1)
        if m.group(2) is None:
            continue
        addr, size = m.group(2), m.group(3)
    else:
        m = re.match(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s", line)
        if not (m and name):
            name = None
            continue
        addr, size = m.group(1), m.group(2)
    if int(addr, 16):  # discarded sections are listed at 0
        sections.append((int(addr, 16), int(size, 16), name))
    name = None
sections.sort()
starts = [s[0] for s in sections]
found = {}
for line in open(symbols):
    f = line.split()
    if len(f) == 4 and f[2] in "tTwW" and f[3] in ran:
        addr = int(f[0], 16)
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < sections[i][0] + sections[i][1]:
            found.setdefault(sections[i][2], addr)
for name in sorted(found, key=found.get):
    print(name)
PY
echo "$(wc -l <bench/idle_text_order.txt) sections in bench/idle_text_order.txt"
