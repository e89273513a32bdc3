#!/usr/bin/env bash
# The packages, built as tools/package builds them: the Debian package
# (lintian finds no error; its fields, its files, its unit and bindings; its
# executable, unpacked, finds the packaged overlay pages) and the Arch Linux
# package (built by makepkg from a source archive of the tree; its fields
# and files); the run command's install for one user.
#   bash tests/packaging/packages_test.sh deb|arch|user BUILD_DIR
set -uo pipefail
kind=$1 build=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
version=$(head -n1 "$src/VERSION")
tmp=$(mktemp -d)
chmod 0755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
source "$(dirname "$0")/checks.sh"

# The files every package holds, with the zsh directory of its system.
files() {
  printf '%s\n' usr/bin/voxlet \
    usr/lib/systemd/user/voxlet.service \
    usr/share/bash-completion/completions/voxlet \
    usr/share/doc/voxlet/README.md \
    usr/share/doc/voxlet/examples/hyprland.conf \
    usr/share/fish/vendor_completions.d/voxlet.fish \
    usr/share/man/man1/voxlet.1.gz \
    usr/share/voxlet/ui/Settings.qml usr/share/voxlet/ui/Shared.js usr/share/voxlet/ui/off.wav \
    usr/share/voxlet/ui/on.wav \
    usr/share/voxlet/ui/shell.qml \
    "usr/share/zsh/$1/_voxlet" "${@:2}"
}

# The unit and the bindings of an unpacked package name the executable by
# its installed path, and the unit's documentation is in the package.
installed_paths() {
  local root=$1
  local unit="$root/usr/lib/systemd/user/voxlet.service"
  expect "unit: ExecStart" "$(grep '^ExecStart=' "$unit")" "ExecStart=/usr/bin/voxlet serve"
  expect "unit: WantedBy" "$(grep '^WantedBy=' "$unit")" "WantedBy=graphical-session.target"
  local docs
  docs=$(sed -n 's/^Documentation=//p' "$unit")
  expect "unit: documentation" "$docs" "man:voxlet(1) file:///usr/share/doc/voxlet/README.md"
  [ -f "$root/usr/share/doc/voxlet/README.md" ] && [ -f "$root/usr/share/man/man1/voxlet.1.gz" ]
  expect "unit: its documentation is packaged" "$?" "0"
  expect "unit: nothing left to fill in" "$(grep -c '@' "$unit")" "0"
  local binds="$root/usr/share/doc/voxlet/examples/hyprland.conf"
  expect "bindings: the executable" "$(grep '^\$voxlet' "$binds")" "\$voxlet = /usr/bin/voxlet"
  expect "bindings: every exec through it" "$(grep 'exec,' "$binds" | grep -vc 'exec, \$voxlet ')" "0"
}

deb() {
  local deb
  deb=$(VOXLET_EXECUTABLE="$build/voxlet" bash "$src/tools/package" deb "$tmp/out")
  expect "deb: built" "$?" "0"
  expect "deb: file name" "$(basename "$deb")" "voxlet_${version}_$(dpkg --print-architecture).deb"

  local report
  report=$(lintian --no-cfg "$deb" 2>&1)
  echo "lintian: ${report:-no findings}"
  expect "lintian: no error" "$(grep -c '^E:' <<<"$report")" "0"

  expect "deb: version" "$(dpkg-deb -f "$deb" Version)" "$version"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in libc6 libcurl4 pipewire-bin wtype wl-clipboard libnotify-bin libsecret-tools; do
    has "deb: depends on $dep" "$depends" "$dep"
  done
  # The Studio serves with its own HTTP code: the HTTP library is only the
  # tests'.
  if grep -q httplib <<<"$depends"; then expect "deb: no HTTP library" "$depends" "no libcpp-httplib"; fi
  has "deb: recommends flac" "$(dpkg-deb -f "$deb" Recommends)" "flac"
  has "deb: suggests ffmpeg" "$(dpkg-deb -f "$deb" Suggests)" "ffmpeg"

  local list
  list=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort)
  expect "deb: files" "$list" "$(files vendor-completions usr/share/doc/voxlet/changelog.gz usr/share/doc/voxlet/copyright | sort)"
  expect "deb: owned by root" "$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)" "root/root"

  dpkg-deb -x "$deb" "$tmp/root"
  installed_paths "$tmp/root"
  expect "deb: the executable's version" "$("$tmp/root/usr/bin/voxlet" --version)" "voxlet $version"

  # Without pages of the user's own, the packaged ones are used; the user's
  # own copy wins when it is there.
  mkdir -p "$tmp/home" "$tmp/run" "$tmp/bin"
  chmod 0700 "$tmp/run"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/quickshell.args"\n' "$tmp" > "$tmp/bin/quickshell"
  chmod +x "$tmp/bin/quickshell"
  settings() {
    rm -f "$tmp/quickshell.args"
    env -i PATH="$tmp/bin:/usr/bin:/bin" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" "$tmp/root/usr/bin/voxlet" settings
    sed -n 2p "$tmp/quickshell.args" | xargs realpath
  }
  expect "deb: the packaged settings page" "$(settings)" "$tmp/root/usr/share/voxlet/ui/Settings.qml"
  mkdir -p "$tmp/home/.local/share/voxlet/ui"
  touch "$tmp/home/.local/share/voxlet/ui/Settings.qml"
  expect "deb: the user's own settings page" "$(settings)" "$tmp/home/.local/share/voxlet/ui/Settings.qml"
}

