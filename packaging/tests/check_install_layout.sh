#!/bin/sh
# cmake --install lays the tree out by the Filesystem Hierarchy Standard:
# with prefix /usr as the package has it, and under another prefix the unit
# names the programs and the settings file where that install put them.
#   check_install_layout.sh BUILD_DIR HAS_LAUNCHER(0|1) SOURCE_DIR
set -eu
build=$1
launcher=$2
src=$3
pkg=${DROVANA_PACKAGE:-drovana}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

DESTDIR="$tmp/usr-root" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
r="$tmp/usr-root"
# The library directory follows the configure's choice (lib or lib/<triplet>).
lib=$(cd "$r/usr" && ls -d lib/libtessio32.so.* lib/*/libtessio32.so.* 2>/dev/null | head -n 1 | xargs -r dirname)
[ -n "$lib" ] || bad "libtessio32 is not installed under /usr/lib"

want="usr/bin/TKZ_App usr/bin/drovana-site
      usr/share/$pkg/schema.sql usr/share/$pkg/demo_site.sql
      lib/systemd/system/$pkg.service etc/default/$pkg
      usr/share/man/man1/TKZ_App.1.gz usr/share/man/man1/drovana-site.1.gz
      usr/share/doc/$pkg/README.md usr/share/doc/$pkg/RELEASE-NOTES
      usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz
      usr/include/tessio32/tessio32.h"
[ "$launcher" = 1 ] && want="$want usr/bin/Startell usr/share/man/man1/Startell.1.gz"
for f in $want; do
    [ -f "$r/$f" ] || bad "/$f is not installed"
done
# The documents of docs/ (and what they hold besides, such as examples),
# beside the README as in the tree, their links holding there too.
(cd "$src" && find docs -type f) | while IFS= read -r f; do
    [ -f "$r/usr/share/doc/$pkg/$f" ] || echo "FAIL: /usr/share/doc/$pkg/$f is not installed"
done >"$tmp/docs"
if [ -s "$tmp/docs" ]; then cat "$tmp/docs"; fail=1; fi
"$(dirname "$0")/check_doc_links.sh" --links-only "$r/usr/share/doc/$pkg" >"$tmp/links" || { cat "$tmp/links"; fail=1; }
# What the installed manual pages and documents name of the package's own
# files is installed (roff writes a hyphen as \-).
{ for f in "$r"/usr/share/man/man1/*.1.gz; do zcat "$f"; done
  cat "$r/usr/share/doc/$pkg/README.md" "$r/usr/share/doc/$pkg"/docs/*.md; } 2>/dev/null |
    sed 's/\\-/-/g' |
    grep -oE "(/usr/share/(doc/)?$pkg|/usr/bin|/lib/systemd/system|/etc/default)(/[A-Za-z0-9_.-]*)*" |
    sed -E 's/[.,:;]+$//' | sort -u >"$tmp/named"
while IFS= read -r p; do
    [ -e "$r$p" ] || bad "$p is named in an installed manual page or document but not installed"
done <"$tmp/named"
for f in TKZ_App drovana-site; do
    [ -x "$r/usr/bin/$f" ] || bad "/usr/bin/$f is not executable"
done
# Simulators are not part of an install.
for f in nodesim serialrack ipcpeer; do
    [ ! -e "$r/usr/bin/$f" ] || bad "the simulator $f is installed"
done

# The library: a versioned file, the soname link to it, the link name for
# the linker (Development), and the soname inside the file.
if [ -n "$lib" ]; then
    real=$(find "$r/usr/$lib" -maxdepth 1 -type f -name 'libtessio32.so.*' | head -n 1)
    [ -n "$real" ] || bad "no versioned libtessio32.so.X.Y file"
    soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    case $soname in libtessio32.so.[0-9]*) ;; *) bad "libtessio32's soname is '$soname'" ;; esac
    [ -L "$r/usr/$lib/$soname" ] || bad "/usr/$lib/$soname is not a link"
    [ "$(readlink -f "$r/usr/$lib/$soname")" = "$(readlink -f "$real")" ] || bad "$soname does not name $real"
    [ -L "$r/usr/$lib/libtessio32.so" ] || bad "/usr/$lib/libtessio32.so (link name) is missing"
fi

unit="$r/lib/systemd/system/$pkg.service"
if [ -f "$unit" ]; then
    grep -qx 'ExecStart=/usr/bin/TKZ_App ${DROVANA_SITE_DIR} $DROVANA_SITE_NAME' "$unit" ||
        bad "the unit's ExecStart: $(grep ExecStart= "$unit")"
    grep -qx "EnvironmentFile=-/etc/default/$pkg" "$unit" || bad "the unit's EnvironmentFile: $(grep EnvironmentFile= "$unit")"
    grep -q '@[A-Z_]*@' "$unit" && bad "the unit keeps a template name: $(grep '@[A-Z_]*@' "$unit")"
fi
for p in TKZ_App drovana-site; do
    zcat "$r/usr/share/man/man1/$p.1.gz" 2>/dev/null | grep -q '^\.SH NAME' || bad "the man page of $p is not a man page"
done

# The Runtime component alone (what the package holds) has no header.
DESTDIR="$tmp/runtime" cmake --install "$build" --prefix /usr --component Runtime >/dev/null
[ ! -e "$tmp/runtime/usr/include" ] || bad "the Runtime component installs headers"
[ -x "$tmp/runtime/usr/bin/TKZ_App" ] || bad "the Runtime component lacks TKZ_App"

# Another prefix keeps everything under it.
DESTDIR="$tmp/opt-root" cmake --install "$build" --prefix /opt/dv --component Runtime >/dev/null
ounit="$tmp/opt-root/opt/dv/lib/systemd/system/$pkg.service"
if [ -f "$ounit" ]; then
    grep -q '^ExecStart=/opt/dv/bin/TKZ_App ' "$ounit" || bad "under /opt/dv the unit runs $(grep ExecStart= "$ounit")"
    grep -qx "EnvironmentFile=-/opt/dv/etc/default/$pkg" "$ounit" || bad "under /opt/dv: $(grep EnvironmentFile= "$ounit")"
    [ -f "$tmp/opt-root/opt/dv/etc/default/$pkg" ] || bad "under /opt/dv the settings file is not installed"
else
    bad "under /opt/dv the unit is not at lib/systemd/system"
fi
[ ! -e "$tmp/opt-root/lib" ] && [ ! -e "$tmp/opt-root/etc" ] || bad "an install under /opt/dv wrote outside it"

[ $fail = 0 ] && echo "install layout: ok"
exit $fail
