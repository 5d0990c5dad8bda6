#!/usr/bin/env bash
# Idle agent figures: peak resident memory and CPU share of one core over a run connected to a
# local broker with 1 s heartbeats. Usage: bench/idle_agent.sh [seconds] (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target qelvor-client >/dev/null
fi
work=$(mktemp -d /tmp/qelvor-idle-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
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
  build/qelvor-client & agent=$!; pids+=($agent)
sleep 5  # start-up, first telemetry and reconcile pass
t0=$(awk '{print $14+$15}' "/proc/$agent/stat")
sleep "$secs"
t1=$(awk '{print $14+$15}' "/proc/$agent/stat")
hz=$(getconf CLK_TCK)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent/status")
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.2f", 100*(b-a)/hz/s }')
echo "idle for ${secs}s: cpu ${cpu}% of one core," \
     "peak RSS $((peak / 1024)) MiB ($peak kB), RSS now $rss kB, threads $threads"
