#!/bin/sh
# The manual pages render without a warning from man or groff, hold no
# stray control character (a font escape typed as a form feed renders as
# garbage without any warning), and name every option, command and
# DROVANA_ variable that their program's --help names.
#   check_man_pages.sh MAN_DIR PROGRAM...   (MAN_DIR: the configured pages)
set -eu
dir=$1; shift
ci=
if [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then ci=1; fi
for tool in man groff col; do
    command -v $tool >/dev/null 2>&1 && continue
    if [ -n "$ci" ]; then echo "FAIL: $tool is missing (packages man-db, groff-base, bsdextrautils)"; exit 1; fi
    echo "SKIP: $tool is missing: the manual pages are not checked"; exit 77
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for prog in "$@"; do
    name=$(basename "$prog")
    page="$dir/$name.1"
    [ -f "$page" ] || { bad "no manual page $name.1 in $dir"; continue; }
    if LC_ALL=C grep -n "$(printf '[\001-\010\013-\037\177]')" "$page" >"$tmp/ctl"; then
        bad "$name.1 holds control characters:"; cat "$tmp/ctl"
    fi
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$tmp/man.err" || true
    LC_ALL=C.UTF-8 groff -ww -man -Tutf8 -z "$page" 2>>"$tmp/man.err" || true
    if [ -s "$tmp/man.err" ]; then bad "$name.1 renders with warnings:"; cat "$tmp/man.err"; fi
    # The page as text, each line whole (no hyphenation, one long line).
    LC_ALL=C.UTF-8 MANWIDTH=1000 man --nh --nj -l "$page" 2>/dev/null | col -b >"$tmp/page"
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
    "$prog" --help >"$tmp/help" 2>&1 || { bad "$name --help failed"; continue; }
    {
        grep -o -- '--[a-z][a-z-]*' "$tmp/help"
        grep -o 'DROVANA_[A-Z0-9_]*[A-Z0-9]' "$tmp/help"
        sed -n "s/^usage: $name \([a-z][a-z]*\) .*/\1/p" "$tmp/help"
    } | sort -u >"$tmp/names"
    while read -r word; do
        grep -q -- "$word" "$tmp/page" || bad "$name.1 does not name $word, which $name --help names"
    done <"$tmp/names"
done
[ $fail = 0 ] && echo "manual pages: ok"
exit $fail
