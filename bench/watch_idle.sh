#!/usr/bin/env bash
# bench/watch_idle.sh [-v VELK] [-b TOOLS] [-c service|command] [-n FILES] [-t SECONDS]
# What watching costs while nothing changes: FILES (10,000) one-pixel PNGs in
# 100 folders, watched by the service (POST /watch) or by `velk watch`; once
# the watch is up and every image has its record, the processor time (user +
# system, from /proc/PID/stat) of the process over SECONDS (60) in which
# nothing touches the tree. Expected: 0. The images are compressed once
# beforehand with `velk compress` on the same cache, so that the walk at the
# start of the watch finds each one known and nothing is left to do.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
velk=$root/build/velk
tools=$root/build/tools
by=service
files=10000
seconds=60
while getopts v:b:c:n:t: option; do
  case $option in
    v) velk=$OPTARG ;;
    b) tools=$OPTARG ;;
    c) by=$OPTARG ;;
    n) files=$OPTARG ;;
    t) seconds=$OPTARG ;;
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

python3 - "$work/tree" "$files" <<'EOF'
import os, struct, sys, zlib
tree, files = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
folders = 100
for f in range(folders):
    folder = os.path.join(tree, "folder%03d" % f)
    os.makedirs(folder)
    for i in range(files // folders):
        # Each a picture of its own, so that no two share a record.
        pixel = struct.pack(">I", f * files + i)[1:]
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(b"\x00" + pixel)) + chunk(b"IEND", b""))
        with open(os.path.join(folder, "image%04d.png" % i), "wb") as out:
            out.write(png)
EOF
mkdir -p "$work/cache" "$work/home"
export HOME=$work/home
"$velk" -binDir "$tools" -cacheDir "$work/cache" compress "$work/tree" >"$work/compress-out" 2>&1 ||
  { echo "velk compress failed:" >&2; tail -20 "$work/compress-out" >&2; exit 1; }

# utime and stime are fields 14 and 15, counted after the name's parenthesis
# (which may hold spaces): read from there.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Each thread and how often it went to sleep to be woken again: finer than
# the ticks, and as much 0 when nothing runs.
switches() {
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '$1 == "voluntary_ctxt_switches:" { print tid, $2 }' "$task/status" 2>/dev/null || true
  done | sort
}
# The wakeups between two such lists, a thread that began meanwhile counted
# whole; then the threads that began and those that ended.
wakeups() {
  join -a 2 -e 0 -o 0,1.2,2.2 "$1" "$2" | awk '{ w += $3 - $2 } END { printf "%d wakeups of its threads", w }'
  printf ' (%d threads began, %d ended)' "$(join -v 2 "$1" "$2" | wc -l)" "$(join -v 1 "$1" "$2" | wc -l)"
}

if [ "$by" = service ]; then
  port=$((20000 + RANDOM % 20000))
  "$velk" -port "$port" -cacheDir "$work/cache" -binDir "$tools" >"$work/log" 2>&1 &
  pid=$!
  output=$work/log
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
    sleep 0.1
  done
  code=$(curl -s -o "$work/watch-reply" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"paths\":[\"$work/tree\"]}" "http://127.0.0.1:$port/watch")
  if [ "$code" != 200 ]; then
    echo "POST /watch answered $code: $(cat "$work/watch-reply"); try -c command" >&2
    exit 1
  fi
  # Watching once the walk is done.
  up() { curl -sf "http://127.0.0.1:$port/watches" | grep -q '"state":"watching"'; }
else
  "$velk" -binDir "$tools" -cacheDir "$work/cache" watch "$work/tree" >"$work/out" 2>&1 &
  pid=$!
  output=$work/out
  up() { grep -qx "$work/tree: watching" "$work/out"; }
fi
for _ in $(seq 600); do
  up && break
  sleep 0.1
done
up || { echo "the watch did not come up within a minute:" >&2; tail -20 "$output" >&2; exit 1; }
# The images the walk took again, if any, settle and end first.
sleep 5
lines_before=$(wc -l <"$output")
before=$(cpu_ticks "$pid")
switches "$pid" >"$work/switches-before"
sleep "$seconds"
after=$(cpu_ticks "$pid")
switches "$pid" >"$work/switches-after"
lines_after=$(wc -l <"$output")
hz=$(getconf CLK_TCK)
printf '%s watching %d images in 100 folders: %.2f s of processor time over %d s (%d ticks of 1/%d s); %s; %d lines written meanwhile\n' \
  "$by" "$files" "$(echo "scale=2; ($after - $before) / $hz" | bc)" "$seconds" "$((after - before))" "$hz" \
  "$(wakeups "$work/switches-before" "$work/switches-after")" "$((lines_after - lines_before))"
