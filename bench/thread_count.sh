#!/usr/bin/env bash
# bench/thread_count.sh [-v VELK] [-c CONNECTIONS] [-w WEBSOCKETS]
# The service's threads (Threads: of /proc/PID/status) at rest, then with
# CONNECTIONS (200) idle kept-alive HTTP connections, each after one
# GET /images, and WEBSOCKETS (50) open WebSocket clients, and again once
# the idle threads of work have ended; each time the threads by name (comm),
# to show which part holds them.
set -euo pipefail

velk=$(cd "$(dirname "$0")/.." && pwd)/build/velk
connections=200
websockets=50
while getopts v:c:w: option; do
  case $option in
    v) velk=$OPTARG ;;
    c) connections=$OPTARG ;;
    w) websockets=$OPTARG ;;
    *) exit 2 ;;
  esac
done

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
mkdir -p "$work/cache" "$work/tools"
"$velk" -port "$port" -cacheDir "$work/cache" -binDir "$work/tools" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
  sleep 0.1
done

threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status"; }
by_name() { cat /proc/"$pid"/task/*/comm | sort | uniq -c | sort -rn | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }'; }

echo "logical processors: $(nproc)"
echo "at rest: $(threads) threads ($(by_name))"

# The clients hold their sockets open until told to go; the count is read
# while they do.
python3 - "$port" "$connections" "$websockets" "$pid" <<'PY'
import socket, sys
port, connections, websockets, pid = (int(a) for a in sys.argv[1:])

def ask(request):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    answer = s.recv(65536)
    return s, answer[:12]

held = []
for _ in range(connections):
    s, status = ask(b"GET /images HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert status == b"HTTP/1.1 200", status
    held.append(s)
upgrade = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: http://127.0.0.1:%d\r\n\r\n" % (port, port)).encode()
for _ in range(websockets):
    s, status = ask(upgrade)
    assert status == b"HTTP/1.1 101", status
    held.append(s)
import glob, time

def look():
    with open("/proc/%d/status" % pid) as status:
        threads = next(line.split()[1] for line in status if line.startswith("Threads:"))
    names = {}
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(comm) as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return threads, names

def shown(names):
    return ", ".join("%d %s" % (n, name) for name, n in sorted(names.items(), key=lambda e: -e[1]))

threads, names = look()
print("with %d kept-alive HTTP connections and %d WebSockets open: %s threads (%s)"
      % (connections, websockets, threads, shown(names)))
# Threads of work that wait long enough for more end: looked at until the
# pools hold none, for at most 30 s.
start = time.monotonic()
while time.monotonic() - start < 30 and any(n in names for n in ("velk-handler", "velk-compress")):
    time.sleep(0.1)
    threads, names = look()
print("the same, once idle threads have ended (%.1f s later): %s threads (%s)"
      % (time.monotonic() - start, threads, shown(names)))
PY
