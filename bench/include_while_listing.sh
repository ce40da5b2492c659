#!/usr/bin/env bash
# bench/include_while_listing.sh [-v VELK]
# POST /include of a large tree while another client asks GET /images over
# and over: how long the include takes, the longest the list waited, and the
# service's peak memory. Two trees: one 50,000 folders deep with an image at
# the bottom, and 100,000 small PNG files in 100 folders. The tools are not
# there, so every compression fails at once and nothing else runs.
set -euo pipefail

velk=$(cd "$(dirname "$0")/.." && pwd)/build/velk
while getopts v: option; do
  case $option in
    v) velk=$OPTARG ;;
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

python3 - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
# 50,000 folders deep: made by descriptor, since the path passes PATH_MAX.
os.mkdir(os.path.join(work, "deep"))
fd = os.open(os.path.join(work, "deep"), os.O_RDONLY)
for _ in range(50000):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = child
os.close(os.open("bottom.png", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
os.close(fd)
wide = os.path.join(work, "wide")
for f in range(100):
    folder = os.path.join(wide, "folder%03d" % f)
    os.makedirs(folder)
    for i in range(1000):
        with open(os.path.join(folder, "image%04d.png" % i), "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
EOF

measure() {
  local name=$1 tree=$2
  local port=$((20000 + RANDOM % 20000))
  mkdir -p "$work/cache-$name" "$work/tools"
  "$velk" -port "$port" -cacheDir "$work/cache-$name" -binDir "$work/tools" >"$work/log-$name" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
    sleep 0.1
  done
  local started=$(date +%s.%N)
  curl -s -o /dev/null -H 'Content-Type: application/json' --data "{\"paths\":[\"$tree\"]}" \
    "http://127.0.0.1:$port/include" &
  local include=$!
  local longest=0
  while kill -0 "$include" 2>/dev/null; do
    local took
    took=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/images")
    longest=$(python3 -c "print(max($longest, $took))")
  done
  wait "$include"
  local ended=$(date +%s.%N)
  printf '%-5s include %6.2f s  longest /images %6.3f s  peak %7d KiB\n' "$name" \
    "$(python3 -c "print($ended - $started)")" "$longest" \
    "$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

measure deep "$work/deep"
measure wide "$work/wide"
