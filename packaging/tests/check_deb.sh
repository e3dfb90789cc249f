#!/bin/sh
# The Debian package that cpack made: its control fields, its maintainer
# scripts and files, and lintian without errors (warnings are printed).
#   check_deb.sh PACKAGE_DIR
set -eu
dir=$1
pkg=${DROVANA_PACKAGE:-drovana}
ci=
if [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then ci=1; fi
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ -n "$ci" ]; then echo "FAIL: $1 is missing (package $2)"; exit 1; fi
    echo "SKIP: $1 is missing (package $2): the package is not checked"; exit 77
}
need dpkg-deb dpkg
need lintian lintian
deb=$(ls "$dir"/"$pkg"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no ${pkg}_*.deb in $dir"; exit 1; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser libc6 libsqlite3-0 libcrypt1; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$d\b" || bad "Depends lacks $d: $depends"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -e "$deb" "$tmp/control"
for f in postinst prerm postrm conffiles triggers shlibs; do
    [ -f "$tmp/control/$f" ] || bad "the control archive lacks $f"
done
grep -qx "/etc/default/$pkg" "$tmp/control/conffiles" 2>/dev/null || bad "/etc/default/$pkg is not a conffile"
grep -q 'adduser --system' "$tmp/control/postinst" 2>/dev/null || bad "postinst does not make the system user"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/files"
for f in ./usr/bin/TKZ_App ./usr/bin/drovana-site ./lib/systemd/system/$pkg.service ./etc/default/$pkg \
         ./usr/share/$pkg/schema.sql ./usr/share/doc/$pkg/copyright ./usr/share/man/man1/TKZ_App.1.gz; do
    grep -qx "$f" "$tmp/files" || bad "the package lacks $f"
done
grep -q '^\./usr/include/' "$tmp/files" && bad "the package holds headers"
grep -q '^\./var/' "$tmp/files" && bad "the package holds files under /var (the site is made, not shipped)"

# lintian refuses nothing for running as root, but says so on stderr.
if ! lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1; then
    bad "lintian found errors:"
fi
grep -v 'running with root privileges' "$tmp/lintian" || true
[ $fail = 0 ] && echo "$(basename "$deb"): ok"
exit $fail
