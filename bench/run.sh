#!/usr/bin/env bash
# qovaes benchmarks: builds them (release, in build-bench/), runs them all and
# prints one table.  Takes about six minutes (the first run also encodes
# the two 1080p streams, some 40 s more, and benchmark 9 makes the mipsel
# sysroot of scripts/cross.sh, a minute).
#
#   bash bench/run.sh            # the table on stdout, also in
#                                # build-bench/bench/results/table.md
#
# Logs (the plugin's console lines, Google Benchmark's own output, valgrind)
# go to build-bench/bench/results/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
bin="$build/bench"
out="$bin/results"
data="$bin/data"
stream="$data/1080p.h264"

cd "$root"
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" --buildtype=release >/dev/null
elif ! grep -q '"name": "buildtype", "value": "release"' \
    "$build/meson-info/intro-buildoptions.json"; then
  meson configure "$build" -Dbuildtype=release >/dev/null
fi
ninja -C "$build" bench/bench_perbuffer bench/bench_copies bench/bench_startup \
  bench/bench_shutdown bench/bench_decode bench/bench_seek \
  bench/bench_play_startup bench/bench_window tools/qovaes-play source/libgstqovaes.so \
  bin/libgstqovaesbin.so >/dev/null

rm -rf "$out"
mkdir -p "$out" "$data"
rows="$out/rows.md"
: >"$rows"

say() { echo "== $*" >&2; }

# The 1080p H.264 stream: made here, never committed.
if [ ! -s "$stream" ]; then
  say "making a 20 s 1080p H.264 stream"
  if command -v ffmpeg >/dev/null; then
    ffmpeg -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=20" \
      -vf "noise=alls=12:allf=t" -c:v libx264 -preset medium \
      -b:v 8M -maxrate 10M -bufsize 16M -g 50 -pix_fmt yuv420p -an \
      -f h264 "$stream.part"
  else
    gst-launch-1.0 -q videotestsrc num-buffers=500 pattern=ball \
      ! video/x-raw,width=1920,height=1080,framerate=25/1 \
      ! x264enc bitrate=8000 key-int-max=50 ! h264parse \
      ! video/x-h264,stream-format=byte-stream,alignment=au \
      ! filesink location="$stream.part"
  fi
  mv "$stream.part" "$stream"
fi
# 1080p at 50 pictures a second, for real time on two CPUs.
stream50="$data/1080p50.h264"
if [ ! -s "$stream50" ] && command -v ffmpeg >/dev/null; then
  say "making a 10 s 1080p50 H.264 stream"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=50:duration=10" \
    -vf "noise=alls=12:allf=t" -c:v libx264 -preset medium \
    -b:v 8M -maxrate 10M -bufsize 16M -g 100 -pix_fmt yuv420p -an \
    -f h264 "$stream50.part"
  mv "$stream50.part" "$stream50"
fi

# 1080p25 H.264 with AAC in MP4, for the seeks.
avfile="$data/1080p-av.mp4"
if [ ! -s "$avfile" ] && command -v ffmpeg >/dev/null; then
  say "making a 10 s 1080p H.264 + AAC file"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=10" \
    -f lavfi -i "sine=frequency=440:duration=10:sample_rate=48000" \
    -c:v libx264 -preset medium -b:v 8M -g 12 -bf 2 -pix_fmt yuv420p \
    -c:a aac -ac 2 -f mp4 "$avfile.part"
  mv "$avfile.part" "$avfile"
fi

# GStreamer's registry, built once outside valgrind.
"$bin/bench_perbuffer" --instr direct 188 1 >"$out/registry.log" 2>&1

# 1, instructions: callgrind counts what the pushing thread executes inside
# qovaes_bench_measured (N pushes after 64 warm-up pushes).  These runs do
# not depend on the machine's load, so they run side by side.
say "1 per buffer: instructions under callgrind"
count_instr() {
  local path=$1 size=$2 n=$3 f="$out/callgrind.$1.$2"
  valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect=qovaes_bench_measured --callgrind-out-file="$f" \
    "$bin/bench_perbuffer" --instr "$path" "$size" "$n" >"$f.log" 2>&1 \
    || { echo "callgrind failed: $path $size (see $f.log)" >&2; return 1; }
  awk -v p="$path" -v s="$size" -v n="$n" \
    '/^summary:/ { printf "%s\t%s\t%.1f\n", p, s, $2 / n }' "$f" >"$f.tsv"
}
export -f count_instr
export out bin
for path in direct identity qvds qvds-stub qads qads-stub; do
  for size in 188 4096 65536 1048576; do
    # Fewer of the largest buffers: the count is per buffer all the same.
    if [ "$size" -ge 1048576 ]; then echo "$path $size 200"
    else echo "$path $size 1000"; fi
  done
