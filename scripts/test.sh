#!/usr/bin/env bash
# Installs what the build needs, builds the tree three ways (plain with
# warnings as errors, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer for the threading tests), checks the install, the Debian
# package, its unit and the installation medium, and that a release build
# configures without Qt, GoogleTest and Google Benchmark, runs every test,
# and runs the fuzz targets for a bounded number of inputs (and at most 45 s
# each).  Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 4)

# ---- packages ---------------------------------------------------------------
PKGS=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev
      libsqlite3-dev sqlite3 libcrypt-dev libenet-dev postgresql libpq-dev
      qt6-base-dev qt6-qpa-plugins fonts-dejavu-core xvfb xauth openbox trayer iproute2 procps socat
      dpkg-dev file lintian systemd man-db groff-base bsdextrautils devscripts)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- builds -----------------------------------------------------------------
# A compiler cache, where the machine has one, makes the four builds of a
# re-run cheap; a clean machine builds without it.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DDROVANA_WERROR=ON "${LAUNCHER[@]}" "$@" >/dev/null
}

echo "== configure"
configure build      -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DDROVANA_ASAN=ON -DDROVANA_BENCH=OFF
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DDROVANA_TSAN=ON -DDROVANA_BENCH=OFF -DDROVANA_QT=OFF \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DDROVANA_FUZZ=ON -DDROVANA_BENCH=OFF -DDROVANA_QT=OFF \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

echo "== build (plain) [$SECONDS s]";  cmake --build build      -j "$JOBS"
echo "== build (asan) [$SECONDS s]";   cmake --build build-asan -j "$JOBS"
echo "== build (tsan) [$SECONDS s]";   cmake --build build-tsan -j "$JOBS" --target drovana_thread_tests
echo "== build (fuzz) [$SECONDS s]";   cmake --build build-fuzz -j "$JOBS" --target drovana_fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export QT_QPA_PLATFORM=offscreen

# ---- a throwaway PostgreSQL cluster for the database tests -----------------
# The tests make their own databases in it (DROVANA_TEST_PG, the superuser's
# conninfo) or private clusters they restart and kill (DROVANA_PG_CLUSTER).
# It goes away when this script ends, however it ends.  Under CI a cluster
# that cannot start fails the run; elsewhere the PostgreSQL cases skip.
PG_DIR="$ROOT/build-pg"
export DROVANA_PG_CLUSTER="$ROOT/scripts/pg-cluster.sh"
trap '"$DROVANA_PG_CLUSTER" destroy "$PG_DIR" >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM HUP
"$DROVANA_PG_CLUSTER" destroy "$PG_DIR" >/dev/null 2>&1 || true
unset DROVANA_TEST_PG
for port in $(seq 55432 55531); do
  ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
  if DROVANA_TEST_PG=$("$DROVANA_PG_CLUSTER" start "$PG_DIR" "$port" 2>"$ROOT/build/pg-cluster.log"); then
    export DROVANA_TEST_PG
    break
  fi
  unset DROVANA_TEST_PG
  # Someone took the port meanwhile: make the cluster again on the next one.
  "$DROVANA_PG_CLUSTER" destroy "$PG_DIR" >/dev/null 2>&1 || true
done
if [ -n "${DROVANA_TEST_PG:-}" ]; then
  echo "== PostgreSQL test cluster: $DROVANA_TEST_PG"
elif [ -n "${CI:-}" ]; then
  echo "the PostgreSQL test cluster did not start:"; cat "$ROOT/build/pg-cluster.log" 2>/dev/null || true
  exit 1
else
  echo "== no PostgreSQL test cluster (the PostgreSQL cases skip):"; cat "$ROOT/build/pg-cluster.log" 2>/dev/null || true
fi

status=0
# Packaging: the install layout, the package (lintian errors fail), the
# unit (systemd-analyze verify) and the launcher on the medium; then a
# release build's configure with Qt, GoogleTest and Google Benchmark out of
# its view, which must not link any of them.
echo "== packaging [$SECONDS s]"
(cd build && CI=${CI:-1} ctest -L packaging --output-on-failure) || status=1
rm -rf build-release
if configure build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVANA_QT=OFF -DDROVANA_TESTS=OFF \
     -DDROVANA_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON; then
  if grep -Eq 'libgtest|libgmock|libQt6|libbenchmark' build-release/build.ninja; then
    echo "the release build links GoogleTest, Qt or Google Benchmark"; status=1
  fi
else
  echo "the release build (no Qt, tests or benchmarks) does not configure"; status=1
fi

echo "== fuzz targets (bounded) [$SECONDS s]"
for f in build-fuzz/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  corpus="$ROOT/fuzz/corpus/$(basename "$f")"
  mkdir -p "build-fuzz/corpus-$(basename "$f")"
  # New inputs go to the first directory: the build's, never the tree's seeds.
  dirs=("build-fuzz/corpus-$(basename "$f")")
  [ -d "$corpus" ] && dirs+=("$corpus")
  if ! "$f" -runs=200000 -max_total_time=45 -max_len=1600 -seed=1 "${dirs[@]}" \
       >"build-fuzz/$(basename "$f").log" 2>&1; then
    echo "fuzz target $(basename "$f") failed:"; tail -40 "build-fuzz/$(basename "$f").log"; status=1
  else
    echo "fuzz target $(basename "$f"): ok"
  fi
done

echo "== tests (tsan: threading tests) [$SECONDS s]"
(cd build-tsan && ctest -L threads -j "$JOBS" --output-on-failure --no-tests=ignore) || status=1
echo "== tests (asan+ubsan) [$SECONDS s]"
(cd build-asan && ctest -j "$JOBS" --output-on-failure) || status=1
echo "== tests (plain) [$SECONDS s]"
(cd build && ctest -j "$JOBS" --output-on-failure -LE packaging) || status=1
exit $status
