#!/bin/sh
# Every file the README, the documents under docs/ and the manual pages point
# to is there: a Markdown link ([text](path) or [text](path#anchor), the path
# taken from the linking file's directory, the anchor one of the target's
# headings) and a path of the source tree written out (scripts/demo.sh,
# docs/admin.md, db/demo/demo_site.sql, ...: taken from the top directory).
# A section that moved or a file that was renamed leaves a dangling reference;
# this names each one.  With --links-only, only the Markdown links are
# followed: the installed copy of the documents (share/doc/PACKAGE) holds no
# source tree and no manual pages beside them.
#   check_doc_links.sh [--links-only] DIR
set -eu
links_only=
if [ "$1" = --links-only ]; then links_only=1; shift; fi
src=$1
cd "$src"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The top directories of the source tree that a path written in a document
# starts with (build*/ is made by a build, so it is not among them).
tops=$(for d in */ .ci/; do [ -d "$d" ] && echo "${d%/}"; done | grep -v '^build' | paste -sd'|' -)

# A document's headings as anchors: lower case, punctuation dropped, spaces
# made dashes (code fences skipped).
anchors() {
    awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

docs="README.md $(ls docs/*.md 2>/dev/null || true)"
[ -f README.md ] || bad "README.md is missing"

for doc in $docs; do
    dir=$(dirname "$doc")
    # Markdown links, one a line: the target up to its closing parenthesis.
    grep -o '\]([^)]*)' "$doc" | sed 's/^](//; s/)$//' | while IFS= read -r target; do
        case $target in http://*|https://*|mailto:*) continue ;; esac
        path=${target%%#*}
        anchor=
        case $target in *'#'*) anchor=${target#*#} ;; esac
        if [ -z "$path" ]; then file=$doc; else file=$dir/$path; fi
        if [ ! -e "$file" ]; then
            echo "FAIL: $doc links to $target: $file does not exist"
            continue
        fi
        if [ -n "$anchor" ]; then
            case $file in
                *.md) anchors "$file" | grep -qx -- "$anchor" ||
                          echo "FAIL: $doc links to $target: $file has no heading with that anchor" ;;
            esac
        fi
    done
done >"$tmp/links"
if [ -s "$tmp/links" ]; then cat "$tmp/links"; fail=1; fi
if [ -n "$links_only" ]; then
    [ $fail = 0 ] && echo "every file and section the documents link to is there"
    exit $fail
fi

# Paths of the source tree written out, in the documents and the manual
# pages: a word that starts with a top directory, not inside another path
# (build/db/... and /usr/share/... are not the tree's).
for doc in $docs packaging/man/*; do
    grep -oE "(^|[^A-Za-z0-9_./@-])($tops)/[A-Za-z0-9_./-]*" "$doc" |
        sed -E 's/^[^A-Za-z0-9_.]//; s/[.,:;]+$//' | sort -u | while IFS= read -r path; do
        [ -e "$path" ] || echo "FAIL: $doc names $path, which does not exist"
    done
done >"$tmp/paths"
if [ -s "$tmp/paths" ]; then cat "$tmp/paths"; fail=1; fi

# Every document is reachable from the README's map.
for doc in docs/*.md; do
    [ -f "$doc" ] || continue
    grep -qF "]($doc)" README.md || bad "the README's map does not link $doc"
done

[ $fail = 0 ] && echo "every file and section the documents point to is there"
exit $fail