done | xargs -P "$(( $(nproc) > 2 ? $(nproc) / 2 : 1 ))" -L 1 \
  bash -c 'count_instr "$@"' _
cat "$out"/callgrind.*.tsv >"$out/instr.tsv"

# 1, time: alone on the machine (as far as this script goes).
load=$(cut -d' ' -f1-3 /proc/loadavg)
say "1 per buffer: nanoseconds (Google Benchmark)"
# Repetitions interleaved at random across paths and sizes, so that a burst
# of load elsewhere on the machine does not fall on one path alone.
"$bin/bench_perbuffer" --rows="$rows" --instr-results="$out/instr.tsv" \
  --benchmark_enable_random_interleaving=true >"$out/perbuffer.log" 2>&1

say "2 copies"
"$bin/bench_copies" --rows="$rows" >"$out/copies.log" 2>&1
say "3 start-up"
"$bin/bench_startup" --rows="$rows" >"$out/startup.log" 2>&1
say "4 shutdown and flush"
"$bin/bench_shutdown" --rows="$rows" >"$out/shutdown.log" 2>&1
say "5 host model decoding"
"$bin/bench_decode" --stream="$stream" --rows="$rows" >"$out/decode.log" 2>&1
if [ -s "$stream50" ] && [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  say "5 host model decoding, 1080p50 on two CPUs"
  taskset -c 0,1 "$bin/bench_decode" --stream="$stream50" --rows="$rows" \
    --fps=50 --label="two CPUs (taskset -c 0,1), 50 frames/s" \
    >"$out/decode50.log" 2>&1
fi

say "6 whole process: every thread under callgrind"
ROWS="$rows" bash "$root/bench/process.sh" "$build" >"$out/process.log" 2>&1

if [ -s "$avfile" ]; then
  say "7 seeks"
  frames=$(ffprobe -v error -select_streams v:0 -count_packets \
    -show_entries stream=nb_read_packets -of csv=p=0 "$avfile")
  "$bin/bench_seek" --file="$avfile" --frames="$frames" --rows="$rows" \
    >"$out/seek.log" 2>&1
fi

say "8 qovaes-play start-up"
"$bin/bench_play_startup" --play="$build/tools/qovaes-play" \
  --media="$data/play" --rows="$rows" >"$out/play_startup.log" 2>&1

say "9 whole process on mipsel: guest instructions under qemu"
ROWS="$rows" bash "$root/bench/mips.sh" >"$out/mips.log" 2>&1
# The desktop window needs a display: an X server of its own (xvfb-run)
# and SDL's disk audio driver where there is no desktop session.
if [ -s "$avfile" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    say "10 desktop window and sound"
    "$bin/bench_window" --file="$avfile" --rows="$rows" >"$out/window.log" 2>&1
  elif command -v xvfb-run >/dev/null; then
    say "10 desktop window and sound (Xvfb, SDL's disk audio driver)"
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
      xvfb-run -a -s "-screen 0 1920x1080x24" \
      "$bin/bench_window" --file="$avfile" --rows="$rows" >"$out/window.log" 2>&1
  fi
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
tree="commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$root" status --porcelain -- source hostplayer 2>/dev/null)" ]; then
  tree="$tree with uncommitted changes in source/ or hostplayer/"
fi
{
  echo "Machine: $(nproc) CPUs, $cpu, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC');"
  echo "load average before the timed runs: $load; sources: $tree."
  echo "Time per buffer: median of 5 repetitions (real time, interleaved); Ir: instructions"
  echo "per buffer on the pushing thread, counted by callgrind (in 6: of every thread of"
  echo "gst-launch-1.0, median of 5 runs, least and most of single runs in brackets)."
  echo
  echo "| Benchmark | Case | Result | Target | Met |"
  echo "|---|---|---|---|---|"
  cat "$rows"
} | tee "$out/table.md"
