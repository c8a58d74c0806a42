#!/bin/sh
# Builds the host player model's fuzz target with clang's libFuzzer and
# AddressSanitizer:  hostplayer/fuzz/build.sh [OUTDIR]   (default: build-fuzz)
# Run:  OUTDIR/fuzz_payloads -max_len=65536 -timeout=60 CORPUS_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build-fuzz}
mkdir -p "$out"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address -fno-omit-frame-pointer \
  -I"$top/source" -I"$top/hostplayer" \
  "$here/fuzz_payloads.cpp" "$top"/hostplayer/*.cpp \
  $(pkg-config --cflags --libs libavcodec libavformat libavutil libswscale libswresample) \
  -pthread -o "$out/fuzz_payloads"
echo "$out/fuzz_payloads"
