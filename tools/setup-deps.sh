#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ clang cmake ninja-build pkg-config git
  clang-format clang-tidy
  # fuzzing: libFuzzer and the sanitizer runtimes of clang 14, the symbolizer for reports
  libclang-rt-14-dev llvm-14
  # libraries of the shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libicu-dev nlohmann-json3-dev libasio-dev
  libcurl4-openssl-dev libsecret-1-dev libbrotli-dev libexpected-dev
  libglib2.0-dev libgdk-pixbuf-2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
  xvfb xauth openbox x11-utils imagemagick libx11-dev libxtst-dev locales
  dbus dbus-x11 gnome-keyring libsecret-tools
  iproute2 util-linux procps psmisc ca-certificates
  speech-dispatcher
  nodejs
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node may come from elsewhere than Debian on some machines; any node >= 18 will do.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi
