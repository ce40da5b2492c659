#!/usr/bin/env bash
# bench/service_batch.sh [-r ROUNDS] [-v VELK] CORPUS TOOLS...
# The whole batch through the service's engine: `velk compress` on a fresh copy
# of CORPUS with each tools folder in turn (round-robin, ROUNDS rounds, default
# 2), each run with a cache folder of its own. TOOLS written as DIR+advancecomp
# means DIR's pngquant-mod and cjpeg-mod with Debian's advpng and advdef
# (/usr/bin) in place of ours. Prints, per run, the wall seconds, the processor
# seconds of velk and every tool it ran, and the bytes of the images before and
# after (what the service keeps: the compressed file only when smaller).
set -euo pipefail

rounds=2
velk=$(cd "$(dirname "$0")/.." && pwd)/build/velk
while getopts r:v: option; do
  case $option in
    r) rounds=$OPTARG ;;
    v) velk=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# < 2)); then
  echo "usage: $0 [-r ROUNDS] [-v VELK] CORPUS TOOLS..." >&2
  exit 2
fi
corpus=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tools folder per argument; +advancecomp swaps the deflate step.
folders=()
labels=()
for spec in "$@"; do
  if [[ $spec == *+advancecomp ]]; then
    base=$(realpath "${spec%+advancecomp}")
    folder=$work/tools-${#folders[@]}
    mkdir "$folder"
    ln -s "$base/pngquant-mod.exe" "$base/cjpeg-mod.exe" "$folder"/
    ln -s /usr/bin/advpng "$folder/advpng.exe"
    ln -s /usr/bin/advdef "$folder/advdef.exe"
  else
    folder=$(realpath "$spec")
  fi
  folders+=("$folder")
  labels+=("$spec")
done

bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }'; }

before=$(bytes_of "$corpus")
printf '%-44s %5s %9s %9s %12s %12s %6s\n' tools round wall_s cpu_s bytes_before bytes_after ratio
for ((round = 1; round <= rounds; ++round)); do
  for i in "${!folders[@]}"; do
    run=$work/run
    rm -rf "$run"
    mkdir -p "$run/images" "$run/cache" "$run/home"
    cp -r "$corpus"/. "$run/images"/
    sync
    # GNU time's user and system seconds include the children velk waited for.
    HOME=$run/home /usr/bin/time -f '%e %U %S' -o "$run/time" \
      "$velk" -binDir "${folders[$i]}" -cacheDir "$run/cache" compress "$run/images" > "$run/out" 2>&1 ||
      { echo "velk compress failed with ${folders[$i]}:" >&2; tail -20 "$run/out" >&2; exit 1; }
    read -r wall user sys < "$run/time"
    after=$(bytes_of "$run/images")
    printf '%-44s %5d %9.2f %9.2f %12d %12d %6.4f\n' "${labels[$i]}" \
      "$round" "$wall" "$(echo "$user + $sys" | bc)" "$before" "$after" "$(echo "scale=4; $after / $before" | bc)"
  done
done
