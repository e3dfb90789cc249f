#!/bin/sh
# The demo's build configures as on a fresh machine: scripts/demo.sh with
# GoogleTest, Google Benchmark and Qt out of CMake's view (a toolchain file
# that disables finding them), in a build folder of its own; the build it
# configures links none of them.
#   check_demo_configure.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/hide.cmake" <<'HIDE'
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
set(CMAKE_DISABLE_FIND_PACKAGE_Qt6 ON)
HIDE
if ! CMAKE_TOOLCHAIN_FILE="$tmp/hide.cmake" DEMO_BUILD="$tmp/build-demo" \
     "$src/scripts/demo.sh" --configure-only >"$tmp/demo.log" 2>&1; then
    echo "FAIL: the demo's build does not configure without GoogleTest, Google Benchmark and Qt:"
    cat "$tmp/demo.log"
    exit 1
fi
if grep -Eq 'libgtest|libgmock|libQt6|libbenchmark' "$tmp/build-demo/build.ninja"; then
    echo "FAIL: the demo's build links GoogleTest, Qt or Google Benchmark"
    exit 1
fi
for t in drovana-site TKZ_App nodesim serialrack; do
    grep -q "build [^:]*/$t:" "$tmp/build-demo/build.ninja" || { echo "FAIL: the demo's build has no target $t"; exit 1; }
done
echo "the demo's build configures without GoogleTest, Google Benchmark and Qt"
