#!/usr/bin/env bash
# Runs inside xvfb-run and dbus-run-session for the real-window tests: starts a window manager
# (bare Xvfb has none, so no title bars and no minimum sizes), reports the display and the session
# bus (and the X authority file that xvfb-run made) in the file named by $1, and stays while the
# test process $2 lives and that file is there: a killed test leaves no screen behind, and a test
# that ends removes the file so that xvfb-run ends in its own way, taking its temporary folder along.
set -u
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$XAUTHORITY" >"$1.part" && mv "$1.part" "$1"
while kill -0 "$2" 2>/dev/null && [ -e "$1" ]; do sleep 0.5; done
kill "$wm"
