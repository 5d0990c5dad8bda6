#!/usr/bin/env bash
# Writes bench/idle_text_order.txt, the text sections the release link of the agent places
# together: those of every function the agent runs from start-up through an idle run of
# bench/idle_agent.sh (seen by callgrind), in the order the current binary has them. Which
# functions an idle run reaches depends a little on timing (a reconnect, a slow answer), so the
# sections already listed that the binary still has stay: each run adds what it saw. Under
# valgrind the agent runs slowly, so a plain idle run follows too, and the functions whose first
# instructions fault a page in (perf's page-fault samples) join the list. Run it again when the
# idle executable's resident text grows, twice after a large change. Needs valgrind and perf.
# Link-time clones are listed by pattern (name.lto_priv.*), so their numbering may change.
# Usage: bench/idle_text_order.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target qelvor-client >/dev/null
work=$(mktemp -d /tmp/qelvor-order-XXXXXX)
trap 'rm -rf "$work"' EXIT
NO_BUILD=1 AGENT_WRAP="valgrind --tool=callgrind --demangle=no --compress-strings=no \
  --dump-instr=no --log-file=$work/valgrind.%p --callgrind-out-file=$work/callgrind.%p" \
  bench/idle_agent.sh "$secs" >/dev/null
NO_BUILD=1 AGENT_WRAP="perf record -q -e page-faults:u -c 1 -o $work/faults.data" \
  bench/idle_agent.sh "$secs" >/dev/null
# perf prints no symbol without the address beside it.
perf script -i "$work/faults.data" -F ip,sym,dso --no-demangle 2>/dev/null |
  awk '$3 ~ /qelvor-client\)$/ {print "fn=" $2}' >"$work/faulted"
nm -S build/qelvor-client >"$work/symbols"
touch bench/idle_text_order.txt
/usr/bin/python3 - "$work/symbols" build/qelvor-client.map bench/idle_text_order.txt \
  "$work/faulted" "$work"/callgrind.* >"$work/order" <<'PY'
import bisect, re, sys

symbols, link_map, listed = sys.argv[1:4]
# Link-time clones are numbered per build (.lto_priv.3, .constprop.0): the list names them by
# pattern, which gold matches, so a renumbering elsewhere does not drop them from the order.
clone = re.compile(r"\.(lto_priv|constprop|isra|part)\.[0-9]+")
def pattern(section):
    return clone.sub(lambda m: f".{m.group(1)}.*", section)
listed = set(line.strip() for line in open(listed))
ran = set()
for calls in sys.argv[4:]:  # the faulting functions, then callgrind's of the agent and its forks
    obj = "/qelvor-client"
    for line in open(calls):
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn=") and obj.endswith("/qelvor-client"):
            ran.add(line[3:].strip())
# Input sections as linked: " .text.NAME 0xADDR 0xSIZE file", wrapped after long names.
sections, name, found = [], None, {}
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
        if pattern(name) in listed or name in listed:
            found.setdefault(name, int(addr, 16))
    name = None
sections.sort()
starts = [s[0] for s in sections]
for line in open(symbols):
    f = line.split()
    if len(f) == 4 and f[2] in "tTwW" and f[3] in ran:
        addr = int(f[0], 16)
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < sections[i][0] + sections[i][1]:
            found.setdefault(sections[i][2], addr)
printed = set()
for name in sorted(found, key=found.get):
    if pattern(name) not in printed:
        printed.add(pattern(name))
        print(pattern(name))
PY
mv "$work/order" bench/idle_text_order.txt
echo "$(wc -l <bench/idle_text_order.txt) sections in bench/idle_text_order.txt"
