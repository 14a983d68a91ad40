#!/usr/bin/env bash
# setup-deps.sh [run|test]
# Installs the Debian packages that the shell needs. "run": what building and
# running the product needs (tools/run.sh). "test", the default: that, and
# everything that the tests, benchmarks and checks need besides (tools/test.sh).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

mode=${1:-test}

# Building and running the product. One package per line.
run_packages=(
  # toolchain
  build-essential
  g++
  cmake
  ninja-build
  pkg-config
  # libraries of the shell
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libicu-dev
  nlohmann-json3-dev
  libasio-dev
  libcurl4-openssl-dev
  libsecret-1-dev
  libbrotli-dev
  libexpected-dev
  libglib2.0-dev
  libgdk-pixbuf-2.0-dev
  # at run time: the platform's certificates, the speech tool with a voice
  # (without recommends speech-dispatcher comes with none), a colour emoji font
  # (without one the offline page's sign is an empty box)
  ca-certificates
  speech-dispatcher
  speech-dispatcher-espeak-ng
  fonts-noto-color-emoji
  # the update installer of a .deb (or any kind but .AppImage) goes to xdg-open
  xdg-utils
)

# Testing, on top of the above. One package per line.
test_packages=(
  # toolchain and checks
  git
  clang
  clang-format
  clang-tidy
  # fuzzing: libFuzzer and the sanitizer runtimes of clang 14, the symbolizer for reports
  libclang-rt-14-dev
  llvm-14
  # unit tests and benchmarks
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  libcpp-httplib-dev
  libssl-dev
  openssl
  nodejs
  # end-to-end tests: a display, a window manager, screenshots, input, locales
  xvfb
  xauth
  openbox
  x11-utils
  imagemagick
  libx11-dev
  libxtst-dev
  locales
  # a Secret Service on a private session bus
  dbus
  dbus-x11
  gnome-keyring
  libsecret-tools
  # the install tests: the Debian package's dependencies from the linked
  # libraries (dpkg-shlibdeps; CPack finds those libraries with file), and the
  # desktop entry's check
  dpkg-dev
  file
  desktop-file-utils
  # the sandbox's namespaces and process handling
  iproute2
  util-linux
  procps
  psmisc
)

case "$mode" in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
  echo "usage: $0 [run|test]" >&2
  exit 64
  ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node may come from elsewhere than Debian on some machines; the URL differential
# needs Node 20 or later (Debian 12's own is 18) and says so when it finds less.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]+"${missing[@]}"}"; do [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: every package for \"$mode\" is installed"
fi
