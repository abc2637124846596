#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) inside a private D-Bus session
# with an unlocked gnome-keyring, in a throw-away HOME, XDG_CONFIG_HOME and
# XDG_RUNTIME_DIR, so desktop tests never touch the user's own session.
#
#   with_desktop.sh [--tray] [--] command args...
#
# --tray also starts an XEmbed tray host (trayer) and waits until it has
# claimed the system-tray selection. The scratch folder is $QUILLANE_TEST_SCRATCH
# inside the command; DISPLAY, HOME and the XDG variables point into it.
set -euo pipefail
tray=0
while (($#)); do
  case "$1" in
    --tray) tray=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

scratch=$(mktemp -d)
cleanup() {
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/run" "$scratch/config" "$scratch/data" "$scratch/cache"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config" \
       XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" QUILLANE_TEST_SCRATCH="$scratch"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 XDG_SESSION_TYPE=x11
# llvmpipe through Chromium's GPU process buys nothing under Xvfb.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"

# Xvfb picks a free display number itself and writes it to the fd we give it,
# the number and the newline in two writes: a read that times out between
# them keeps the digits, and the next read only brings the newline.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
# A loaded machine (a full parallel test run) can keep it busy for seconds,
# so wait up to a minute, but stop at once if it exits.
display=""
for _ in $(seq 600); do
  part=""
  if read -r -t 0.1 part <&"$dfd"; then display+=$part; break; fi
  display+=$part
  kill -0 "$xvfb_pid" 2>/dev/null || break
done
if [[ -z "$display" ]]; then
  echo "with_desktop: Xvfb did not start ($(kill -0 "$xvfb_pid" 2>/dev/null && echo "still starting" || echo "exited"))" >&2
  cat "$scratch/xvfb.log" >&2
  ls -la /tmp/.X11-unix /tmp/.X*-lock /tmp/.tX*-lock >&2 2>/dev/null || true
  exit 1
fi
export DISPLAY=":$display"

# Not exec: the EXIT trap must still stop Xvfb, and the tray host must go
# too, or they keep the caller's output pipes (and ctest) waiting.
rc=0
dbus-run-session -- bash -c '
  printf "%s" "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  if [[ "$0" == 1 ]]; then
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    tray_pid=$!
    # The tray host owns _NET_SYSTEM_TRAY_S0 once it is ready.
    for _ in $(seq 200); do
      if xdotool search --class trayer >/dev/null 2>&1; then break; fi
      sleep 0.05
    done
  fi
  rc=0
  "$@" || rc=$?
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null
  exit "$rc"' "$tray" "$@" 2> >(grep -v "Failed to set fd limit" >&2) || rc=$?
exit "$rc"
