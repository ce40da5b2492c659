#!/usr/bin/env bash
# bench/png_filters.sh CORPUS [TOOLS] [BEFORE]
# What choosing the row filters and the palette order buys: the whole PNG
# pipeline of TOOLS (default build/tools) against that of BEFORE (a folder of
# the tools as they were, optional) and against oxipng on the same inputs.
# The sets: the PNGs of CORPUS after the service's pngquant step
# (TOOLS/pngquant-mod.exe with the service's command line and environment, on
# copies; its processor time printed too), the same after BEFORE's
# pngquant-mod when BEFORE is given, and the PNGs of CORPUS as they are.
# oxipng runs on each set, so it always starts from the same files as the
# deflate step it is compared with.
# Each of our tools runs as the service runs it, `-z -3 FILE`, advdef for a
# file with sRGB, gAMA or iCCP and advpng for the rest, one process a file,
# one file after the other, on fresh copies; every result must decode to the
# input's pixels (vips rawsave, compared byte for byte). oxipng runs through
# @napi-rs/image, which this script installs under bench/oxipng/node_modules
# (never a dependency of velk) when npm can reach the registry: with its
# defaults, and with its colour, depth and palette reductions off (filters and
# deflate alone, as advdef keeps those chunks). Prints the bytes of the results,
# those of their image data alone (oxipng also drops text and time chunks and
# turns an sRGB ICC profile into sRGB), and the processor time (user + system)
# that a busy machine disturbs less than wall time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corpus=$1
tools=${2:-$here/../build/tools}
before=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

oxipng=""
if [ -d "$here/oxipng/node_modules/@napi-rs/image" ] ||
  (cd "$here/oxipng" && npm install --no-save --no-package-lock @napi-rs/image@1.15.0 > "$work/npm.log" 2>&1); then
  oxipng="$here/oxipng/oxipng.mjs"
else
  echo "(oxipng: @napi-rs/image could not be installed; only our tools are compared)" >&2
fi

shopt -s nullglob nocaseglob
mkdir "$work/originals"
for source in "$corpus"/*.png; do cp "$source" "$work/originals/$(basename "$source")"; done

# quantise SET TOOLS: SET made from the originals by TOOLS' pngquant-mod, as
# the service runs it; prints its processor time (user + system).
quantise() {
  local set=$1 dir=$2
  mkdir "$work/$set"
  cp "$work"/originals/*.png "$work/$set/"
  local timing
  timing=$( { TIMEFORMAT='%U %S'; time {
    for f in "$work/$set"/*.png; do
      (cd "$dir" && OMP_WAIT_POLICY=PASSIVE ./pngquant-mod.exe "$f" "--output=$f" --quality=10-98 -f) ||
        echo "pngquant-mod failed on $f" >> "$work/errors"
    done
  }; } 2>&1 >/dev/null | tail -n 1)
  read -r user sys <<< "$timing"
  echo "$user + $sys" | bc
}
quantiser_cpu=$(quantise quantised "$tools")
if [ -n "$before" ]; then quantiser_cpu_before=$(quantise quantised-before "$before"); fi
shopt -u nocaseglob

choice() {
  if grep -qaE 'sRGB|gAMA|iCCP' "$1"; then echo advdef; else echo advpng; fi
}

bytes_of() { cat "$@" | wc -c; }

# The bytes of the IDAT chunks' data in the files: the compression alone,
# without the chunks a tool keeps or drops.
image_data_of() {
  python3 - "$@" <<'PY'
import struct, sys
total = 0
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        if kind == b'IDAT':
            total += length
        at += 12 + length
print(total)
PY
}

# pixels FILE: a digest of its decoded samples.
pixels() { vips rawsave "$1" "$work/raw.raw" && sha256sum < "$work/raw.raw"; }

# ours SET TOOLS: "bytes cpu-seconds" of the service's choice of TOOLS on a copy of SET.
ours() {
  local set=$1 dir=$2 out="$work/$1-$(echo "$2" | md5sum | cut -c1-8)"
  rm -rf "$out"
  cp -r "$work/$set" "$out"
  local timing
  timing=$( { TIMEFORMAT='%U %S'; time {
    for f in "$out"/*.png; do
      "$dir/$(choice "$f").exe" -z -3 "$f" > /dev/null 2>> "$work/errors" || echo "failed on $f" >> "$work/errors"
    done
  }; } 2>&1 >/dev/null | tail -n 1)
  for f in "$out"/*.png; do
    [ "$(pixels "$f")" = "$(pixels "$work/$set/$(basename "$f")")" ] || echo "pixels differ: $f" >> "$work/errors"
  done
  read -r user sys <<< "$timing"
  echo "$(bytes_of "$out"/*.png) $(image_data_of "$out"/*.png) $(echo "$user + $sys" | bc)"
}

# theirs SET [--filters-only]: "bytes cpu-seconds" of oxipng on a copy of SET.
theirs() {
  local out="$work/$1-oxipng"
  rm -rf "$out"
  cp -r "$work/$1" "$out"
  local cpu
  cpu=$(cd "$here/oxipng" && node oxipng.mjs ${2:-} "$out"/*.png | cut -d' ' -f2)
  echo "$(bytes_of "$out"/*.png) $(image_data_of "$out"/*.png) $cpu"
}

sets=(quantised)
if [ -n "$before" ]; then sets+=(quantised-before); fi
sets+=(originals)
for set in "${sets[@]}"; do
  files=("$work/$set"/*.png)
  echo "$set: ${#files[@]} PNG files, $(bytes_of "${files[@]}") bytes, $(image_data_of "${files[@]}") of image data"
  case $set in
    quantised) echo "  (pngquant-mod: $quantiser_cpu cpu s)" ;;
    quantised-before) echo "  (pngquant-mod before: $quantiser_cpu_before cpu s)" ;;
  esac
  printf '  %-22s %12s %12s %9s\n' "" bytes "image data" "cpu s"
  if [ -n "$before" ] && [ "$set" != quantised ]; then
    read -r b i c <<< "$(ours "$set" "$before")"
    printf '  %-22s %12d %12d %9.2f\n' "before" "$b" "$i" "$c"
  fi
  if [ "$set" != quantised-before ]; then
    read -r b i c <<< "$(ours "$set" "$tools")"
    printf '  %-22s %12d %12d %9.2f\n' "after" "$b" "$i" "$c"
  fi
  if [ -n "$oxipng" ]; then
    read -r b i c <<< "$(theirs "$set")"
    printf '  %-22s %12d %12d %9.2f\n' "oxipng" "$b" "$i" "$c"
    read -r b i c <<< "$(theirs "$set" --filters-only)"
    printf '  %-22s %12d %12d %9.2f\n' "oxipng, no reductions" "$b" "$i" "$c"
  fi
done
if [ -s "$work/errors" ]; then
  echo "failures:" >&2
  cat "$work/errors" >&2
  exit 1
fi
