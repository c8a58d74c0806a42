#!/usr/bin/env bash
# The device build: cross-builds qovaes for the device's CPU and runs the
# tests there, under emulation (qemu user mode).
#
#   bash scripts/cross.sh mipsel [STAGE...]
#
# Stages, by default all of them in this order:
#   sysroot    installs the cross toolchain, qemu-user-static and mmdebstrap,
#              and makes a Debian 12 sysroot of the target once
#              (build-cross/TARGET/sysroot)
#   build      writes the Meson cross file and the run wrapper, and builds
#              the whole project (build-cross/TARGET/build)
#   test       the whole test suite, its target programs under emulation
#   alignment  a second build with -fsanitize=alignment, trapping
#              (build-cross/TARGET/alignment), after a check that a
#              misaligned load does trap there; the whole test suite on it
#   system     a -Dplayer=system build of the plugin and qovaes-play
#              (build-cross/TARGET/system) against a stand-in player library
#              that exports the player functions and nothing else, and a
#              check of every undefined symbol of what it built
#   package    scripts/package.sh TARGET: the Debian packages (the device's
#              against the stand-in, and the host model's), lintian, and
#              the host-model package installed into a copy of the sysroot,
#              found and played there under emulation
# (standin, run by system and package: only the stand-in player library)
#
# build-cross/TARGET/run PROGRAM [ARG...] runs one target program of the
# build under emulation, e.g. `build-cross/mipsel/run gst-inspect-1.0 qovaes`.
# Safe to run again; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

say () { echo; echo "=== cross: $* ($(date +%T))"; }
fail () { echo "=== cross: FAILED: $*" >&2; exit 1; }

target=${1:-}
case $target in
  mipsel)
    # The device: 32-bit little-endian MIPS (Debian's mipsel baseline).
    triplet=mipsel-linux-gnu
    debian_arch=mipsel
    cpu_family=mips
    cpu=mips32r2
    endian=little
    qemu=qemu-mipsel-static
    ;;
  *) fail "usage: bash scripts/cross.sh mipsel [sysroot|build|test|alignment|system|standin|package]..." ;;
esac
shift
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(sysroot build test alignment system package)

out=$top/build-cross/$target
sysroot=$out/sysroot
cross_file=$out/cross.ini
jobs=$(nproc)
# Emulated tests run several times slower than native ones.
timeout_multiplier=4

# shellcheck source=scripts/packages.sh
. scripts/packages.sh

# What the project builds against, for the target: the library packages the
# native build uses, GStreamer's plugins and tools (the target's own
# gst-launch-1.0 and gst-inspect-1.0), and the C and C++ runtime.
sysroot_packages () {
  local p
  for p in "${host_packages[@]}"; do
    case $p in
      libclang-rt-*) ;;
      lib*-dev | gstreamer1.0-*) echo "$p" ;;
    esac
  done
  echo libc6-dev libstdc++-12-dev libatomic1
}

# ---- sysroot ----

