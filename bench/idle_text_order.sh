#!/usr/bin/env bash
# Writes bench/idle_text_order.txt, the text sections the release link of the agent places
# together, in two groups. First those of every function the agent runs from start-up through an
# idle run of bench/idle_agent.sh (seen by callgrind); then, after the line "# capture", those
# that only a capture runs: a recording with its upload (bench/recording_side_by_side) and two
# snapshots (bench/snapshot_side_by_side), also under callgrind. Each group keeps the order the
# current binary has. Which functions a run reaches depends a little on timing (a reconnect, a
# slow answer), so the sections already listed that the binary still has stay: each run adds what
# it saw. Under valgrind the agent runs slowly, so a plain idle run follows too, and the functions
# whose first instructions fault a page in (perf's page-fault samples) join the idle group. Run
# it again when the executable's resident text grows, twice after a large change. The compiler's
# clones are listed by pattern (name.constprop.*, and name.lto_priv.* when the agent is linked
# with QELVOR_LTO), so their numbering may change. Needs valgrind
# and perf, and for the capture runs what the benches need (gst-rtsp-server, ffmpeg).
# Usage: bench/idle_text_order.sh [seconds] (default 30); NO_CAPTURE=1 keeps the capture group
# as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target qelvor-client >/dev/null
work=$(mktemp -d /tmp/qelvor-order-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/idle" "$work/capture"
callgrind() {
  echo "valgrind --tool=callgrind --demangle=no --compress-strings=no --dump-instr=no" \
    "--log-file=$work/valgrind.%p --callgrind-out-file=$1/callgrind.%p"
}
NO_BUILD=1 AGENT_WRAP="$(callgrind "$work/idle")" bench/idle_agent.sh "$secs" >/dev/null
NO_BUILD=1 AGENT_WRAP="perf record -q -e page-faults:u -c 1 -o $work/faults.data" \
  bench/idle_agent.sh "$secs" >/dev/null
# perf prints no symbol without the address beside it.
perf script -i "$work/faults.data" -F ip,sym,dso --no-demangle 2>/dev/null |
  awk '$3 ~ /qelvor-client\)$/ {print "fn=" $2}' >"$work/idle/faulted"
if [ -z "${NO_CAPTURE:-}" ]; then
  # The benches run the agent binary they are given: this one runs it under callgrind.
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$(callgrind "$work/capture")" \
    "$PWD/build/qelvor-client" >"$work/agent"
  chmod +x "$work/agent"
  bench/recording_side_by_side "$work/agent" 0 --seconds 10 >/dev/null
  bench/snapshot_side_by_side "$work/agent" 2 >/dev/null
fi
nm -S build/qelvor-client >"$work/symbols"
touch bench/idle_text_order.txt
/usr/bin/python3 - "$work/symbols" build/qelvor-client.map bench/idle_text_order.txt \
  "$work/idle" "$work/capture" >"$work/order" <<'PY'
import bisect, os, re, sys

symbols, link_map, listed_file, idle_dir, capture_dir = sys.argv[1:6]
MARK = "# capture"
# Clones are numbered per build (.constprop.0, .lto_priv.3): the list names them by
# pattern, which gold matches, so a renumbering elsewhere does not drop them from the order.
clone = re.compile(r"\.(lto_priv|constprop|isra|part)\.[0-9]+")
def pattern(section):
    return clone.sub(lambda m: f".{m.group(1)}.*", section)
lines = [line.strip() for line in open(listed_file)]
cut = lines.index(MARK) if MARK in lines else len(lines)
listed = [set(lines[:cut]), set(lines[cut + 1:])]

def ran_in(directory):
    """Functions of the executable seen run: the faulting ones, then callgrind's (the agent's
    and its forks')."""
    ran = set()
    for name in sorted(os.listdir(directory)):
        obj = "/qelvor-client"
        for line in open(os.path.join(directory, name)):
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn=") and obj.endswith("/qelvor-client"):
                ran.add(line[3:].strip())
    return ran
ran = [ran_in(idle_dir), ran_in(capture_dir)]

# Input sections as linked: " .text.NAME 0xADDR 0xSIZE file", wrapped after long names.
sections, name = [], None
found = [{}, {}]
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
        for group in (0, 1):
            if pattern(name) in listed[group] or name in listed[group]:
                found[group].setdefault(name, int(addr, 16))
    name = None
sections.sort()
starts = [s[0] for s in sections]
for line in open(symbols):
    f = line.split()
    if len(f) == 4 and f[2] in "tTwW":
        for group in (0, 1):
            if f[3] in ran[group]:
                addr = int(f[0], 16)
                i = bisect.bisect_right(starts, addr) - 1
                if i >= 0 and addr < sections[i][0] + sections[i][1]:
                    found[group].setdefault(sections[i][2], addr)
printed = set()
for group in (0, 1):
    if group:
        print(MARK)
    for name in sorted(found[group], key=found[group].get):
        if pattern(name) not in printed:
            printed.add(pattern(name))
            print(pattern(name))
PY
mv "$work/order" bench/idle_text_order.txt
echo "$(grep -c -v '^#' bench/idle_text_order.txt) sections in bench/idle_text_order.txt" \
  "($(sed -n '/^# capture$/,$p' bench/idle_text_order.txt | grep -c -v '^#') for capture only)"
