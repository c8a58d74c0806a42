# Sourced by the set-up scripts: the Debian packages the native build, its
# tests and the host side of every test need, and the function that installs
# what a machine lacks.  gstreamer1.0-x: timeoverlay for the sample of
# play.sh.  libsdl2-dev: the host model's live window and sound device;
# xvfb, x11-apps (xwd) and python3-xlib: the X server, the screenshots and
# the close button of the tests of that window.

host_packages=(
  meson ninja-build g++ pkg-config
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
  gstreamer1.0-plugins-good gstreamer1.0-x
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg
  clang libclang-rt-14-dev
  libsdl2-dev
  xvfb x11-apps python3-xlib
)

# Installs those of the packages named that are not installed yet.
install_missing () {  # package...
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "qovaes: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# What scripts/package.sh needs beyond the build: Debian's packaging tools
# and lintian.
package_packages=(dpkg-dev lintian)
