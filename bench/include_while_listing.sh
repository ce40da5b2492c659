#!/usr/bin/env bash
# bench/include_while_listing.sh [-v VELK] [-t fail|block|both] [-n FILES]
# POST /include of a large tree while one client asks GET /images over and
# over and another GET /info: how long the include takes (and `find -printf
# '%s %p\n'` on the same tree, in the same run), the longest each request
# waited, how long /images takes once all are listed, and the service's peak
# memory. Two trees: one 50,000 folders deep with an image at the bottom,
# and FILES (100,000) one-pixel PNGs in 100 folders.
# -t fail: the tools folder is empty, so every compression fails at once
# after its fork and every image cycles through the queue. -t block: every
# tool sleeps, so the first compressions hold their slots and nothing else
# churns. Both by default.
set -euo pipefail

velk=$(cd "$(dirname "$0")/.." && pwd)/build/velk
modes="fail block"
files=100000
while getopts v:t:n: option; do
  case $option in
    v) velk=$OPTARG ;;
    t) [ "$OPTARG" = both ] && modes="fail block" || modes=$OPTARG ;;
    n) files=$OPTARG ;;
    *) exit 2 ;;
  esac
done

work=$(mktemp -d)
pid=
pollers=()
cleanup() {
  for poller in "${pollers[@]}"; do kill "$poller" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work" "$files" <<'EOF'
import os, struct, sys, zlib
work, files = sys.argv[1], int(sys.argv[2])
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
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\x00\x80\x80\x80")) + chunk(b"IEND", b""))
wide = os.path.join(work, "wide")
folders = 100
for f in range(folders):
    folder = os.path.join(wide, "folder%03d" % f)
    os.makedirs(folder)
    for i in range(files // folders):
        with open(os.path.join(folder, "image%04d.png" % i), "wb") as out:
            out.write(png)
EOF

# The tools: none at all, or each sleeping until it is stopped.
mkdir -p "$work/tools-fail" "$work/tools-block"
for tool in pngquant-mod advpng advdef cjpeg-mod; do
  printf '#!/bin/sh\nexec sleep 600\n' >"$work/tools-block/$tool.exe"
  chmod +x "$work/tools-block/$tool.exe"
done

# Asks for path over and over until the file stop exists; prints the longest wait.
poll() {
  local url=$1 stop=$2 longest=0 took
  while [ ! -e "$stop" ]; do
    took=$(curl -s -o /dev/null -w '%{time_total}' "$url" || echo 0)
    longest=$(python3 -c "print(max($longest, $took))")
  done
  echo "$longest"
}

measure() {
  local name=$1 tree=$2 mode=$3
  local port=$((20000 + RANDOM % 20000))
  local cache="$work/cache-$name-$mode"
  mkdir -p "$cache"
  "$velk" -port "$port" -cacheDir "$cache" -binDir "$work/tools-$mode" >"$work/log-$name-$mode" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
    sleep 0.1
  done
  # The same walk with find, warm like the service's: the figure the include
  # is held against.
  find "$tree" -printf '%s %p\n' >/dev/null
  local findTook
  findTook=$( { TIMEFORMAT=%R; time find "$tree" -printf '%s %p\n' >/dev/null; } 2>&1)

  local stop="$work/stop-$name-$mode"
  poll "http://127.0.0.1:$port/images" "$stop" >"$work/images-$name-$mode" &
  pollers+=($!)
  poll "http://127.0.0.1:$port/info" "$stop" >"$work/info-$name-$mode" &
  pollers+=($!)
  local includeTook
  includeTook=$(curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
    --data "{\"paths\":[\"$tree\"]}" "http://127.0.0.1:$port/include")
  touch "$stop"
  wait "${pollers[@]}"
  pollers=()
  # Once all are listed: the slowest of ten in a row.
  local after=0 took
  for _ in $(seq 10); do
    took=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/images")
    after=$(python3 -c "print(max($after, $took))")
  done
  printf '%-4s %-5s include %6.2f s  find %5.2f s (x%5.2f)  longest /images %6.3f s  /info %6.3f s  /images after %6.3f s  peak %7d KiB\n' \
    "$name" "$mode" "$includeTook" "$findTook" "$(python3 -c "print($includeTook / max($findTook, 1e-6))")" \
    "$(cat "$work/images-$name-$mode")" "$(cat "$work/info-$name-$mode")" "$after" \
    "$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

for mode in $modes; do
  measure deep "$work/deep" "$mode"
  measure wide "$work/wide" "$mode"
done
