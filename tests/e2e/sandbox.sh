#!/usr/bin/env bash
# sandbox.sh CMD ARGS...
# Runs CMD as an end-to-end test would see the world: in a private mount and
# network namespace with only loopback, the test hosts mapped to 127.0.0.1, a
# throw-away test CA trusted next to the system's, and a private X display (Xvfb)
# with openbox and a private D-Bus session. HOME and the XDG folders are private
# too. The machine's real /etc files are only covered by bind mounts inside the
# namespace and are checked unchanged afterwards. Exits with CMD's status.
#
# CMD sees: DISPLAY, PELTO_E2E_CERT_DIR (ca.pem, server.pem, server.key),
# PELTO_E2E_ROOT (a private scratch folder), PELTO_E2E_SANITIZER_DIR (where the
# sanitizers of a sanitizer build write their reports). Extra host names:
# PELTO_E2E_EXTRA_HOSTS="a.test b.test".
#
# A sanitizer report of any process of the run fails it, whatever became of that
# process's exit status and output: AddressSanitizer's and LeakSanitizer's
# reports go to files of their own (log_path), and one that CMD did not take away
# is shown and fails. (GCC's UndefinedBehaviorSanitizer writes to the process's
# output whatever log_path says; the harness looks there.)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
hosts_file=/etc/hosts
ca_bundle=/etc/ssl/certs/ca-certificates.crt  # what GnuTLS/glib-networking read here
resolv=/etc/resolv.conf
test_hosts=(app.pelto.test www.pelto.test pelto.test deep.sub.pelto.test sub.app.pelto.test foreign.test
  other.pelto.test evil.test ${PELTO_E2E_EXTRA_HOSTS:-})

if [ "$#" -lt 1 ]; then
  echo "usage: $0 CMD ARGS..." >&2
  exit 64
fi

case "${PELTO_SANDBOX_STAGE:-outer}" in
outer)
  if [ "$(id -u)" -ne 0 ]; then
    # The mount and network namespaces need root; a developer's account gets
    # there through sudo, as the package setup does.
    if command -v sudo >/dev/null 2>&1; then
      exec sudo --preserve-env=PATH,PELTO_E2E_VERBOSE,PELTO_SHELL_TRACE_LOADS,ASAN_OPTIONS,UBSAN_OPTIONS,LSAN_OPTIONS,G_SLICE,G_DEBUG \
        bash "$0" "$@"
    fi
    # A plain failure: a test that cannot run here must never count as skipped.
    echo "sandbox: needs root (unshare of the mount and network namespaces)" >&2
    exit 1
  fi
  before=$(sha256sum "$hosts_file" "$ca_bundle" "$resolv")
  set +e
  PELTO_SANDBOX_STAGE=namespace unshare --mount --propagation private --net -- bash "$0" "$@"
  rc=$?
  set -e
  after=$(sha256sum "$hosts_file" "$ca_bundle" "$resolv")
  if [ "$before" != "$after" ]; then
    echo "sandbox: the machine's /etc files changed during the run" >&2
    exit 70
  fi
  exit "$rc"
  ;;

namespace)
  root=$(mktemp -d "${TMPDIR:-/tmp}/pelto-e2e.XXXXXX")
  xvfb_pid=""
  cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$root"
  }
  trap cleanup EXIT

  ip link set lo up
  # With 127.0.0.1 alone, getaddrinfo's AI_ADDRCONFIG finds no configured IPv4
  # address and answers nothing for names in the hosts file.
  ip addr add 192.0.2.1/32 dev lo

  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost"
    for h in "${test_hosts[@]}"; do echo "127.0.0.1 $h"; done
  } >"$root/hosts"
  mount --bind "$root/hosts" "$hosts_file"
  # No name server is reachable here; one on loopback that refuses makes a
  # lookup of an unknown name fail at once instead of after a timeout.
  echo "nameserver 127.0.0.1" >"$root/resolv.conf"
  mount --bind "$root/resolv.conf" "$resolv"

  bash "$here/../support/make-test-certs.sh" "$root/certs" "${test_hosts[@]}"
  cat "$ca_bundle" "$root/certs/ca.pem" >"$root/ca-bundle.crt"
  mount --bind "$root/ca-bundle.crt" "$ca_bundle"

  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
  export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  # No dconf: settings stay in memory, the proxy settings among them.
  export GSETTINGS_BACKEND=memory
  export GIO_USE_PROXY_RESOLVER=dummy
  export NO_AT_BRIDGE=1
  export PELTO_E2E_CERT_DIR="$root/certs" PELTO_E2E_ROOT="$root"

  # The sanitizers' common flags are read from each of these; the last log_path
  # wins over one given before.
  mkdir -p "$root/sanitizer"
  export PELTO_E2E_SANITIZER_DIR="$root/sanitizer"
  for options in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    export "$options=${!options:+${!options}:}log_path=$root/sanitizer/report:log_exe_name=1"
  done

  # Xvfb compiles its keymap into /var/lib/xkb under a name that parallel
  # servers share before their display numbers are fixed; a private folder there
  # keeps them apart.
  mkdir -p "$root/xkb"
  mount --bind "$root/xkb" /var/lib/xkb

  # -displayfd picks a free display number, so parallel sandboxes never clash on
  # the lock files in the shared /tmp.
  mkfifo "$root/displayfd"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$root/displayfd" \
    >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display=""
  read -r -t 20 display <"$root/displayfd" || true
  if [ -z "$display" ]; then
    echo "sandbox: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2 || true
    exit 71
  fi
  export DISPLAY=":$display"

  set +e
  PELTO_SANDBOX_STAGE=session dbus-run-session -- bash "$0" "$@"
  rc=$?
  set -e
  shopt -s nullglob
  reports=("$root"/sanitizer/*)
  if [ "${#reports[@]}" -gt 0 ]; then
    for report in "${reports[@]}"; do
      echo "sandbox: sanitizer report ${report##*/}:" >&2
      cat "$report" >&2
    done
    if [ "$rc" -eq 0 ]; then rc=1; fi
  fi
  exit "$rc"
  ;;

session)
  unset PELTO_SANDBOX_STAGE
  openbox --sm-disable >"$PELTO_E2E_ROOT/openbox.log" 2>&1 &
  wm_pid=$!
  trap 'kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true' EXIT
  # A window mapped before the window manager runs would not be managed
  # (maximised, framed), so wait for it to announce itself.
  for _ in $(seq 1 200); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then break; fi
    sleep 0.05
  done
  set +e
  "$@"
  rc=$?
  set -e
  exit "$rc"
  ;;
esac
