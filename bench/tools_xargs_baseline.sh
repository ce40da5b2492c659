#!/usr/bin/env bash
# bench/tools_xargs_baseline.sh CORPUS [TOOLS]
# The same tool commands the service runs, straight from xargs -P with one
# process more than there are processors, on copies of CORPUS. Prints the
# wall time: the baseline for worker_throughput_bench.
set -euo pipefail
corpus=$1
tools=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/tools}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work"/
export tools
jobs=$(( $(nproc) + 1 ))

compress_one() {
  f=$1
  cd "$tools"
  case "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" in
    89504e47)
      # advdef keeps colour chunks; the service picks it when the file has them.
      if grep -qaE 'sRGB|gAMA|iCCP' "$f"; then second=advdef.exe; else second=advpng.exe; fi
      ./pngquant-mod.exe "$f" "--output=$f" --quality=10-98 -f && "./$second" -z -3 "$f" > /dev/null ;;
    ffd8*)
      ./cjpeg-mod.exe -optimize -quality 67 -sample 1x1 -quant-table 9 "$f" > "$f.out" && mv "$f.out" "$f" ;;
  esac
}
export -f compress_one

start=$(date +%s.%N)
find "$work" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \) -print0 |
  sort -z | xargs -0 -P "$jobs" -n 1 bash -c 'compress_one "$0"' || true
end=$(date +%s.%N)
echo "xargs -P $jobs: $(echo "$end - $start" | bc) s for $(find "$work" -type f | wc -l) files"
