#!/usr/bin/env bash
# bench/watch_arrivals.sh [-v VELK] [-b TOOLS] [-n IMAGES] [-m MAXBYTES] [-s SETTLE]
# IMAGES (1,000) images dropped into a folder that `velk watch` watches: the
# time from the last close to the last compression's end (the command's line
# for it), and from the first close, against `velk compress` on the same
# files, each with a cache folder of its own. The images are the dev corpus
# (made with /work/shared/corpus/make-corpus, never committed), its files of
# at most MAXBYTES (200,000; 0: all) repeated under new names, copied in one
# after the other as fast as the disk takes them. SETTLE (the command's
# -settle, 2s) is part of the delay by design: the figure to compare is the
# delay less SETTLE, against what `velk compress` takes for the same files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
velk=$root/build/velk
tools=$root/build/tools
images=1000
maxbytes=200000
settle=2s
while getopts v:b:n:m:s: option; do
  case $option in
    v) velk=$OPTARG ;;
    b) tools=$OPTARG ;;
    n) images=$OPTARG ;;
    m) maxbytes=$OPTARG ;;
    s) settle=$OPTARG ;;
    *) exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/work/shared/corpus/make-corpus "$work/corpus" dev >/dev/null
mkdir "$work/source"
used=$(python3 - "$work/corpus" "$work/source" "$images" "$maxbytes" <<'EOF'
import os, shutil, sys
corpus, source, count, maxbytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
files = sorted(f for f in os.listdir(corpus)
               if maxbytes == 0 or os.path.getsize(os.path.join(corpus, f)) <= maxbytes)
if not files:
    sys.exit("no corpus file of at most %d bytes" % maxbytes)
for i in range(count):
    name = files[i % len(files)]
    shutil.copyfile(os.path.join(corpus, name), os.path.join(source, "%04d-%s" % (i, name)))
print(len(files))
EOF
)
bytes=$(find "$work/source" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "$images images from $used corpus files (of at most $maxbytes bytes): $bytes bytes; settle $settle"

# The watch: the reader stamps each line as it comes; the copies are made
# once the command says it watches, and the clock read after each close.
mkdir -p "$work/watched" "$work/cache-watch" "$work/home"
HOME=$work/home python3 - "$velk" "$tools" "$work/cache-watch" "$work/watched" "$work/source" "$images" "$settle" <<'EOF'
import os, shutil, signal, subprocess, sys, threading, time
velk, tools, cache, watched, source, count, settle = sys.argv[1:8]
count = int(count)
child = subprocess.Popen([velk, "-binDir", tools, "-cacheDir", cache, "watch", "-settle", settle, watched],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
started = threading.Event()
ended = threading.Event()
outcomes = {}
last = [0.0]
def read():
    seen = 0
    for raw in child.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if line == watched + ": watching":
            started.set()
            continue
        if not line.startswith(watched + "/"):
            continue
        outcome = line[len(watched):].split(": ", 1)[1].split(",")[0]
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        seen += 1
        last[0] = time.monotonic()
        if seen == count:
            ended.set()
    started.set()
    ended.set()
threading.Thread(target=read, daemon=True).start()
if not started.wait(60):
    sys.exit("velk watch did not start")
names = sorted(os.listdir(source))
first = time.monotonic()
for name in names:
    shutil.copyfile(os.path.join(source, name), os.path.join(watched, name))
closed = time.monotonic()
if not ended.wait(3600):
    sys.exit("not every image ended within an hour")
child.send_signal(signal.SIGINT)
status = child.wait(60)
print("velk watch:    copies %.2f s; last close to last end %.2f s; first close to last end %.2f s; exit %d; %s"
      % (closed - first, last[0] - closed, last[0] - first, status,
         ", ".join("%s %d" % item for item in sorted(outcomes.items()))))
EOF

# The same files through `velk compress`.
mkdir -p "$work/compressed" "$work/cache-compress"
cp -r "$work/source"/. "$work/compressed"/
sync
HOME=$work/home /usr/bin/time -f '%e' -o "$work/time" \
  "$velk" -binDir "$tools" -cacheDir "$work/cache-compress" compress "$work/compressed" >"$work/out" 2>&1 ||
  { echo "velk compress failed:" >&2; tail -20 "$work/out" >&2; exit 1; }
printf 'velk compress: %.2f s\n' "$(cat "$work/time")"
