#!/usr/bin/env bash
# bench/deflate_tools_vs_advancecomp.sh CORPUS [TOOLS] [ADVANCECOMP]
# Our advpng.exe and advdef.exe (in TOOLS, default build/tools) against
# Debian's advancecomp (in ADVANCECOMP, default /usr/bin) on the same inputs:
# the PNGs of CORPUS after the service's pngquant step (TOOLS/pngquant-mod.exe
# with the service's command line, on copies). Each tool runs as the service
# runs it, `-z -3 FILE`, one process a file, one file after the other, on a
# fresh copy of those inputs. Three sets: the service's choice (advdef for a
# file with sRGB, gAMA or iCCP, advpng for the rest), then advpng and advdef
# on every file. Prints the bytes of the results and the time: wall, and the
# processor time (user + system) that a busy machine disturbs less.
set -euo pipefail
corpus=$1
tools=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/tools}
advancecomp=${3:-/usr/bin}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The service's inputs: quantised copies, and which tool each one gets.
mkdir "$work/quantised"
shopt -s nullglob nocaseglob
for source in "$corpus"/*.png; do
  copy="$work/quantised/$(basename "$source")"
  cp "$source" "$copy"
  (cd "$tools" && ./pngquant-mod.exe "$copy" "--output=$copy" --quality=10-98 -f)
done
shopt -u nocaseglob
files=("$work"/quantised/*.png)
[ ${#files[@]} -gt 0 ] || { echo "no PNG files in $corpus" >&2; exit 1; }

# What the service runs on a file: advdef when the original keeps colour
# information, advpng otherwise (pngquant-mod keeps those chunks).
choice() {
  if grep -qaE 'sRGB|gAMA|iCCP' "$1"; then echo advdef; else echo advpng; fi
}

bytes_of() { cat "$@" | wc -c; }

# run SET SIDE: copies the inputs, runs SIDE's tools on them as the set says,
# and prints "bytes real user+sys".
run() {
  local set=$1 side=$2 out="$work/$1-$2"
  rm -rf "$out"
  cp -r "$work/quantised" "$out"
  local list=()
  for f in "$out"/*.png; do
    case $set in
      service) list+=("$(choice "$f") $f") ;;
      *) list+=("$set $f") ;;
    esac
  done
  local timing
  timing=$( { TIMEFORMAT='%R %U %S'; time {
    for entry in "${list[@]}"; do
      tool=${entry%% *}
      f=${entry#* }
      if [ "$side" = debian ]; then exe="$advancecomp/$tool"; else exe="$tools/$tool.exe"; fi
      "$exe" -z -3 "$f" > /dev/null 2>> "$work/errors" || echo "$side $tool failed on $f" >> "$work/errors"
    done
  }; } 2>&1 >/dev/null | tail -n 1)
  read -r real user sys <<< "$timing"
  echo "$(bytes_of "$out"/*.png) $real $(echo "$user + $sys" | bc)"
}

input=$(bytes_of "${files[@]}")
echo "${#files[@]} PNG files, $(bytes_of "$corpus"/*.[pP][nN][gG]) bytes; after pngquant-mod: $input bytes"
printf '%-8s %12s %12s %7s %9s %9s %9s %9s %7s\n' set debian ours bytes debian-s ours-s debian-cpu ours-cpu cpu
for set in service advpng advdef; do
  read -r dbytes dreal dcpu <<< "$(run "$set" debian)"
  read -r obytes oreal ocpu <<< "$(run "$set" ours)"
  printf '%-8s %12d %12d %7.4f %9.2f %9.2f %9.2f %9.2f %7.3f\n' "$set" "$dbytes" "$obytes" \
    "$(echo "scale=6; $obytes / $dbytes" | bc)" "$dreal" "$oreal" "$dcpu" "$ocpu" \
    "$(echo "scale=6; $ocpu / $dcpu" | bc)"
done
if [ -s "$work/errors" ]; then
  echo "failures:" >&2
  cat "$work/errors" >&2
  exit 1
fi
