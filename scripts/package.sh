#!/usr/bin/env bash
# Debian packages of qovaes, made from this tree with Debian's own tools
# (meson install --destdir, dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb), then
# checked with lintian and tested installed.
#
#   bash scripts/package.sh mipsel|amd64 [build] [lint] [test]
#
# Packages (build-pkg/ARCH/*.deb; the metadata in packaging/):
#   gstreamer1.0-qovaes            mipsel only: the device's, built with
#                                  -Dplayer=system and -Dbins_rank=primary;
#                                  it depends on the device's player library
#                                  (libqovaplayer).  Linked here against the
#                                  stand-in of scripts/cross.sh, or against
#                                  the real library in QOVAES_PLAYER_LIBDIR.
#   gstreamer1.0-qovaes-hostmodel  the same plugins and qovaes-play on the
#                                  host player model, whose libqovaplayer.so
#                                  travels in /usr/lib/TRIPLET/qovaes/
#                                  (the plugin's and the tool's RUNPATH); the
#                                  bins at rank primary on mipsel (it stands
#                                  in for the device), none on amd64.
#
# Stages, by default all three:
#   build  configures (Debian's build flags, prefix /usr), builds, installs
#          into a staging tree and makes the packages
#   lint   lintian on each package: any error fails
#   test   the host-model package unpacked into a root of its own: on
#          mipsel a hard-link copy of the sysroot, run chrooted there under
#          qemu-mipsel-static, so that the guest finds the plugins in
#          /usr/lib/mipsel-linux-gnu/gstreamer-1.0 as on the device; on amd64
#          a private mount namespace with the package's /usr laid over the
#          system's (needs root).  No GST_PLUGIN_PATH: gst-inspect-1.0 must
#          find qovaes where GStreamer looks, and gst-play-1.0 plays a short
#          H.264 + AAC MP4 through the bins onto the model (its journal).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

say () { echo; echo "=== package: $* ($(date +%T))"; }
fail () { echo "=== package: FAILED: $*" >&2; exit 1; }

arch=${1:-}
case $arch in
  mipsel) triplet=mipsel-linux-gnu ;;
  amd64) triplet=x86_64-linux-gnu ;;
  *) fail "usage: bash scripts/package.sh mipsel|amd64 [build] [lint] [test]" ;;
esac
shift
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(build lint test)

out=$top/build-pkg/$arch
cross=$top/build-cross/$arch
sysroot=$cross/sysroot
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' packaging/changelog)

# shellcheck source=scripts/packages.sh
. scripts/packages.sh
install_missing "${host_packages[@]}" "${package_packages[@]}"

# The GStreamer elements that the bins and qovaes-play create by name, and
# so the plugin packages the packages depend on beyond what they link
# (fakesink and capsfilter are GStreamer's core, libgstreamer1.0-0).
created_elements=(playbin fakesink capsfilter capssetter h264parse mpegvideoparse
  mpeg4videoparse h263parse mpegaudioparse aacparse)

# The Debian package of each element, looked up on this machine (amd64's
# GStreamer packages have the same names as mipsel's).
element_packages () {
  local e file
  for e in "${created_elements[@]}"; do
    file=$(gst-inspect-1.0 "$e" 2>/dev/null | awk '$1 == "Filename" { print $2 }')
    [ -n "$file" ] || fail "no GStreamer element $e on this machine to find its package"
    dpkg -S "$(realpath "$file")" 2>/dev/null | cut -d: -f1 | head -n1 \
      || dpkg -S "/usr$file" | cut -d: -f1 | head -n1
  done | sort -u
}

# ---- build ----

