#!/bin/sh
# Each program answers --help and --version on standard output with exit
# status 0, without a display and without touching a site:
#   check_info_options.sh VERSION PROGRAM...
set -eu
version=$1; shift
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
for prog in "$@"; do
    name=$(basename "$prog")
    for opt in --help --version; do
        status=0
        (cd "$tmp" && "$prog" "$opt" >"$tmp/out" 2>"$tmp/err") || status=$?
        if [ $status -ne 0 ]; then
            echo "FAIL: $name $opt exits with $status:"; cat "$tmp/out" "$tmp/err"; fail=1; continue
        fi
        [ -s "$tmp/out" ] || { echo "FAIL: $name $opt prints nothing on standard output"; fail=1; }
        if [ "$opt" = --version ] && ! head -n 1 "$tmp/out" | grep -q "^$name $version "; then
            echo "FAIL: $name --version does not begin with \"$name $version\": $(head -n 1 "$tmp/out")"; fail=1
        fi
        if [ "$opt" = --help ] && ! grep -q -- "--version" "$tmp/out"; then
            echo "FAIL: $name --help does not name --version"; fail=1
        fi
    done
    if [ -n "$(ls -A "$tmp" | grep -v '^out$\|^err$')" ]; then
        echo "FAIL: $name left files behind: $(ls -A "$tmp")"; fail=1
    fi
done
[ $fail = 0 ] && echo "--help and --version: ok ($*)"
exit $fail
