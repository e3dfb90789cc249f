#!/bin/sh
# systemd-analyze verify passes on the installed unit, with the programs
# where the unit names them (an install with prefix /usr into a scratch
# root, the host's own units beside it for what the unit orders itself
# after).
#   verify_unit.sh BUILD_DIR
set -eu
build=$1
pkg=${DROVANA_PACKAGE:-drovana}
if ! command -v systemd-analyze >/dev/null 2>&1; then
    if [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then
        echo "FAIL: systemd-analyze is missing (package systemd)"; exit 1
    fi
    echo "SKIP: systemd-analyze is missing (package systemd): the unit is not verified"; exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr --component Runtime >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
units="$tmp/root/lib/systemd/system"
unit="$units/$pkg.service"
# The host's own units (the targets the unit orders itself after and the
# default ones) beside it in the scratch root; its man pages from there.
for f in /lib/systemd/system/*; do
    [ -e "$units/$(basename "$f")" ] || cp -RP "$f" "$units/"
done
# The reload's kill, which the package's dependency on procps brings.
mkdir -p "$tmp/root/bin"
cp "$(readlink -f /bin/kill)" "$tmp/root/bin/kill"
if ! MANPATH="$tmp/root/usr/share/man:" systemd-analyze verify --root="$tmp/root" "$unit" >"$tmp/verify.log" 2>&1 ||
   grep -v '^$' "$tmp/verify.log" | grep -q .; then
    echo "FAIL: systemd-analyze verify $pkg.service:"
    cat "$tmp/verify.log"
    exit 1
fi
echo "$pkg.service verifies"
