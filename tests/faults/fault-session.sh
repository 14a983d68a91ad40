#!/usr/bin/env bash
# fault-session.sh CMD ARGS...
# Runs CMD where it may break the machine's services and file systems without
# touching the machine: as root in a mount namespace of its own (the small file
# systems that CMD mounts, fills and remounts read-only are seen by nobody else
# and vanish with it), with a private HOME and XDG folders, on a private D-Bus
# session bus that starts no service by itself, so that the credential store is
# there only while CMD runs a daemon of its own. Exits with CMD's status.
#
# CMD sees: PELTO_FAULTS_ROOT (a private scratch folder) and
# PELTO_FAULTS_OUTER_MNTNS (the mount namespace that CMD must not be in).
#
# The unit tests' cases that need root run here too (PELTO_AS_ROOT_WRAPPER).
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 CMD ARGS..." >&2
  exit 64
fi

case "${PELTO_FAULTS_STAGE:-outer}" in
outer)
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      exec sudo --preserve-env=PATH,ASAN_OPTIONS,UBSAN_OPTIONS,LSAN_OPTIONS,G_SLICE,G_DEBUG bash "$0" "$@"
    fi
    # A plain failure: a test that cannot run here must never count as skipped.
    echo "fault-session: needs root (a mount namespace of its own, tmpfs mounts)" >&2
    exit 1
  fi
  outer_ns=$(readlink /proc/self/ns/mnt)
  PELTO_FAULTS_STAGE=namespace PELTO_FAULTS_OUTER_MNTNS="$outer_ns" \
    exec unshare --mount --propagation private -- bash "$0" "$@"
  ;;

namespace)
  unset PELTO_FAULTS_STAGE
  if [ "$(readlink /proc/self/ns/mnt)" = "$PELTO_FAULTS_OUTER_MNTNS" ]; then
    echo "fault-session: no mount namespace of its own" >&2
    exit 1
  fi
  root=$(mktemp -d "${TMPDIR:-/tmp}/pelto-faults.XXXXXX")
  cleanup() {
    # What a test left mounted goes first, the deepest first, so that nothing
    # read-only or full stands in the way of the removal.
    awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r |
      while read -r m; do umount -l "$m" 2>/dev/null || true; done
    rm -rf "$root"
  }
  trap cleanup EXIT

  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
  export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$root" "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  export GSETTINGS_BACKEND=memory PELTO_FAULTS_ROOT="$root"

  # The standard session bus without its service folders: a name that nobody
  # owns stays unowned instead of starting a daemon through D-Bus activation.
  cat >"$root/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  set +e
  dbus-run-session --config-file="$root/bus.conf" -- "$@"
  rc=$?
  set -e
  exit "$rc"
  ;;
esac
