#!/bin/sh
# The package's maintainer scripts keep the unit's enablement as Debian's
# own helper does for a unit that is not enabled by default: the
# administrator enables the service by hand; a removal masks it and a
# reinstall brings the enablement back; a purge leaves no link and no mask,
# whoever made the link.  The scripts run against a scratch root
# (DPKG_ROOT, which deb-systemd-helper honours); what they would do to the
# host's users is stubbed.  The service's first settings are quiet.
#   check_maintscripts.sh BUILD_DIR
set -eu
build=$1
pkg=${DROVANA_PACKAGE:-drovana}
unit=$pkg.service
if ! command -v deb-systemd-helper >/dev/null 2>&1; then
    if [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then
        echo "FAIL: deb-systemd-helper is missing (package init-system-helpers)"; exit 1
    fi
    echo "SKIP: deb-systemd-helper is missing (package init-system-helpers)"; exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR="$root" cmake --install "$build" --prefix /usr --component Runtime >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
[ -f "$root/lib/systemd/system/$unit" ] || { echo "FAIL: the install has no $unit"; exit 1; }

# The host is left alone: its users, groups and service manager are stubs;
# files go under the scratch root.
mkdir "$tmp/stubs"
for c in adduser chown systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\nexit 0\n' >"$tmp/stubs/$c"
done
printf '#!/bin/sh\nexit 0\n' >"$tmp/stubs/getent"
printf '#!/bin/sh\necho "%s dialout"\n' "$pkg" >"$tmp/stubs/id"
chmod +x "$tmp/stubs"/*

run() {  # script, arguments...
    script=$1; shift
    PATH="$tmp/stubs:$PATH" DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE="$pkg" \
        DPKG_MAINTSCRIPT_NAME="$script" sh "$build/packaging/debian/$script" "$@" ||
        { echo "FAIL: $script $* exited with $?"; exit 1; }
}
wants="$root/etc/systemd/system/multi-user.target.wants/$unit"
mask="$root/etc/systemd/system/$unit"
fail=0
bad() { echo "FAIL: $*"; fail=1; }

run postinst configure ""
[ -e "$wants" ] && bad "the package enabled the service itself"
# The service's first settings turn the debug lines off; an administrator's
# settings are never written over.
ini="$root/var/lib/$pkg/.config/Velmora/Drovana Communications System.ini"
for key in "Comm Debug Messages" "IPC Comm Debug Messages" "Doc Debug Messages" "Direct Connect Comms Debug"; do
    grep -qx "$key=0" "$ini" 2>/dev/null || bad "the service's first settings lack $key=0"
done
printf '[Settings]\nDoc Debug Messages=1\n' >"$ini"
# The administrator enables it (systemctl enable makes this link).
mkdir -p "$(dirname "$wants")"
ln -s "/lib/systemd/system/$unit" "$wants"

# Removal: dpkg takes the unit file away, then postrm masks the unit.
mv "$root/lib/systemd/system/$unit" "$tmp/$unit"
run postrm remove
# A reinstall without a purge: the unit is unmasked and still enabled.
mv "$tmp/$unit" "$root/lib/systemd/system/$unit"
run postinst configure ""
[ -L "$mask" ] && bad "a reinstall leaves the unit masked"
[ -L "$wants" ] || bad "a reinstall lost the administrator's enablement"
[ "$(cat "$ini")" = "$(printf '[Settings]\nDoc Debug Messages=1')" ] || bad "a reinstall wrote over the settings"

# Removal and purge: nothing of the enablement is left.
rm "$root/lib/systemd/system/$unit"
run postrm remove
run postrm purge
[ -L "$wants" ] && bad "purge left the link $wants"
[ -L "$mask" ] && bad "purge left the unit masked"
if [ -d "$root/var/lib/systemd/deb-systemd-helper-enabled" ] &&
   find "$root/var/lib/systemd/deb-systemd-helper-enabled" -name "*$unit*" | grep -q .; then
    bad "purge left the helper's state of $unit"
fi
[ $fail = 0 ] && echo "$unit: enabled by hand, kept over a reinstall, gone after purge"
exit $fail
