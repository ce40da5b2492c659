#!/usr/bin/env bash
# bench/request_memory.sh [-v VELK]
# What large requests cost the service in memory, and what it keeps after:
#   ids      10 POST /remove at once, each an 8 MiB body of identifiers
#   browse   32 GET /browse at once of a folder with 100,000 subfolders
#   images   50 GET /images at once with 20,000 images in the list
# For each: the service's resident memory before, its peak while the
# requests ran (VmHWM, reset before each), and its resident memory after.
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

port=$((20000 + RANDOM % 20000))
mkdir -p "$work/cache" "$work/tools" "$work/images" "$work/browse"
# Tools that are not there: every compression fails at once, nothing churns.
"$velk" -port "$port" -cacheDir "$work/cache" -binDir "$work/tools" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
  sleep 0.1
done

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/status"; }
reset_peak() { echo 5 >"/proc/$pid/clear_refs"; }
report() {
  printf '%-7s before %7d KiB  peak %7d KiB  after %7d KiB\n' "$1" "$2" "$(kib VmHWM)" "$(kib VmRSS)"
}

# ids: 8 MiB of ["1","1",...] (the limit of a body).
python3 -c '
import sys
n = (8 * 1024 * 1024 - 16) // 4
sys.stdout.write("{\"ids\":[" + ",".join(["\"1\""] * n) + "]}")' >"$work/ids.json"
before=$(kib VmRSS)
reset_peak
seq 10 | xargs -P 10 -I{} curl -s -o /dev/null -H 'Content-Type: application/json' \
  --data-binary @"$work/ids.json" "http://127.0.0.1:$port/remove"
report ids "$before"

# browse: 100,000 subfolders.
python3 -c '
import os, sys
for i in range(100000): os.mkdir(os.path.join(sys.argv[1], "folder%06d" % i))' "$work/browse"
before=$(kib VmRSS)
reset_peak
seq 32 | xargs -P 32 -I{} curl -s -o /dev/null "http://127.0.0.1:$port/browse?path=$work/browse"
report browse "$before"

# images: 20,000 files in the list (not images inside: they fail at once).
python3 -c '
import os, sys
for i in range(20000):
    open(os.path.join(sys.argv[1], "photo-with-a-longish-name-%05d.png" % i), "wb").write(b"not a png")' "$work/images"
curl -s -o /dev/null -H 'Content-Type: application/json' \
  --data "{\"paths\":[\"$work/images\"]}" "http://127.0.0.1:$port/include"
before=$(kib VmRSS)
reset_peak
seq 50 | xargs -P 50 -I{} curl -s -o /dev/null "http://127.0.0.1:$port/images"
report images "$before"
