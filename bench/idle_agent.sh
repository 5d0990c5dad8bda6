#!/usr/bin/env bash
# Idle agent figures beside their floor, in one run: the agent connected to a local broker with
# 1 s heartbeats, and bench/idle_floor.c (a C program linked against the same shared libraries
# as the agent, keeping one MQTT session with the Paho async client and publishing once a
# second). For each: CPU share of one core over the run, peak RSS (VmHWM), RSS and private memory
# (smaps_rollup Private_Clean + Private_Dirty) at the end, split into the executable's own file
# mappings, the shared libraries, and heap + anonymous memory + stacks; threads; and the
# machine's load average. Usage: bench/idle_agent.sh [seconds] (default 60); NO_BUILD=1 skips
# the build, AGENT=path runs another agent binary, AGENT_WRAP=command runs the agent under it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
agent_bin=${AGENT:-build/qelvor-client}
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target qelvor-client >/dev/null
fi
work=$(mktemp -d /tmp/qelvor-idle-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
# The floor links every library the agent names (NEEDED), used or not.
libs=()
for l in $(readelf -d "$agent_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  libs+=("-l:$l")
done
cc -O2 -Wall -Wextra -Werror bench/idle_floor.c -o "$work/idle_floor" \
  -Wl,--no-as-needed "${libs[@]}"
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bp=$(port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser root\n' "$bp" >"$work/m.conf"
mosquitto -c "$work/m.conf" >/dev/null 2>&1 & pids+=($!)
cat >"$work/s.json" <<JSON
{"routes": {"POST /fleet-devices/event/token": {"status": 200, "json": {"access_token": "t",
 "expires_in": 86400, "device_id": "idle-1", "broker_host": "127.0.0.1", "broker_port": $bp,
 "heartbeat_interval_secs": 1, "telemetry_interval_secs": 3600}},
 "GET /fleet-devices/event/apps-config": {"status": 200, "json": {"revision": "r", "apps": []}}}}
JSON
/usr/bin/python3 tests/support/backend.py --port-file "$work/port" --script "$work/s.json" \
  --record "$work/req.jsonl" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
mkdir -p "$work/docker"
env PATH="$PWD/tests/support/fake_bin:$PATH" FAKE_DOCKER_DIR="$work/docker" QELVOR_STATE_DIR="$work" \
  QELVOR_DEVICE_TOKEN=x QELVOR_BACKEND_BASE_URL="http://127.0.0.1:$(cat "$work/port")" QELVOR_LOG=warn \
  ${AGENT_WRAP:-} "$agent_bin" & agent=$!; pids+=($agent)
"$work/idle_floor" "tcp://127.0.0.1:$bp" idle-floor-1 & floor=$!; pids+=($floor)
sleep 5  # start-up, first telemetry and reconcile pass
load0=$(cut -d' ' -f1-3 /proc/loadavg)
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
a0=$(ticks "$agent"); f0=$(ticks "$floor")
sleep "$secs"
a1=$(ticks "$agent"); f1=$(ticks "$floor")
load1=$(cut -d' ' -f1-3 /proc/loadavg)
hz=$(getconf CLK_TCK)
status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Private kB of the process's mappings: the executable's own, the shared libraries', and heap,
# anonymous memory and stacks.
split() {
  local exe
  exe=$(readlink -f "/proc/$1/exe")
  awk -v exe="$exe" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6; next }
    /^Private_(Clean|Dirty):/ {
      if (name == exe) e += $2
      else if (name ~ /^\// ) l += $2
      else h += $2
    }
    END { printf "%d %d %d\n", e, l, h }' "/proc/$1/smaps"
}
report() {  # label pid t0 t1
  local pid=$2 priv e l h cpu
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  read -r e l h < <(split "$pid")
  cpu=$(awk -v a="$3" -v b="$4" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.2f", 100*(b-a)/hz/s }')
  printf '%-6s cpu %5s%%  peak RSS %6d kB  RSS %6d kB  private %6d kB' \
    "$1" "$cpu" "$(status "$pid" VmHWM)" "$(status "$pid" VmRSS)" "$priv"
  printf ' (exe %5d, libs %5d, heap+anon+stacks %5d)  threads %2d\n' "$e" "$l" "$h" \
    "$(status "$pid" Threads)"
  eval "${1}_peak=$(status "$pid" VmHWM) ${1}_priv=$priv"
}
echo "idle for ${secs}s, load average $load0 at the start, $load1 at the end"
report agent "$agent" "$a0" "$a1"
report floor "$floor" "$f0" "$f1"
awk -v ap="$agent_peak" -v fp="$floor_peak" -v av="$agent_priv" -v fv="$floor_priv" \
  'BEGIN { printf "agent / floor: peak RSS %.2f, private %.2f\n", ap/fp, av/fv }'
if [ -n "${MAPS:-}" ]; then  # resident kB per mapped file, agent beside floor
  rss_by_file() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / { n = ($6 ~ /^\//) ? $6 : "[anon]"; sub(/.*\//, "", n); next }
         /^Rss:/ { r[n] += $2 } END { for (k in r) print k, r[k] }' "/proc/$1/smaps" | sort
  }
  join -a1 -a2 -e0 -o 0,1.2,2.2 <(rss_by_file "$agent") <(rss_by_file "$floor") |
    sed "s/ idle_floor / qelvor-client /" | sort -k2,2nr |
    awk '{ printf "  %-28s agent %6d  floor %6d  %+6d\n", $1, $2, $3, $2 - $3 }'
fi
