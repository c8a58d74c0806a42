#!/usr/bin/env bash
# Builds the plugin's libFuzzer targets with clang: the plugin's sources and
# the host player model, with AddressSanitizer and UndefinedBehaviorSanitizer
# (the Meson build, with gcc, is not touched).
#   fuzz/build.sh [OUTDIR]          (default: build-fuzz-plugin)
# Then, for example:
#   OUTDIR/fuzz_caps fuzz/corpus/caps               (fuzz; Ctrl-C to stop)
#   OUTDIR/fuzz_chain fuzz/regressions/chain/*      (replay inputs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=${1:-$top/build-fuzz-plugin}
mkdir -p "$out/obj"
cxx=${CXX_FUZZ:-clang++}

pkgs="gstreamer-1.0 gstreamer-base-1.0 libavcodec libavformat libavutil libswscale libswresample"
cflags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -DGST_USE_UNSTABLE_API -DGST_PLUGIN_BUILD_STATIC
  -I$top/source -I$top/hostplayer $(pkg-config --cflags $pkgs)"

# The plugin and the targets carry libFuzzer's coverage; the host model
# only the sanitizers (it is the host model's own target that fuzzes it).
plugin_sources="source/gstqovaes.cpp source/gstqovaesvds.cpp source/gstqovaesads.cpp source/qovaespads.cpp
  fuzz/fuzz_common.cpp fuzz/fuzz_caps.cpp fuzz/fuzz_chain.cpp"
# Every source of the model (its own fuzz target, in hostplayer/fuzz/, aside),
# so that a new part cannot be left out.
model_sources=$(cd "$top" && ls hostplayer/*.cpp)

compile () {  # source extra-flags
  local obj="$out/obj/$(basename "${1%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$top/$1" -nt "$obj" ] \
      || [ -n "$(find "$top/source" "$top/hostplayer" "$top/fuzz" -name '*.h' -newer "$obj")" ]; then
    # shellcheck disable=SC2086
    $cxx $cflags $2 -c "$top/$1" -o "$obj"
  fi
}
export -f compile
export top out cxx cflags
{
  for s in $plugin_sources; do echo "$s -fsanitize=fuzzer-no-link"; done
  for s in $model_sources; do echo "$s -Wno-unused-command-line-argument"; done
} | xargs -P "$(nproc)" -L 1 bash -c 'compile "$0" "$1"'

model_objs=""
for s in $model_sources; do model_objs="$model_objs $out/obj/$(basename "${s%.cpp}").o"; done
common="$out/obj/gstqovaes.o $out/obj/gstqovaesvds.o $out/obj/gstqovaesads.o $out/obj/qovaespads.o $out/obj/fuzz_common.o"
for target in fuzz_caps fuzz_chain; do
  # shellcheck disable=SC2086
  $cxx -fsanitize=fuzzer,address,undefined -o "$out/$target" "$out/obj/$target.o" \
    $common $model_objs $(pkg-config --libs $pkgs) -pthread
  echo "$out/$target"
done
