#!/usr/bin/env bash
# bench/service_cost.sh [-r ROUNDS] CORPUS VELK:TOOLS...
# What the service itself spends per image, apart from its tools: `velk
# compress` on a fresh copy of CORPUS for each VELK binary with its TOOLS
# folder (round-robin, ROUNDS rounds, default 1), each with a cache folder of
# its own. velk's own user + system seconds (its threads, not the programs it
# ran) are read from /proc/PID/stat while it runs, every 20 ms, and the last
# reading before it exits is kept; the tools' seconds are what it reaped
# (cutime + cstime). Prints wall seconds, images a second, velk's own seconds
# and milliseconds per image, the tools' seconds, and the images compressed and failed
# (velk's summary).
set -euo pipefail

rounds=1
while getopts r: option; do
  case $option in
    r) rounds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# < 2)); then
  echo "usage: $0 [-r ROUNDS] CORPUS VELK:TOOLS..." >&2
  exit 2
fi
corpus=$1
shift
images=$(find "$corpus" -type f \( -name '*.png' -o -name '*.jpg' \) | wc -l)
ticks=$(getconf CLK_TCK)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-50s %5s %7s %8s %9s %9s %8s %8s %10s %6s\n' run round images wall_s images/s own_cpu_s own_ms tools_s compressed failed
for ((round = 1; round <= rounds; ++round)); do
  for spec in "$@"; do
    velk=${spec%%:*}
    tools=$(realpath "${spec#*:}")
    run=$work/run
    rm -rf "$run"
    mkdir -p "$run/images" "$run/cache" "$run/home"
    cp -r "$corpus"/. "$run/images"/
    sync
    start=$(date +%s.%N)
    HOME=$run/home "$velk" -binDir "$tools" -cacheDir "$run/cache" compress "$run/images" > "$run/out" 2>&1 &
    pid=$!
    # Fields 14 to 17 after the command's name (which may hold spaces):
    # utime, stime, cutime, cstime.
    own=0 reaped=0
    while stat=$(cat "/proc/$pid/stat" 2>/dev/null) && [[ $stat != *") Z "* ]]; do
      read -r -a fields <<< "${stat##*) }"
      own=$((fields[11] + fields[12]))
      reaped=$((fields[13] + fields[14]))
      sleep 0.02
    done
    # 1 when some image failed: its summary still counts them.
    status=0
    wait "$pid" || status=$?
    end=$(date +%s.%N)
    if ((status > 1)) || ! grep -q '^images ' "$run/out"; then
      echo "velk compress failed ($spec):" >&2
      tail -20 "$run/out" >&2
      exit 1
    fi
    count() { awk -v key="$1" '$0 ~ "^" key " " { print $NF }' "$run/out" | tail -1; }
    smaller=$(count compressed)
    failed=$(count failed)
    wall=$(echo "$end - $start" | bc)
    printf '%-50s %5d %7d %8.2f %9.1f %9.2f %8.2f %8.2f %10d %6d\n' "$spec" "$round" "$images" "$wall" \
      "$(echo "$images / $wall" | bc -l)" "$(echo "$own / $ticks" | bc -l)" \
      "$(echo "1000 * $own / $ticks / $images" | bc -l)" "$(echo "$reaped / $ticks" | bc -l)" "${smaller:-0}" "${failed:-0}"
  done
done