# One package: configure, build, install into the staging tree, lay it out
# as Debian wants, compute Depends, make the .deb.
make_package () {  # package player rank
  local pkg=$1 player=$2 rank=$3
  # The staging tree lies where dpkg-shlibdeps looks for a package being
  # built (debian/PACKAGE under its working directory).
  local dir=$out/build-$pkg work=$out/work-$pkg
  local stage=$work/debian/$pkg
  # The private directory of the source package (qovaes), where Debian's
  # policy and lintian allow a RUNPATH to point.
  local private=/usr/lib/$triplet/qovaes
  say "$pkg ($arch): -Dplayer=$player -Dbins_rank=$rank"

  local flags=() link_args cxxflags
  export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  link_args=$(dpkg-buildflags --get LDFLAGS)
  if [ "$arch" = mipsel ]; then
    flags+=(--cross-file "$cross/cross.ini")
  fi
  if [ "$player" = system ]; then
    link_args="$link_args -L${QOVAES_PLAYER_LIBDIR:-$cross/standin}"
  else
    # The host model lies in the package's own directory.
    link_args="$link_args -Wl,-rpath,$private"
  fi
  rm -rf "$dir" "$work"
  meson setup "$dir" "${flags[@]}" --prefix=/usr --libdir="lib/$triplet" \
    --buildtype=plain -Db_ndebug=true -Dtests=disabled -Dbench=disabled \
    -Dplayer="$player" -Dbins_rank="$rank" \
    -Dcpp_args="$cxxflags" -Dcpp_link_args="$link_args" > "$out/setup-$pkg.log" \
    || { cat "$out/setup-$pkg.log"; fail "meson setup of $pkg"; }
  ninja -C "$dir"
  meson install -C "$dir" --destdir "$stage" --quiet
  # Stripped as dh_strip strips.
  local strip=strip elf
  [ "$arch" = amd64 ] || strip=$triplet-strip
  while IFS= read -r elf; do
    case $elf in
      *.so) "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$elf" ;;
      *) "$strip" --remove-section=.comment --remove-section=.note "$elf" ;;
    esac
  done < <(find "$stage" -type f \( -name '*.so' -o -path '*/usr/bin/*' \))

  # Plugin modules and the private library are not programs.
  chmod 0644 "$stage/usr/lib/$triplet/gstreamer-1.0/"*.so
  if [ "$player" = host ]; then
    mkdir -p "$stage$private"
    mv "$stage/usr/lib/$triplet/libqovaplayer.so" "$stage$private/"
    chmod 0644 "$stage$private/libqovaplayer.so"
  fi
  local doc=$stage/usr/share/doc/$pkg
  mkdir -p "$doc"
  gzip -9n < README.md > "$doc/README.md.gz"
  gzip -9n < packaging/changelog > "$doc/changelog.gz"
  cp packaging/copyright "$doc/copyright"
  chmod 0644 "$doc"/*

  # Depends: what the objects link, from the shlibs of the libraries'
  # packages (on mipsel those of the sysroot's packages, kept when it was
  # made), and the plugin packages of the elements created by name.
  local objects
  mkdir -p "$stage/DEBIAN"
  cp packaging/control "$work/debian/control"
  objects=$(cd "$work" && find "debian/$pkg" -type f \( -name '*.so' -o -path '*/usr/bin/*' \))
  local shlibdeps=(dpkg-shlibdeps "-T$work/debian/substvars" "-l$stage$private")
  if [ "$arch" = mipsel ]; then
    shlibdeps+=("-L$sysroot/.qovaes-shlibs" "-l$sysroot/lib/$triplet"
      "-l$sysroot/usr/lib/$triplet")
  fi
  if [ "$player" = system ]; then
    # The player library is the device's own, named in the control file:
    # dpkg-shlibdeps finds the file and, as its name has no version
    # (libqovaplayer.so), leaves it out with a warning.
    shlibdeps+=("-l${QOVAES_PLAYER_LIBDIR:-$cross/standin}")
  fi
  # shellcheck disable=SC2086
  (cd "$work" && "${shlibdeps[@]}" -e $objects) 2> "$work/shlibdeps.log" \
    || { cat "$work/shlibdeps.log"; fail "dpkg-shlibdeps on $pkg"; }
  cat "$work/shlibdeps.log"
  local gst_depends
  gst_depends=$(element_packages | grep -v '^libgstreamer1.0-0$' \
    | sed 's/$/ (>= 1.20)/' | paste -sd, - | sed 's/,/, /g')
  echo "gst:Depends=$gst_depends" >> "$work/debian/substvars"
  echo "misc:Depends=" >> "$work/debian/substvars"
  if [ "$player" = system ] && grep -q 'libqovaplayer' "$work/debian/substvars"; then
    fail "dpkg-shlibdeps found a package for the player library"
  fi

  (cd "$work" && dpkg-gencontrol -c"$top/packaging/control" \
    -l"$top/packaging/changelog" -T"$work/debian/substvars" -f"$work/files" \
    -p"$pkg" -P"$stage")
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$stage" \
    "$out/${pkg}_${version}_$arch.deb"
  dpkg-deb -f "$out/${pkg}_${version}_$arch.deb" Package Version Architecture Depends
}

build () {
  mkdir -p "$out"
  rm -f "$out"/*.deb
  if [ "$arch" = mipsel ]; then
    # The sysroot, the cross file and the stand-in player library.
    bash scripts/cross.sh mipsel standin
    make_package gstreamer1.0-qovaes system primary
    make_package gstreamer1.0-qovaes-hostmodel host primary
  else
    make_package gstreamer1.0-qovaes-hostmodel host none
  fi
}

# ---- lint ----

lint () {
  local deb status=0 log
  for deb in "$out"/*.deb; do
    say "lintian $(basename "$deb")"
    log=$out/lintian-$(basename "$deb" .deb).txt
    lintian --display-info "$deb" > "$log" 2>&1 || true
    cat "$log"
    awk '{ print $1 }' "$log" | sort | uniq -c | sed 's/^/  tags: /'
    if grep -q '^E: ' "$log"; then
      echo "lintian errors in $(basename "$deb")" >&2
      status=1
    fi
  done
  [ "$status" = 0 ] || fail "lintian errors"
}

# ---- test ----

# A short H.264 + AAC MP4 (2 s), and VP8 (which the player does not take)
# with AAC in Matroska, made on the host.
make_media () {  # dir
  [ -s "$1/clip.mp4" ] || ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=440:duration=2:sample_rate=44100" \
    -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 \
    -f mp4 "$1/clip.mp4"
  [ -s "$1/vp8aac.mkv" ] || ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=440:duration=2:sample_rate=44100" \
    -c:v libvpx -b:v 300k -c:a aac -ac 2 -f matroska "$1/vp8aac.mkv"
}

# Runs one program of the installed root: on mipsel under qemu-mipsel-static
# chrooted into the root, natively inside the mount namespace set up by
# test_amd64.  (qemu's -L prefix is not enough: qemu 7.2 does not apply it
# to statx, so GStreamer would list its plugin directory through the prefix
# and then find none of the files in it.)  Only GStreamer's registry file is
# set, and no fork of the scanner under emulation (the kernel cannot start
# the root's mipsel gst-plugin-scanner for a guest).
installed_run () {  # program arg...
  local program=$1
  shift
  if [ "$arch" = mipsel ]; then
    env -u GST_PLUGIN_PATH -u GST_PLUGIN_PATH_1_0 -u GST_PLUGIN_SYSTEM_PATH \
      -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_PLUGIN_FEATURE_RANK \
      GST_REGISTRY_FORK=no GST_REGISTRY_1_0="$guest_tmp/registry.bin" \
      /usr/sbin/chroot "$root" /usr/bin/qemu-mipsel-static "$program" "$@"
  else
    env -u GST_PLUGIN_PATH -u GST_PLUGIN_PATH_1_0 -u GST_PLUGIN_SYSTEM_PATH \
      -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_PLUGIN_FEATURE_RANK \
      GST_REGISTRY_1_0="$tmp/registry.bin" "$program" "$@"
  fi
}

# The model's journal of one playback shows video and audio payloads.
expect_played () {  # what journal
  local video audio
  video=$(grep -c 'PushPayload(kind=1,' "$2" || true)
  audio=$(grep -c 'PushPayload(kind=0,' "$2" || true)
  echo "$1: $video video and $audio audio payloads reached the player"
  [ "$video" -gt 0 ] && [ "$audio" -gt 0 ] || fail "$1 did not play through the player"
}

# The checks on the installed package.  $tmp is where the runs leave their
# files, as this script sees it; $guest_tmp the same directory as the
# program sees it (inside the chroot on mipsel), with clip.mp4 in it.
installed_checks () {
  local inspect clip=$guest_tmp/clip.mp4 rank
  say "gst-inspect-1.0 qovaes, installed, no GST_PLUGIN_PATH"
  inspect=$(installed_run /usr/bin/gst-inspect-1.0 qovaes 2>&1) || {
    echo "$inspect"
    fail "gst-inspect-1.0 qovaes"
  }
  echo "$inspect" | grep -E '^  (Filename|qvds|qads)'
  echo "$inspect" | grep -qE "Filename +(/usr)?/lib/$triplet/gstreamer-1.0/libgstqovaes.so" \
    || fail "qovaes not found in /usr/lib/$triplet/gstreamer-1.0"
  echo "$inspect" | grep -qE '^  qvds:' && echo "$inspect" | grep -qE '^  qads:' \
    || fail "gst-inspect-1.0 qovaes lists no qvds or qads"
  rank=$(installed_run /usr/bin/gst-inspect-1.0 qovaesvideosink 2>&1 \
    | awk '$1 == "Rank" { print $2 }')
  echo "qovaesvideosink rank: $rank"

  say "gst-play-1.0 with the bins named"
  QOVASIM_JOURNAL=$guest_tmp/named.journal QOVASIM_DECODE=0 installed_run \
    /usr/bin/gst-play-1.0 --no-interactive --videosink=qovaesvideosink \
    --audiosink=qovaesaudiosink "$clip" > "$tmp/named.log" 2>&1 \
    || { cat "$tmp/named.log"; fail "gst-play-1.0 with the bins"; }
  expect_played "gst-play-1.0 --videosink=qovaesvideosink --audiosink=qovaesaudiosink" \
    "$tmp/named.journal"

  say "playbin3 with the bins, its decoder caps widened (tools/play_playbin3.cpp)"
  QOVASIM_JOURNAL=$guest_tmp/pb3.journal QOVASIM_DECODE=0 installed_run \
    "$guest_tmp/playbin3_check" "file://$clip" named widen > "$tmp/pb3.log" 2>&1 \
    || { cat "$tmp/pb3.log"; fail "playbin3 with the bins named, caps widened"; }
  expect_played "playbin3, the bins named, qovaes_widen_decoder_caps" "$tmp/pb3.journal"
  # Without it, decodebin3 decodes both streams and the bins leave them out.
  QOVASIM_JOURNAL=$guest_tmp/pb3-plain.journal QOVASIM_DECODE=0 installed_run \
    "$guest_tmp/playbin3_check" "file://$clip" named plain > "$tmp/pb3-plain.log" 2>&1 \
    || { cat "$tmp/pb3-plain.log"; fail "playbin3 with the bins named"; }
  local plain
  plain=$(cat "$tmp/pb3-plain.journal" 2>/dev/null | grep -c 'PushPayload' || true)
  echo "playbin3, the bins named, caps as playbin3 makes them: $plain payloads reached the player"
  [ "$plain" -eq 0 ] || fail "playbin3 without widened caps reached the player"

  if [ "$rank" = primary ]; then
    QOVASIM_JOURNAL=$guest_tmp/pb3-default.journal QOVASIM_DECODE=0 installed_run \
      "$guest_tmp/playbin3_check" "file://$clip" default widen > "$tmp/pb3-default.log" 2>&1 \
      || { cat "$tmp/pb3-default.log"; fail "playbin3 with no sink named, caps widened"; }
    expect_played "playbin3, no sink named, qovaes_widen_decoder_caps" "$tmp/pb3-default.journal"

    say "the device's default sinks: gst-play-1.0 FILE and playbin with no sink named"
    QOVASIM_JOURNAL=$guest_tmp/default.journal QOVASIM_DECODE=0 installed_run \
      /usr/bin/gst-play-1.0 --no-interactive "$clip" > "$tmp/default.log" 2>&1 \
      || { cat "$tmp/default.log"; fail "gst-play-1.0 FILE"; }
    expect_played "gst-play-1.0 FILE" "$tmp/default.journal"
    QOVASIM_JOURNAL=$guest_tmp/playbin.journal QOVASIM_DECODE=0 installed_run \
      /usr/bin/gst-launch-1.0 -q playbin "uri=file://$clip" > "$tmp/playbin.log" 2>&1 \
      || { cat "$tmp/playbin.log"; fail "gst-launch-1.0 playbin uri=..."; }
    expect_played "gst-launch-1.0 playbin uri=..." "$tmp/playbin.journal"

    # VP8: playbin decodes it in software (no sink takes VP8), autovideosink
    # picks the video bin, which leaves the raw pictures out with a warning;
    # the sound plays through the player.
    say "a stream the player does not take: VP8 + AAC, gst-play-1.0 FILE"
    QOVASIM_JOURNAL=$guest_tmp/vp8.journal QOVASIM_DECODE=0 installed_run \
      /usr/bin/gst-play-1.0 --no-interactive "$guest_tmp/vp8aac.mkv" > "$tmp/vp8.log" 2>&1 \
      || { cat "$tmp/vp8.log"; fail "gst-play-1.0 on VP8 + AAC"; }
    local video audio
    video=$(grep -c 'PushPayload(kind=1,' "$tmp/vp8.journal" || true)
    audio=$(grep -c 'PushPayload(kind=0,' "$tmp/vp8.journal" || true)
    grep -m1 'The player takes no such stream' "$tmp/vp8.log" | cut -c1-110
    echo "VP8 + AAC: $video video and $audio audio payloads reached the player"
    grep -q 'WARNING The player takes no such stream; qovaesvideosink' "$tmp/vp8.log" \
      && [ "$video" -eq 0 ] && [ "$audio" -gt 0 ] \
      || fail "VP8 + AAC: not the video left out with a warning and the sound played"
  fi
}

# The application side of playbin3 (packaging/playbin3_check.cpp with
# tools/play_playbin3.cpp), built for ARCH into $1.
build_playbin3_check () {  # dir
  local cxx=g++ pc=(pkg-config)
  if [ "$arch" = mipsel ]; then
    cxx="$triplet-g++ --sysroot=$sysroot"
    pc=(env PKG_CONFIG_SYSROOT_DIR="$sysroot"
      PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig"
      pkg-config)
  fi
  # shellcheck disable=SC2046,SC2086
  $cxx -std=c++17 -O2 -Wall -Wextra -Werror -Itools -o "$1/playbin3_check" \
    packaging/playbin3_check.cpp tools/play_playbin3.cpp \
    $("${pc[@]}" --cflags --libs gstreamer-1.0)
}

test_mipsel () {
  local deb=$out/gstreamer1.0-qovaes-hostmodel_${version}_$arch.deb
  [ -f "$deb" ] || fail "no $deb (run the build stage)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "the installed test needs root (chroot into the unpacked root): skipped"
    return 0
  fi
  [ -f "$sysroot/.qovaes-packages" ] || fail "no sysroot in $sysroot"
  root=$out/root
  say "the host-model package unpacked into a hard-link copy of the sysroot ($root)"
  rm -rf "$root"
  cp -al "$sysroot" "$root"
  # dpkg-deb writes each file anew: the sysroot's own files stay as they are.
  dpkg-deb -x "$deb" "$root"
  cp /usr/bin/qemu-mipsel-static "$root/usr/bin/"
  # What the tests write, inside the root: new files only, so that the
  # sysroot's files, which the copy shares, stay as they are.
  mkdir -p "$root/tmp/qovaes-test"
  cp "$media/clip.mp4" "$media/vp8aac.mkv" "$root/tmp/qovaes-test/"
  build_playbin3_check "$root/tmp/qovaes-test"
  tmp=$root/tmp/qovaes-test guest_tmp=/tmp/qovaes-test installed_checks
}

test_amd64 () {
  local deb=$out/gstreamer1.0-qovaes-hostmodel_${version}_$arch.deb
  [ -f "$deb" ] || fail "no $deb (run the build stage)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "the installed test needs root (a mount namespace with the package over /usr): skipped"
    return 0
  fi
  root=$out/root
  say "the host-model package laid over /usr in a mount namespace of its own"
  rm -rf "$root"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  # Inside: /usr is a read-only overlay of the package's /usr on the
  # system's, then this script's test stage runs there.
  unshare --mount --propagation private bash -c '
    set -e
    mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr
    exec bash "$2" amd64 test-inside' _ "$root" "$top/scripts/package.sh"
}

test_stage () {
  media=$out/media
  mkdir -p "$media"
  make_media "$media"
  if [ "$arch" = mipsel ]; then test_mipsel; else test_amd64; fi
}

started=$(date +%s)
for s in "${stages[@]}"; do
  case $s in
    build) build ;;
    lint) lint ;;
    test) test_stage ;;
    test-inside)
      # The amd64 checks, inside the namespace test_amd64 makes.
      tmp=$(mktemp -d)
      trap 'rm -rf "$tmp"' EXIT
      cp "$out/media/clip.mp4" "$out/media/vp8aac.mkv" "$tmp/"
      build_playbin3_check "$tmp"
      guest_tmp=$tmp installed_checks
      ;;
    *) fail "unknown stage $s (build, lint or test)" ;;
  esac
done
say "done: ${stages[*]} for $arch in $(($(date +%s) - started)) s"
