#!/usr/bin/env bash
# Plays a media file through the qovaes plugin onto the host player model.
#
#   scripts/play.sh [OPTION...] [FILE|URI]
#
# Installs what is missing and builds (scripts/setup.sh), then plays FILE
# with qovaes-play, or, with no FILE, a 20-second H.264 + AAC clip that it
# makes once in build/sample/ (a moving ball with the time on it, and a
# 440 Hz tone).
#
# On a desktop (DISPLAY or WAYLAND_DISPLAY set) the host player model shows
# its screen live in a window and plays the sound on the desktop's sound
# device (QOVASIM_SCREEN=window, QOVASIM_AUDIO=device); closing the window
# hides the picture only.  Without a desktop, screen snapshots go to
# build/screen/ (--screen DIR chooses snapshots on a desktop too).
# OPTIONs are qovaes-play's (see build/tools/qovaes-play --help).  Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

play=build/tools/qovaes-play
screen=build/screen
sample=build/sample/h264-aac-20s.mp4

# The last argument is the input unless it is an option (or there is none).
input=""
if [ $# -gt 0 ] && [[ "${!#}" != -* ]]; then
  input="${!#}"
  set -- "${@:1:$(($# - 1))}"
fi

if [ -z "$input" ]; then
  if [ ! -s "$sample" ]; then
    echo "qovaes: making a 20-second H.264 + AAC sample in $sample"
    mkdir -p "$(dirname "$sample")"
    overlay=()
    if gst-inspect-1.0 --exists timeoverlay; then
      overlay=(! timeoverlay "font-desc=Sans 36" halignment=right)
    fi
    tmp="$sample.part.mp4"
    # 8-bit 4:2:0 into x264enc, High profile out: what set-top box decoders
    # take (x264enc would otherwise keep the test source's own 4:4:4).
    gst-launch-1.0 -q \
      videotestsrc num-buffers=500 pattern=ball \
        ! video/x-raw,format=I420,width=640,height=360,framerate=25/1 \
        "${overlay[@]}" \
        ! x264enc key-int-max=25 ! video/x-h264,profile=high ! h264parse \
        ! mp4mux name=mux ! filesink location="$tmp" \
      audiotestsrc num-buffers=939 samplesperbuffer=1024 freq=440 volume=0.4 \
        ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! mux.
    mv -f "$tmp" "$sample"
  fi
  input="$sample"
fi

status=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "qovaes: a desktop: the host player model's screen in a window, its sound on the sound device"
  QOVASIM_SCREEN=window QOVASIM_AUDIO=device "$play" "$@" -- "$input" || status=$?
else
  # Snapshots of this run only.
  mkdir -p "$screen"
  find "$screen" -maxdepth 1 -name 'screen-*.png' -delete
  "$play" --screen "$screen" "$@" -- "$input" || status=$?
  shots=$(find "$screen" -maxdepth 1 -name 'screen-*.png' | wc -l)
  echo "qovaes: $shots screen snapshot(s) of the host player model in $(pwd)/$screen"
fi
exit "$status"