arch() {
  local pkg
  pkg=$(bash "$src/tools/package" arch "$tmp/out")
  expect "arch: built by makepkg" "$?" "0"
  expect "arch: file name" "$(basename "$pkg")" "voxlet-${version}-1-$(uname -m).pkg.tar.gz"
  # As pacman reads the package.
  local info
  info=$(pacman -Qpi "$pkg")
  expect "arch: version" "$(sed -n 's/^Version *: //p' <<<"$info")" "${version}-1"
  local depends
  depends=$(sed -n 's/^Depends On *: //p' <<<"$info" | tr -s ' ' '\n' | sort)
  for dep in glibc curl openssl pipewire wtype wl-clipboard libnotify libsecret; do
    grep -qx "$dep" <<<"$depends" && passed=$((passed + 1)) || expect "arch: depends on $dep" "$depends" "$dep"
  done
  has "arch: optional ffmpeg" "$info" "ffmpeg: noise reduction before upload"
  local list
  list=$(pacman -Qlpq "$pkg" | grep -v '/$' | sed 's,^/,,' | sort)
  expect "arch: files" "$list" "$(files site-functions | sort)"
  mkdir -p "$tmp/root"
  bsdtar -xf "$pkg" -C "$tmp/root" usr
  installed_paths "$tmp/root"
  expect "arch: the executable's version" "$("$tmp/root/usr/bin/voxlet" --version)" "voxlet $version"
}

# The run command's install for one user: the same files below HOME, the
# unit and bindings naming ~/.local/bin/voxlet, the manual page where man
# finds it through PATH; with no user manager, what to do is printed.
user() {
  local home="$tmp/home"
  mkdir -p "$home" "$tmp/bin"
  printf '#!/bin/sh\necho "Failed to connect to bus" >&2\nexit 1\n' > "$tmp/bin/systemctl"
  chmod +x "$tmp/bin/systemctl"
  local said
  said=$(env -i PATH="$tmp/bin:/usr/bin:/bin" HOME="$home" VOXLET_BUILD_DIR="$build" bash "$src/tools/install")
  expect "user: installed" "$?" "0"
  has "user: says how the session starts it" "$said" "exec-once = systemctl --user start voxlet.service"
  local list
  list=$(cd "$home" && find . -type f | sed 's,^\./,,' | sort)
  expect "user: files" "$list" "$(printf '%s\n' .config/hypr/voxlet.conf .config/systemd/user/voxlet.service \
    .local/bin/voxlet .local/share/bash-completion/completions/voxlet \
    .local/share/fish/vendor_completions.d/voxlet.fish .local/share/man/man1/voxlet.1 \
    .local/share/voxlet/README.md .local/share/voxlet/ui/Settings.qml .local/share/voxlet/ui/Shared.js \
    .local/share/voxlet/ui/off.wav \
    .local/share/voxlet/ui/on.wav .local/share/voxlet/ui/shell.qml .local/share/zsh/site-functions/_voxlet | sort)"
  local unit="$home/.config/systemd/user/voxlet.service"
  expect "user: unit ExecStart" "$(grep '^ExecStart=' "$unit")" "ExecStart=$home/.local/bin/voxlet serve"
  local docs
  docs=$(sed -n 's/^Documentation=//p' "$unit")
  expect "user: unit documentation" "$docs" "man:voxlet(1) file://$home/.local/share/voxlet/README.md"
  [ -f "${docs#man:voxlet(1) file://}" ]
  expect "user: the documentation file exists" "$?" "0"
  expect "user: bindings" "$(grep '^\$voxlet' "$home/.config/hypr/voxlet.conf")" "\$voxlet = $home/.local/bin/voxlet"
  expect "user: man finds the page" "$(env -i PATH="$home/.local/bin:/usr/bin:/bin" HOME="$home" man -w voxlet)" \
    "$home/.local/share/man/man1/voxlet.1"
}

"$kind"
finish
