#!/usr/bin/env bash
# Plays a media file through the qovaes plugin onto the host player model.
#
#   scripts/play.sh [OPTION...] [FILE|URI]
#
# Installs what is missing and builds (scripts/setup.sh), then plays FILE
# with qovaes-play, or, with no FILE, a 5-second H.264 + AAC clip that it
# makes once in build/sample/.  Screen snapshots go to build/screen/.
# OPTIONs are qovaes-play's (see build/tools/qovaes-play --help).  Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

play=build/tools/qovaes-play
screen=build/screen
sample=build/sample/h264-aac-5s.mp4

# The last argument is the input unless it is an option (or there is none).
input=""
if [ $# -gt 0 ] && [[ "${!#}" != -* ]]; then
  input="${!#}"
  set -- "${@:1:$(($# - 1))}"
fi

if [ -z "$input" ]; then
  if [ ! -s "$sample" ]; then
    echo "qovaes: making a 5-second H.264 + AAC sample in $sample"
    mkdir -p "$(dirname "$sample")"
    overlay=""
    if gst-inspect-1.0 --exists timeoverlay; then
      overlay="! timeoverlay font-desc=Sans,48"
    fi
    tmp="$sample.part.mp4"
    # shellcheck disable=SC2086  # $overlay is two words or none
    gst-launch-1.0 -q \
      videotestsrc num-buffers=125 pattern=smpte horizontal-speed=4 \
        ! video/x-raw,width=640,height=360,framerate=25/1 $overlay \
        ! x264enc ! h264parse ! mp4mux name=mux ! filesink location="$tmp" \
      audiotestsrc num-buffers=235 samplesperbuffer=1024 freq=440 \
        ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! mux.
    mv -f "$tmp" "$sample"
  fi
  input="$sample"
fi

# Snapshots of this run only.
mkdir -p "$screen"
find "$screen" -maxdepth 1 -name 'screen-*.png' -delete

status=0
"$play" --screen "$screen" "$@" -- "$input" || status=$?

shots=$(find "$screen" -maxdepth 1 -name 'screen-*.png' | wc -l)
echo "qovaes: $shots screen snapshot(s) of the host player model in $(pwd)/$screen"
exit "$status"
