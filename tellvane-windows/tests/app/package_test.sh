#!/usr/bin/env bash
# The installation and the Debian package of a build: the host with its sidecar beside it and
# `tellvane` on the path, a valid desktop entry that handles tellvane: links under the window's
# class, the icon in the theme's sizes, and the package's control data.
#   package_test.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build=$(realpath "$1")
packaging=$2
for tool in desktop-file-validate dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/root/usr" >"$tmp/install.log"
u=$tmp/root/usr
[ -x "$u/libexec/tellvane/tellvane_windows" ] || fail "no host in libexec/tellvane"
[ -x "$u/libexec/tellvane/tellvane-sfu" ] || fail "no sidecar beside the host"
[ "$(readlink "$u/bin/tellvane")" = "../libexec/tellvane/tellvane_windows" ] || fail "bin/tellvane: $(readlink "$u/bin/tellvane")"
[ "$(realpath "$u/bin/tellvane")" = "$(realpath "$u/libexec/tellvane/tellvane_windows")" ] || fail "bin/tellvane leads elsewhere"
entry=$u/share/applications/com.quorvenhallet.tellvane.desktop
desktop-file-validate "$entry" || fail "desktop entry not valid"
grep -qx 'Exec=tellvane %u' "$entry" || fail "Exec"
grep -qx 'MimeType=x-scheme-handler/tellvane;' "$entry" || fail "no tellvane: handler"
grep -qx 'StartupWMClass=Tellvane' "$entry" || fail "StartupWMClass"
for n in 16 24 32 48 64 128 256; do
  png=$u/share/icons/hicolor/${n}x${n}/apps/com.quorvenhallet.tellvane.png
  file "$png" | grep -q "PNG image data, $n x $n" || fail "icon ${n}x${n}: $(file "$png")"
done
[ -s "$u/share/icons/hicolor/scalable/apps/com.quorvenhallet.tellvane.svg" ] || fail "no scalable icon"

(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = tellvane ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
[[ "$version" == *~build.* ]] || fail "version $version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in chromium xdg-utils libc6 libcurl4 libpulse0 libsecret-1-0; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/libexec/tellvane/tellvane_windows ./usr/libexec/tellvane/tellvane-sfu \
  ./usr/share/applications/com.quorvenhallet.tellvane.desktop \
  ./usr/share/icons/hicolor/256x256/apps/com.quorvenhallet.tellvane.png; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
grep -q ' ./usr/bin/tellvane -> ../libexec/tellvane/tellvane_windows$' <<<"$contents" || fail "package lacks bin/tellvane"
echo "package $(basename "$deb"): $(du -h "$deb" | cut -f1), Depends: $depends"
echo "1 passed, 0 failed"
