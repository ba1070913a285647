#!/usr/bin/env bash
# Installs the build into a temporary prefix and reads the tree as a desktop, a software
# centre, `man` and the program loader do; then builds the Debian package from it as
# `scripts/package --deb` does and has lintian check it.
#   install_layout_test.sh <build dir> <app id> <version>
set -uo pipefail
build="$1"
id="$2"
version="$3"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/quorin-install-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >/dev/null; then
  echo "FAIL: cmake --install"
  exit 1
fi

entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
svg="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
png="$prefix/share/icons/hicolor/256x256/apps/$id.png"

# Exactly these files: no build-tree leftovers, and no bundle marker (a copy under /usr is
# not one that updates itself).
expected="bin/quorin
lib/quorin/libonnxruntime.so.1
share/applications/$id.desktop
share/doc/quorin/changelog.gz
share/doc/quorin/copyright
share/icons/hicolor/256x256/apps/$id.png
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/quorin.1.gz
share/metainfo/$id.metainfo.xml"
actual="$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)"
[ "$actual" = "$expected" ] || fail "installed files:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[ -x "$prefix/bin/quorin" ] || fail "bin/quorin is not executable"

desktop-file-validate "$entry" || fail "desktop-file-validate $id.desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $id.metainfo.xml"

# The menu entry starts the program by its name on PATH and shows the icon installed
# beside it; the AppStream data points at that entry and names this version.
key() { sed -n "s/^$1=//p" "$entry" | head -1; }
[ "$(key Exec)" = "quorin" ] || fail "Exec=$(key Exec)"
[ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon)"
[ "$(key Categories)" = "Utility;Accessibility;" ] || fail "Categories=$(key Categories)"
for k in 'Name\[zh_CN\]' 'Comment' 'Comment\[zh_CN\]' StartupWMClass; do
  [ -n "$(key "$k")" ] || fail "no $k in the entry"
done
python3 - "$metainfo" "$id" "$version" "$svg" "$png" <<'PY' || fail "AppStream data or icons"
import struct, sys
import xml.etree.ElementTree as ET
metainfo, app_id, version, svg, png = sys.argv[1:]
ok = True
def check(cond, what):
    global ok
    if not cond:
        print(what)
        ok = False
root = ET.parse(metainfo).getroot()
check(root.findtext("id") == app_id, "metainfo id")
check(root.findtext("launchable") == app_id + ".desktop", "metainfo launchable")
releases = [r.get("version") for r in root.iter("release")]
check(releases[:1] == [version], f"metainfo releases {releases}, the project is {version}")
check(ET.parse(svg).getroot().tag == "{http://www.w3.org/2000/svg}svg", "the scalable icon is no SVG")
with open(png, "rb") as f:
    head = f.read(26)
check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "the 256 px icon is no PNG")
if ok:
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    check((width, height, depth, colour) == (256, 256, 8, 6), f"PNG {width}x{height}, depth {depth}, colour type {colour}")
sys.exit(0 if ok else 1)
PY

# The program finds every library, and ONNX Runtime in its own folder of the prefix.
libs="$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quorin")" || fail "ldd bin/quorin"
if grep -q "not found" <<<"$libs"; then fail "unresolved libraries:"$'\n'"$(grep "not found" <<<"$libs")"; fi
ort="$(awk '$1 == "libonnxruntime.so.1" { print $3 }' <<<"$libs")"
[ -n "$ort" ] && [ "$(realpath "$ort")" = "$(realpath "$prefix/lib/quorin/libonnxruntime.so.1")" ] || fail "ONNX Runtime loaded from '$ort'"

# The manual page renders without a warning from man or groff, and names what it documents.
page="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$prefix/share/man/man1/quorin.1.gz" 2>"$prefix/man.err")" ||
  fail "man -l quorin.1.gz"
[ ! -s "$prefix/man.err" ] || fail "man warnings:"$'\n'"$(cat "$prefix/man.err")"
for word in --toggle QUOR_MODEL_HUB_URL QUOR_UPDATE_CA_FILE Quorin.log autostart/Quorin.desktop; do
  grep -qF -- "$word" <<<"$page" || fail "the manual page does not mention $word"
done
# The changelog begins with this version.
head="$(gzip -dc "$prefix/share/doc/quorin/changelog.gz" | head -1)"
[ "$head" = "quorin ($version) unstable; urgency=medium" ] || fail "changelog begins with '$head'"

# The Debian package: no error nor warning from lintian (no ldconfig in maintainer scripts
# among them), and the libraries it needs as its dependencies, which our own CPack step
# looks up instead of CPack's.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$prefix/cpack" \
  -D CPACK_OUTPUT_FILE_PREFIX="$prefix/deb" >"$prefix/cpack.log" 2>&1 ||
  fail "cpack:"$'\n'"$(cat "$prefix/cpack.log")"
deb="$(echo "$prefix"/deb/quorin_"$version"_*.deb)"
if [ -f "$deb" ]; then
  depends="$(dpkg-deb -f "$deb" Depends)"
  names="$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")"
  for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libpulse0; do
    grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
  done
  # FFmpeg's libraries are opened when a media file is, not linked, yet needed all the same.
  for lib in libavformat libavcodec libavutil libswresample; do
    grep -qE "^$lib[0-9]+\$" <<<"$names" || fail "Depends lacks $lib: $depends"
  done
  if grep -q onnxruntime <<<"$names"; then fail "Depends names ONNX Runtime, which the package carries: $depends"; fi
  report="$(lintian --no-cfg "$deb" 2>&1)"
  echo "lintian:"$'\n'"$report"
  if grep -qE '^[EW]: ' <<<"$report"; then fail "lintian reports errors or warnings"; fi
else
  fail "cpack made no package: $(ls "$prefix/deb" 2>&1)"
fi

[ "$failures" -eq 0 ] && echo "install layout: all checks passed"
[ "$failures" -eq 0 ]
