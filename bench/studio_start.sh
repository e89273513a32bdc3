# Starts a headless Studio for the load scripts, sourced by them:
# `start_studio VOXLET WORK` runs `VOXLET studio` with a private HOME in WORK
# and no keyring, and sets studio_pid, origin (http://127.0.0.1:PORT) and
# token from the address it prints; it exits the script when none comes.
start_studio() {
  local voxlet=$1 work=$2
  mkdir -p "$work/home" "$work/bin"
  # No keyring here: a secret-tool that finds nothing.
  printf '#!/bin/sh\nexit 1\n' > "$work/bin/secret-tool"
  chmod +x "$work/bin/secret-tool"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PATH="$work/bin:$PATH" MOSSVALE_HEADLESS=1 \
    "$voxlet" studio > "$work/address" &
  studio_pid=$!
  for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
  local address
  address=$(head -n1 "$work/address")
  origin=${address%%/#*}
  token=${address##*#}
  [ -n "$token" ] || { echo "the Studio printed no address" >&2; exit 1; }
}