# The mipsel packages cannot be co-installed with amd64's on Debian 12
# (multiarch: its libc6 and libpcre2 are older), so the sysroot stands apart:
# the packages extracted, never configured.  Made again only when the list
# of packages changes.
make_sysroot () {
  say "host packages: cross toolchain, qemu-user-static, mmdebstrap"
  install_missing "${host_packages[@]}" "g++-$triplet" qemu-user-static mmdebstrap
  local packages stamp=$sysroot/.qovaes-packages
  packages=$(sysroot_packages | tr ' ' '\n' | sort -u | paste -sd, -)
  # The stamp also says the sysroot came with its packages' shlibs file.
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages;shlibs" ] \
      && [ -f "$sysroot/.qovaes-shlibs" ]; then
    echo "sysroot: $sysroot is there"
    return
  fi
  say "sysroot: Debian 12 $debian_arch in $sysroot"
  mkdir -p "$out"
  rm -rf "$sysroot" "$sysroot.part"
  mmdebstrap --variant=extract --architectures="$debian_arch" \
    --skip=cleanup/apt/cache,essential/unlink --include="$packages" bookworm "$sysroot.part"
  # The shlibs control files of the packages, for dpkg-shlibdeps on what
  # is built against the sysroot (scripts/package.sh): the extracted
  # sysroot has no dpkg database.  The packages themselves go.
  local deb tmp
  tmp=$(mktemp -d)
  : > "$sysroot.part/.qovaes-shlibs"
  for deb in "$sysroot.part"/var/cache/apt/archives/*.deb; do
    rm -rf "$tmp/ctl"
    dpkg-deb -e "$deb" "$tmp/ctl"
    if [ -f "$tmp/ctl/shlibs" ]; then
      grep -v '^#' "$tmp/ctl/shlibs" >> "$sysroot.part/.qovaes-shlibs" || true
    fi
  done
  rm -rf "$tmp" "$sysroot.part"/var/cache/apt/archives/*.deb
  # Absolute library links would point into the host's own /lib when the
  # cross linker follows them: make them relative inside the sysroot.
  local link
  while IFS= read -r link; do
    ln -sfr "$sysroot.part$(readlink "$link")" "$link"
  done < <(find "$sysroot.part/lib/" "$sysroot.part/usr/lib/" -type l -lname '/*')
  echo "$packages;shlibs" > "$sysroot.part/.qovaes-packages"
  mv "$sysroot.part" "$sysroot"
  du -sh "$sysroot"
}

need_sysroot () {
  [ -f "$sysroot/.qovaes-packages" ] || make_sysroot
}

# ---- cross file and run wrapper ----

write_cross_file () {
  mkdir -p "$out"
  cat > "$cross_file" <<EOF
# Written by scripts/cross.sh: Debian's cross compiler on the sysroot in
# $sysroot; test programs run under $qemu through the run wrapper.
[constants]
sysroot = '$sysroot'

[binaries]
c = ['$triplet-gcc', '--sysroot=' + sysroot]
cpp = ['$triplet-g++', '--sysroot=' + sysroot]
ar = '$triplet-ar'
strip = '$triplet-strip'
pkgconfig = 'pkg-config'
exe_wrapper = '$out/run'

[properties]
sys_root = sysroot
pkg_config_libdir = [sysroot + '/usr/lib/$triplet/pkgconfig', sysroot + '/usr/share/pkgconfig']
# The command in front of target programs that a test starts itself.
target_runner = '$out/run'

[host_machine]
system = 'linux'
cpu_family = '$cpu_family'
cpu = '$cpu'
endian = '$endian'
EOF
}

# A cross file on top of cross.ini for a second build with a run wrapper of
# its own.
write_overlay () {  # file runner
  cat > "$1" <<EOF
# Written by scripts/cross.sh: this build's own run wrapper.
[binaries]
exe_wrapper = '$2'

[properties]
target_runner = '$2'
EOF
}

# The build directories of the plugin modules a build installs (every
# GStreamer plugin of the project, whatever directory it is built in).
plugin_dirs () {  # build-dir
  [ -f "$1/meson-info/intro-installed.json" ] || return 0
  python3 - "$1/meson-info/intro-installed.json" <<'EOF'
import json, os, sys
dirs = []
for built, installed in json.load(open(sys.argv[1])).items():
    if os.path.basename(os.path.dirname(installed)) == "gstreamer-1.0":
        d = os.path.dirname(built)
        if d not in dirs:
            dirs.append(d)
print(":".join(dirs))
EOF
}

# The run wrapper of one build: one target program under qemu, with the
# sysroot's loader and libraries, GStreamer's plugin directory of the
# sysroot (given with the sysroot prefix, as the target process must open
# it), the build's plugins and host player model, and a registry of the
# build's own.  GST_REGISTRY_FORK=no: the registry is scanned in the
# process, as the sysroot's gst-plugin-scanner cannot be started by a guest
# process (the kernel would run it as a host program).  Settings the caller
# made (the test suite's, for one) are kept.
write_runner () {  # file build-dir
  local file=$1 build=$2 plugins
  plugins=$(plugin_dirs "$build")
  cat > "$file.part" <<EOF
#!/usr/bin/env bash
# Written by scripts/cross.sh: runs one $target program of $build
# under $qemu.
#   $file PROGRAM [ARG...]
# PROGRAM is a path, or a name looked up in the build's tools/, then in the
# sysroot's /usr/bin and /bin (gst-inspect-1.0, gst-launch-1.0).
set -eu
sysroot='$sysroot'
build='$build'
program=\${1:?usage: \$0 PROGRAM [ARG...]}
shift
case \$program in
  */*) ;;
  *)
    for dir in "\$build/tools" "\$sysroot/usr/bin" "\$sysroot/bin"; do
      if [ -f "\$dir/\$program" ] && [ -x "\$dir/\$program" ]; then
        program=\$dir/\$program
        break
      fi
    done
    ;;
