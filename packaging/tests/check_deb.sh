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

# lintian: no error and no warning (an accepted one carries an override
# with its reason in the package); it says on stderr that it runs as root.
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1; then
    bad "lintian found errors or warnings:"
fi
grep -v 'running with root privileges' "$tmp/lintian" || true

# Debian's hardening in every program and the library: position
# independence, stack protector, full RELRO and immediate binding in each;
# fortified calls where the compiler could fortify them.  hardening-check
# says "no" for fortification when a binary's calls of those functions all
# have sizes unknown at compile time (nothing to fortify), so fortification
# is required of the package as a whole: at least one binary shows it.
if command -v hardening-check >/dev/null 2>&1; then
    dpkg-deb -x "$deb" "$tmp/root"
    fortified=
    for f in "$tmp"/root/usr/bin/* "$tmp"/root/usr/lib/libtessio32.so.* "$tmp"/root/usr/lib/*/libtessio32.so.*; do
        [ -f "$f" ] && [ ! -L "$f" ] || continue
        # Control flow protection is not among the flags Debian 12 gives.
        hardening-check --nocfprotection --nofortify "$f" >"$tmp/hardening" 2>&1 ||
            { bad "$(basename "$f") lacks hardening:"; cat "$tmp/hardening"; }
        hardening-check --nocfprotection "$f" 2>/dev/null | grep -q 'Fortify Source functions: yes' && fortified=1
    done
    [ -n "$fortified" ] || bad "no program of the package has fortified calls (_FORTIFY_SOURCE not applied?)"
elif [ -n "$ci" ]; then
    bad "hardening-check is missing (package devscripts)"
else
    echo "SKIP: hardening-check is missing (package devscripts): the hardening is not checked"
fi
[ $fail = 0 ] && echo "$(basename "$deb"): ok"
exit $fail
