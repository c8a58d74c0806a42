#!/usr/bin/env bash
# qovaes benchmarks, 9: the whole process on the device's instruction set.
# The guest instructions that every thread of the mipsel gst-launch-1.0
# executes per buffer, counted under qemu by a TCG plugin of ours
# (bench/insncount.c), for
#
#   fakesrc num-buffers=N sizetype=fixed sizemax=4096 ! capsfilter caps=ES
#     ! {nothing | identity | qvds | qads} ! fakesink sync=false
#
# with the mipsel release build of the module, built as the device's
# (-Dplayer=system) against the benchmark's player library that takes every
# payload at once (bench/nullplayer.cpp, which benchmark 6 on x86 preloads).
# Two values of N: the difference of the two counts over the difference of
# N is the cost of one buffer, start-up and shutdown cancelled out; each
# count the median of five runs.
#
#   bash bench/mips.sh     # about 3 minutes; rows on stdout (and appended
#                          # to $ROWS when set)
#
# What it needs, installed when missing: the cross sysroot and cross file
# (scripts/cross.sh mipsel), Debian's non-static qemu-mipsel (qemu-user,
# with libcapstone4 and liburing2: the static qemu-mipsel-static takes no
# -plugin), and qemu-plugin.h, which no Debian 12 binary package ships: it
# is taken from the qemu source package of the installed qemu-user's
# version (apt-get source --download-only, through an apt configuration of
# its own with Debian's deb-src entries, the system's left alone).
# Everything goes to build-cross/mipsel/bench9/ (the module's build) and
# build-cross/mipsel/bench9/results/ (counts, per file, logs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cross=$root/build-cross/mipsel
build=$cross/bench9
out=$build/results
qemu_src=$root/build-cross/qemu-plugin
n1=${QOVAES_MIPS_N1:-1000}
n2=${QOVAES_MIPS_N2:-11000}
reps=${QOVAES_MIPS_REPS:-5}
triplet=mipsel-linux-gnu

say() { echo "== $*" >&2; }

# shellcheck source=scripts/packages.sh
. scripts/packages.sh
install_missing qemu-user libcapstone4 liburing2 gcc libglib2.0-dev xz-utils

# The sysroot, the cross file (and the stand-in, which costs a second).
bash scripts/cross.sh mipsel standin >"$cross/bench-cross.log" 2>&1 \
  || { cat "$cross/bench-cross.log"; exit 1; }
sysroot=$cross/sysroot

# qemu-plugin.h of the installed qemu-user's source version.
qemu_version=$(dpkg-query -W -f='${source:Version}' qemu-user)
header=$qemu_src/$qemu_version/qemu-plugin.h
if [ ! -s "$header" ]; then
  say "qemu-plugin.h from the qemu $qemu_version source package"
  apt_dir=$qemu_src/apt
  rm -rf "$apt_dir" "$qemu_src/$qemu_version"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$qemu_src/$qemu_version/download"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
  } >"$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 \
    || { cat "$apt_dir/update.log"; exit 1; }
  (cd "$qemu_src/$qemu_version/download" \
    && apt-get "${apt_opts[@]}" -q source --download-only "qemu=$qemu_version") \
    >"$apt_dir/source.log" 2>&1 || { cat "$apt_dir/source.log"; exit 1; }
  tar -xJf "$qemu_src/$qemu_version/download/"*.orig.tar.xz -C "$qemu_src/$qemu_version" \
    --wildcards --no-anchored --strip-components=3 '*/include/qemu/qemu-plugin.h'
  rm -rf "$qemu_src/$qemu_version/download"
  [ -s "$header" ] || { echo "no qemu-plugin.h in the qemu source package" >&2; exit 1; }
fi

mkdir -p "$build"
plugin=$build/libinsncount.so
say "the counting plugin (bench/insncount.c)"
# shellcheck disable=SC2046
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -I"$(dirname "$header")" \
  $(pkg-config --cflags glib-2.0) -o "$plugin" bench/insncount.c \
  $(pkg-config --libs glib-2.0)

