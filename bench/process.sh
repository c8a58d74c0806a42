#!/usr/bin/env bash
# qovaes benchmarks, the whole process: the instructions that every thread of
# gst-launch-1.0 executes per buffer, counted by callgrind, for
#
#   fakesrc num-buffers=N sizetype=fixed sizemax=4096 ! capsfilter caps=ES
#     ! {nothing | identity | qvds | qads} ! fakesink sync=false
#
# with the built module (as GStreamer loads it) and, in front of its player
# library, one that takes every payload at once (libqovaplayer_null.so,
# nullplayer.cpp).  Two values of N: the difference of the two counts over
# the difference of N is the cost of one buffer, start-up and shutdown
# cancelled out.  Each count is the median of five runs: where the threads'
# allocations fall in malloc's bins differs from run to run, by up to some
# 150 instructions per buffer.
#
#   bash bench/process.sh [BUILD_DIR]   # default build-bench/ (release)
#
# Prints one table row per path (and appends them to $ROWS when set); the
# callgrind files stay in BUILD_DIR/bench/results/process/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-bench"}
out="$build/bench/results/process"
n1=${QOVAES_PROCESS_N1:-1000}
n2=${QOVAES_PROCESS_N2:-41000}
reps=${QOVAES_PROCESS_REPS:-5}

cd "$root"
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" --buildtype=release >/dev/null
fi
ninja -C "$build" source/libgstqovaes.so bench/libqovaplayer_null.so >/dev/null

rm -rf "$out"
mkdir -p "$out"

export GST_PLUGIN_SYSTEM_PATH_1_0
GST_PLUGIN_SYSTEM_PATH_1_0=$(pkg-config --variable=pluginsdir gstreamer-1.0)
export GST_PLUGIN_PATH_1_0="$build/source"
export GST_REGISTRY_1_0="$out/registry.bin"
# The registry, built once outside valgrind; the counted runs only read it.
gst-inspect-1.0 qovaes >"$out/registry.log" 2>&1
export GST_REGISTRY_UPDATE=no
export null_player="$build/bench/libqovaplayer_null.so"
export out

video_caps="video/x-h264-es,width=(int)1920,height=(int)1080,framerate=(fraction)25/1"
audio_caps="audio/mpeg-es,mpegversion=(int)1,clock-rate=(int)44100"

count_process() {
  local path=$1 n=$2 rep=$3 caps=$4 element=$5 f="$out/callgrind.$1.$2.$3"
  local link=()
  [ "$element" = none ] || link=("$element" '!')
  LD_PRELOAD="$null_player" valgrind --tool=callgrind \
    --callgrind-out-file="$f" \
    gst-launch-1.0 -q fakesrc num-buffers="$n" sizetype=fixed sizemax=4096 \
    '!' capsfilter caps="$caps" '!' "${link[@]}" fakesink sync=false \
    >"$f.log" 2>&1 \
    || { echo "callgrind failed: $path $n (see $f.log)" >&2; return 1; }
  awk -v p="$path" -v n="$n" '/^summary:/ { print p "\t" n "\t" $2 }' "$f" \
    >"$f.tsv"
}
export -f count_process

for rep in $(seq "$reps"); do
  for n in "$n1" "$n2"; do
    echo "nothing $n $rep $video_caps none"
    echo "identity $n $rep $video_caps identity"
    echo "qvds $n $rep $video_caps qvds"
    echo "qads $n $rep $audio_caps qads"
  done
done | xargs -P "$(( $(nproc) > 2 ? $(nproc) / 2 : 1 ))" -L 1 \
  bash -c 'count_process "$@"' _
cat "$out"/callgrind.*.tsv | sort >"$out/process.tsv"

awk -v n1="$n1" -v n2="$n2" -v row="6 whole process" -v unit=Ir -v target=1.00 \
  -f "$root/bench/perbuffer_rows.awk" "$out/process.tsv" | tee -a "${ROWS:-/dev/null}"