esac
[ -f "\$program" ] || { echo "\$0: no program \$program" >&2; exit 127; }
export QEMU_LD_PREFIX="\$sysroot"
export GST_REGISTRY_FORK=no
export GST_PLUGIN_SCANNER_1_0="\$sysroot/usr/lib/$triplet/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner"
export GST_PLUGIN_SYSTEM_PATH_1_0="\${GST_PLUGIN_SYSTEM_PATH_1_0-\$sysroot/usr/lib/$triplet/gstreamer-1.0}"
export GST_PLUGIN_PATH_1_0="\${GST_PLUGIN_PATH_1_0-$plugins}"
export GST_REGISTRY_1_0="\${GST_REGISTRY_1_0-\$build/run-registry.bin}"
exec $qemu -L "\$sysroot" "\$program" "\$@"
EOF
  chmod +x "$file.part"
  mv "$file.part" "$file"
}

# Sets a cross build directory up once, then builds it.
build_dir () {  # dir meson-options...
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    meson setup "$dir" "$@"
  fi
  ninja -C "$dir"
}

# Every object a build made is code for the target.
check_arch () {  # build-dir
  local files
  files=$(meson introspect "$1" --targets | python3 -c '
import json, sys
for t in json.load(sys.stdin):
    if t["type"] in ("executable", "shared library", "shared module"):
        print("\n".join(t["filename"]))')
  # shellcheck disable=SC2086
  python3 scripts/cross/elfcheck.py arch --readelf "$triplet-readelf" \
    --machine MIPS --class ELF32 --endian little $files
}

main_build () {
  need_sysroot
  say "cross build for $target in $out/build"
  write_cross_file
  write_runner "$out/run" "$out/build"
  build_dir "$out/build" --cross-file "$cross_file"
  # Now that the build knows its plugins, the wrapper loads them by default.
  write_runner "$out/run" "$out/build"
  check_arch "$out/build"
  "$out/run" gst-inspect-1.0 qovaes > "$out/build/gst-inspect-qovaes.txt"
  grep -E "^  (qvds|qads):" "$out/build/gst-inspect-qovaes.txt" \
    || fail "$out/run gst-inspect-1.0 qovaes does not list qvds and qads"
}

# The suite of a build under emulation, timed.
run_suite () {  # build-dir name meson-test-arguments...
  local dir=$1 name=$2 start end
  shift 2
  start=$(date +%s.%N)
  meson test -C "$dir" --no-rebuild --print-errorlogs --num-processes "$jobs" \
    --timeout-multiplier "$timeout_multiplier" "$@"
  end=$(date +%s.%N)
  awk -v name="$name" -v s="$start" -v e="$end" -v j="$jobs" \
    'BEGIN { printf "%s under emulation: %.1f s wall (%d processes)\n", name, e - s, j }'
}

test_suite () {
  [ -f "$out/build/build.ninja" ] || main_build
  ninja -C "$out/build"
  say "the whole test suite under emulation"
  run_suite "$out/build" "the test suite"
}

alignment () {
  need_sysroot
  write_cross_file
  local dir=$out/alignment flags=(-fsanitize=alignment -fsanitize-undefined-trap-on-error)
  say "alignment check: a misaligned load traps with ${flags[*]}"
  mkdir -p "$dir"
  "$triplet-g++" --sysroot="$sysroot" -O2 "${flags[@]}" \
    -o "$out/alignment_canary" scripts/cross/alignment_canary.cpp
  # SIGTRAP is the check's trap: a plain misaligned load ends in SIGBUS
  # under qemu, and a load the compiler splits passes unseen.  No core file.
  local status=0
  (ulimit -c 0; exec "$qemu" -L "$sysroot" "$out/alignment_canary") \
    > /dev/null 2>&1 || status=$?
  [ "$status" -eq $((128 + 5)) ] \
    || fail "a misaligned load did not trap (exit status $status, not SIGTRAP)"
  echo "the misaligned load trapped (SIGTRAP)"

  say "alignment build in $dir"
  write_overlay "$out/alignment.ini" "$out/run-alignment"
  write_runner "$out/run-alignment" "$dir"
  build_dir "$dir" --cross-file "$cross_file" --cross-file "$out/alignment.ini" \
    -Dbench=disabled "-Dcpp_args=${flags[*]}"
  write_runner "$out/run-alignment" "$dir"
  say "the whole test suite on the alignment build"
  run_suite "$dir" "the test suite (alignment build)"
  # A trap ends its test with SIGTRAP, which fails the run above; the count
  # makes it part of the output.
  local traps
  traps=$(grep -cE "SIGTRAP|signal 5\b" "$dir/meson-logs/testlog.txt" || true)
  echo "alignment traps: $traps"
  [ "$traps" = 0 ] || fail "alignment traps"
}

# The stand-in player library (build-cross/TARGET/standin/libqovaplayer.so)
# that the -Dplayer=system build and the device package link against.
make_standin () {
  need_sysroot
  write_cross_file
  local standin=$out/standin
  say "stand-in player library: the player functions of source/qovaplayer.h, nothing else"
  mkdir -p "$standin"
  python3 scripts/cross/elfcheck.py player-names source/qovaplayer.h \
    | awk 'BEGIN { print "{ global:" } { print "  " $0 ";" } END { print "local: *; };" }' \
    > "$standin/exports.map"
  "$triplet-gcc" --sysroot="$sysroot" -shared -fPIC -O2 -Wall -Wextra -Werror \
    -Isource -Wl,--version-script="$standin/exports.map" -Wl,-soname,libqovaplayer.so \
    -o "$standin/libqovaplayer.so" scripts/cross/qovaplayer_standin.c
  python3 scripts/cross/elfcheck.py exports --readelf "$triplet-readelf" \
    --header source/qovaplayer.h "$standin/libqovaplayer.so"
}

system_build () {
  make_standin
  local dir=$out/system standin=$out/standin
  say "-Dplayer=system build in $dir, against the stand-in"
  build_dir "$dir" --cross-file "$cross_file" -Dplayer=system \
    -Dtests=disabled -Dbench=disabled "-Dcpp_link_args=-L$standin"
  check_arch "$dir"
  say "undefined symbols of the system build"
  local files
  files=$(meson introspect "$dir" --targets | python3 -c '
import json, sys
for t in json.load(sys.stdin):
    if t["type"] in ("executable", "shared library", "shared module"):
        print("\n".join(t["filename"]))')
  # shellcheck disable=SC2086
  python3 scripts/cross/elfcheck.py symbols --readelf "$triplet-readelf" \
    --header source/qovaplayer.h --player "$standin/libqovaplayer.so" \
    --libdir "$sysroot/lib/$triplet" --libdir "$sysroot/usr/lib/$triplet" $files
}

started=$(date +%s)
for s in "${stages[@]}"; do
  case $s in
    sysroot) make_sysroot ;;
    build) main_build ;;
    test) test_suite ;;
    alignment) alignment ;;
    system) system_build ;;
    standin) make_standin ;;
    package)
      say "Debian packages for $target, lintian, and the installed host-model package under emulation"
      bash scripts/package.sh "$target"
      ;;
    *) fail "unknown stage $s (sysroot, build, test, alignment, system, standin or package)" ;;
  esac
done
say "done: ${stages[*]} for $target in $(($(date +%s) - started)) s"
