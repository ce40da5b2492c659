#!/usr/bin/env bash
# bench/thumbnails_vs_vips.sh CORPUS [RUNS] [BUILD]
# The service's thumbnails (MakeThumbnail + PNGImageToBytes, box 400) of every
# image in CORPUS against `vipsthumbnail --size 400x400` of the same files,
# each side one process over all of them, written as PNG (vipsthumbnail also
# as JPEG, its default), RUNS times each (default 5), in turn. Prints each
# run's wall and processor seconds (user + system, from the kernel's accounting) and
# the medians' ratios. Then the mean SSIM of each side's PNGs against a
# reference made from the full pictures: decoded whole (no shrink on load),
# turned as EXIF says, premultiplied where there is alpha and reduced with
# libvips' Lanczos-3 to exactly our thumbnail's size. Only reduced images
# are scored. Needs Debian's libvips-tools (for measuring only) and
# BUILD/bench/thumbnail_files (default BUILD: build).
set -euo pipefail
corpus=$1
runs=${2:-5}
build=${3:-build}
tool=$build/bench/thumbnail_files
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t files < <(find "$corpus" -maxdepth 1 -type f \( -name '*.png' -o -name '*.jpg' -o -name '*.jpeg' \) | sort)
mkdir -p "$work/ours" "$work/vips-png" "$work/vips-jpg" "$work/reference"

# "WALL CPU" seconds of one run of a command, CPU being user + system of the
# process and its children, as the kernel counts them.
timed() {
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f}")' "$@"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall cpu
for ((run = 1; run <= runs; ++run)); do
  for side in ours vips-png vips-jpg; do
    case $side in
      ours) result=$(timed "$tool" make "$work/ours" "${files[@]}") ;;
      vips-png) result=$(timed vipsthumbnail --size 400x400 -o "$work/vips-png/%s.png" "${files[@]}") ;;
      vips-jpg) result=$(timed vipsthumbnail --size 400x400 -o "$work/vips-jpg/%s.jpg" "${files[@]}") ;;
    esac
    wall[$side]+="${result% *} "
    cpu[$side]+="${result#* } "
    echo "run $run $side: wall ${result% *} s, cpu ${result#* } s"
  done
done
for side in ours vips-png vips-jpg; do
  w=$(tr ' ' '\n' <<<"${wall[$side]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${cpu[$side]}" | grep . | median)
  declare "wall_${side//-/_}=$w" "cpu_${side//-/_}=$c"
  echo "median $side: wall $w s, cpu $c s"
done
echo "ours / vipsthumbnail to PNG: wall $(echo "scale=3; $wall_ours / $wall_vips_png" | bc), cpu $(echo "scale=3; $cpu_ours / $cpu_vips_png" | bc)"
echo "ours / vipsthumbnail to JPEG: wall $(echo "scale=3; $wall_ours / $wall_vips_jpg" | bc), cpu $(echo "scale=3; $cpu_ours / $cpu_vips_jpg" | bc)"

# The reference at exactly our size, from the whole picture.
for file in "${files[@]}"; do
  name=$(basename "${file%.*}").png
  width=$(vipsheader -f width "$work/ours/$name")
  height=$(vipsheader -f height "$work/ours/$name")
  vips autorot "$file" "$work/full.v"
  full_width=$(vipsheader -f width "$work/full.v")
  full_height=$(vipsheader -f height "$work/full.v")
  [ "$full_width" = "$width" ] && [ "$full_height" = "$height" ] && continue
  source=$work/full.v
  bands=$(vipsheader -f bands "$source")
  if [ "$bands" = 2 ] || [ "$bands" = 4 ]; then
    vips premultiply "$source" "$work/pre.v"
    source=$work/pre.v
  fi
  vips resize "$source" "$work/small.v" "$(echo "scale=12; $width / $full_width" | bc)" \
    --vscale "$(echo "scale=12; $height / $full_height" | bc)" --kernel lanczos3
  if [ "$bands" = 2 ] || [ "$bands" = 4 ]; then
    vips unpremultiply "$work/small.v" "$work/straight.v"
    mv "$work/straight.v" "$work/small.v"
  fi
  vips cast "$work/small.v" "$work/reference/$name" uchar
  rm -f "$work"/*.v
done
echo "SSIM against the reference, ours:"
"$tool" ssim "$work/reference" "$work/ours" | tail -1
# vipsthumbnail rounds sizes its own way: scored only where they match ours.
echo "SSIM against the reference, vipsthumbnail (PNG):"
"$tool" ssim "$work/reference" "$work/vips-png" | tail -1
if [ -n "${KEEP:-}" ]; then rm -rf "$KEEP"; cp -r "$work" "$KEEP"; fi