# The benchmark's player library that takes every payload at once
# (bench/nullplayer.cpp), built as the device's libqovaplayer.so, and the
# module built against it as the device build is (-Dplayer=system): the
# module loads no host model (whose FFmpeg libraries would add start-up
# work that differs from run to run, such as libhwy's timer calibration).
say "the null player library and the mipsel release build of the module ($build)"
mkdir -p "$build/player"
$triplet-g++ --sysroot="$sysroot" -std=c++17 -O2 -shared -fPIC -Isource \
  -Wl,-soname,libqovaplayer.so -o "$build/player/libqovaplayer.so" \
  bench/nullplayer.cpp -pthread -Wl,--push-state,--as-needed -latomic -Wl,--pop-state
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" --cross-file "$cross/cross.ini" --buildtype=release \
    -Dplayer=system -Dtests=disabled -Dbench=disabled \
    "-Dcpp_link_args=-L$build/player" >"$cross/bench-setup.log" 2>&1 \
    || { cat "$cross/bench-setup.log"; exit 1; }
fi
ninja -C "$build" source/libgstqovaes.so >/dev/null

rm -rf "$out"
mkdir -p "$out"
export GST_REGISTRY_FORK=no
export GST_PLUGIN_SYSTEM_PATH_1_0=$sysroot/usr/lib/$triplet/gstreamer-1.0
export GST_PLUGIN_PATH_1_0=$build/source
export GST_REGISTRY_1_0=$out/registry.bin
# The registry, made once uncounted; the counted runs only read it.
qemu-mipsel -E "LD_LIBRARY_PATH=$build/player" -L "$sysroot" \
  "$sysroot/usr/bin/gst-inspect-1.0" qovaes >"$out/registry.log" 2>&1
grep -q '^  qvds:' "$out/registry.log" || { cat "$out/registry.log"; exit 1; }
export GST_REGISTRY_UPDATE=no
export sysroot plugin out player_dir=$build/player

video_caps="video/x-h264-es,width=(int)1920,height=(int)1080,framerate=(fraction)25/1"
audio_caps="audio/mpeg-es,mpegversion=(int)1,clock-rate=(int)44100"

# The guest's library path is given to qemu (-E), not to the emulator itself.
count_process() {
  local path=$1 n=$2 rep=$3 caps=$4 element=$5 f="$out/count.$1.$2.$3"
  local link=()
  [ "$element" = none ] || link=("$element" '!')
  qemu-mipsel -plugin "$plugin,out=$f.txt" -E "LD_LIBRARY_PATH=$player_dir" -L "$sysroot" \
    "$sysroot/usr/bin/gst-launch-1.0" -q fakesrc num-buffers="$n" sizetype=fixed \
    sizemax=4096 '!' capsfilter caps="$caps" '!' "${link[@]}" fakesink sync=false \
    >"$f.log" 2>&1 || { echo "failed: $path $n (see $f.log)" >&2; return 1; }
  awk -v p="$path" -v n="$n" '$1 == "total" { print p "\t" n "\t" $2 }' "$f.txt" >"$f.tsv"
}
export -f count_process

say "9 whole process on mipsel: $reps runs each of N = $n1 and $n2 under qemu"
for rep in $(seq "$reps"); do
  for n in "$n1" "$n2"; do
    echo "nothing $n $rep $video_caps none"
    echo "identity $n $rep $video_caps identity"
    echo "qvds $n $rep $video_caps qvds"
    echo "qads $n $rep $audio_caps qads"
  done
done | xargs -P "$(($(nproc) > 2 ? $(nproc) / 2 : 1))" -L 1 bash -c 'count_process "$@"' _
cat "$out"/count.*.tsv | sort >"$out/process.tsv"

# Per file, per buffer, from the first run of each path (for the log): where
# the instructions beyond the direct link go.
for path in nothing identity qvds qads; do
  awk -v n1="$n1" -v n2="$n2" -v p="$path" '
    FNR == 1 { side++ }
    $1 != "total" { name = $2; sub(".*/", "", name); c[name, side] = $1; names[name] = 1 }
    END {
      for (name in names) {
        d = (c[name, 2] - c[name, 1]) / (n2 - n1)
        if (d >= 1 || d <= -1) printf "%s\t%s\t%.0f\n", p, name, d
      }
    }' "$out/count.$path.$n1.1.txt" "$out/count.$path.$n2.1.txt"
done | sort -t "$(printf '\t')" -k1,1 -k3,3nr >"$out/perfile.tsv"

awk -v n1="$n1" -v n2="$n2" -v row="9 whole process, mipsel" -v unit=instructions \
  -v target=0.65 -v perfile="$out/perfile.tsv" -f "$root/bench/perbuffer_rows.awk" \
  "$out/process.tsv" | tee -a "${ROWS:-/dev/null}"
