#!/usr/bin/env bash
# The real-desktop check (check.py) as an unprivileged user: sway refuses to
# run as root. Usage: run.sh VOXLET FAKE_CLOUD
# A private HOME and runtime directory in a fresh temporary folder, its own
# D-Bus session, a bounded run; every process it started is gone when it
# returns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
voxlet=$(realpath "$1")
fake_cloud=$(realpath "$2")
user=nobody
uid=$(id -u "$user")
gid=$(id -g "$user")

work=$(mktemp -d /tmp/voxlet-desktop.XXXXXX)
cleanup() {
  # The check's own session: its process group, by id.
  if [ -n "${pid:-}" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/run" "$work/bin"
chmod 0700 "$work/run"
install -m 0755 "$here/hyprctl" "$work/bin/hyprctl"
chmod 0755 "$work"
chown -R "$uid:$gid" "$work"

# Every program the check needs must be readable by that user.
for f in "$voxlet" "$fake_cloud" "$here/check.py" "$here/clip.py" "$here/pad.py" "$here/../../ui/on.wav"; do
  if ! setpriv --reuid="$uid" --regid="$gid" --clear-groups test -r "$f"; then
    echo "$f is not readable by $user" >&2
    exit 1
  fi
done

# The desktop's audio graph runs on timers; at a higher priority than the
# other suites that run beside it, it keeps its deadlines on a busy machine.
nice -n -10 setsid setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 ${VOXLET_TEST_TIMINGS:+VOXLET_TEST_TIMINGS=$VOXLET_TEST_TIMINGS} \
  ${VOXLET_DESKTOP_ONLY:+VOXLET_DESKTOP_ONLY=$VOXLET_DESKTOP_ONLY} \
  ${VOXLET_DESKTOP_DUMP:+VOXLET_DESKTOP_DUMP=$VOXLET_DESKTOP_DUMP} \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  timeout -k 5 300 dbus-run-session -- python3 "$here/check.py" "$voxlet" "$fake_cloud" "$work" &
pid=$!
status=0
wait "$pid" || status=$?
exit "$status"
