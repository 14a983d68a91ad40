#!/usr/bin/env bash
# with-keyring.sh CMD ARGS...
# Runs CMD on a private D-Bus session with an unlocked gnome-keyring (Secret
# Service) whose keyring lives in a private temporary HOME, so the real user's
# keyring is never touched. Exits with CMD's status.
set -euo pipefail
if [ "$#" -lt 1 ]; then
  echo "usage: $0 CMD ARGS..." >&2
  exit 64
fi

if [ -z "${PELTO_KEYRING_SESSION:-}" ]; then
  exec dbus-run-session -- env PELTO_KEYRING_SESSION=1 bash "$0" "$@"
fi
unset PELTO_KEYRING_SESSION

root=$(mktemp -d "${TMPDIR:-/tmp}/pelto-keyring.XXXXXX")
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

export HOME="$root/home"
export XDG_DATA_HOME="$root/data"
export XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$root" "$HOME" "$XDG_RUNTIME_DIR"

# --unlock reads the password from standard input and creates the "login" keyring
# with it when there is none; that keyring becomes the default collection.
output=$(printf 'pelto-test-keyring' | gnome-keyring-daemon --unlock --components=secrets)
while IFS= read -r line; do
  case "$line" in
    GNOME_KEYRING_CONTROL=*) export "${line?}" ;;
    GNOME_KEYRING_PID=*) keyring_pid=${line#GNOME_KEYRING_PID=} ;;
    SSH_AUTH_SOCK=*) ;;
  esac
done <<<"$output"

# The daemon takes its bus name a moment later. Ask the bus itself, since a call to
# the name would start a second daemon through D-Bus activation.
ready=""
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with-keyring: the Secret Service did not come up" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
