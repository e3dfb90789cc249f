#!/usr/bin/env bash
# Builds the programs it runs and runs the server on a demo site in a
# temporary folder: the site is seeded from db/demo/demo_site.sql, two
# simulated network nodes (NODE1 at .2, NODE2 at .3 of a free loopback block
# 127.B.C.x) and two serial racks on a pseudo-terminal (the server's COM1)
# stand in for the plant, and the server runs headless at .1 of that block.
# A few requests are sent and their results shown, then the demo runs until
# Ctrl-C, or for DEMO_SECONDS seconds when that is set.  With
# DEMO_DB=postgres the site's database is on a throwaway PostgreSQL cluster
# (scripts/pg-cluster.sh) instead of an SQLite file.  Every process it
# started is stopped on the way out and the temporary folder (and cluster)
# removed.
#
# On a fresh machine it first installs, with apt-get, what its four programs
# need to build (and PostgreSQL with DEMO_DB=postgres), using sudo when not
# run as root.  Its build folder is build-demo (DEMO_BUILD sets another),
# configured without tests, benchmarks or the Qt window, so it needs neither
# GoogleTest nor Google Benchmark and never meets scripts/test.sh's build.
# --configure-only stops once the build folder is configured.
set -euo pipefail
cd "$(dirname "$0")/.."

CONFIGURE_ONLY=
case "${1:-}" in
  "") ;;
  --configure-only) CONFIGURE_ONLY=1 ;;
  *) echo "usage: scripts/demo.sh [--configure-only]" >&2; exit 2 ;;
esac
if [[ -n "${DEMO_SECONDS:-}" && ! "$DEMO_SECONDS" =~ ^[0-9]{1,6}$ ]]; then
  echo "demo: DEMO_SECONDS must be a number of seconds." >&2
  exit 2
fi
DEMO_DB=${DEMO_DB:-sqlite}
if [[ "$DEMO_DB" != sqlite && "$DEMO_DB" != postgres ]]; then
  echo "demo: DEMO_DB is sqlite (the default) or postgres." >&2
  exit 2
fi

# ---- what the build and the demo need ---------------------------------------
PKGS=(cmake ninja-build g++ pkg-config libsqlite3-dev libpq-dev libcrypt-dev iproute2)
if [[ "$DEMO_DB" == postgres ]]; then PKGS+=(postgresql); fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=()
  if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "demo: these packages are missing and there is no sudo; install them as root: ${missing[*]}" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD=${DEMO_BUILD:-build-demo}
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVANA_TESTS=OFF -DDROVANA_BENCH=OFF \
  -DDROVANA_QT=OFF "${LAUNCHER[@]}" >/dev/null
if [[ -n "$CONFIGURE_ONLY" ]]; then exit 0; fi
cmake --build "$BUILD" -j "$(nproc)" --target drovana-site TKZ_App nodesim serialrack

SITE_TOOL=$BUILD/db/sitetool/drovana-site
SERVER=$BUILD/source/modules/TKZ/TKZ_App
NODESIM=$BUILD/sim/nodesim/nodesim
SERIALRACK=$BUILD/sim/serialrack/serialrack
SEED=db/demo/demo_site.sql

DEMO=$(mktemp -d)
SITE="$DEMO/site"
PG_CLUSTER=scripts/pg-cluster.sh
PIDS=()          # every process started, in order
SERVER_PID=

# Ends one process: SIGTERM, then SIGKILL when it is still there after
# $2 tenths of a second.
stop_pid() {
  local pid=$1 tenths=$2
  kill -TERM "$pid" 2>/dev/null || return 0
  while ((tenths-- > 0)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "demo: process $pid did not stop, killing it." >&2
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  set +e
  echo "== stopping"
  if [[ -n "$SERVER_PID" ]]; then stop_pid "$SERVER_PID" 100; fi
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    [[ "${PIDS[i]}" == "$SERVER_PID" ]] || stop_pid "${PIDS[i]}" 30
  done
  wait 2>/dev/null
  if [[ -f "$SITE/drovana.mdb" || -f "$SITE/drovana.pg" ]]; then
    echo "== node and rack status after the server stopped"
    "$SITE_TOOL" status "$SITE"
  fi
  if [[ "$DEMO_DB" == postgres ]]; then "$PG_CLUSTER" destroy "$DEMO/pg" >/dev/null 2>&1; fi
  for f in "$DEMO"/nodesim1.out "$DEMO"/nodesim2.out "$DEMO"/serialrack.out; do
    [[ -f "$f" ]] || continue
    echo "== last lines of $(basename "$f" .out)"
    tail -n 5 "$f"
  done
  local ini="$DEMO/config/Velmora/Drovana Communications System.ini"
  if [[ -f "$ini" ]]; then echo "== settings"; cat "$ini"; fi
  rm -rf "$DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a simulator with standard input on a FIFO that this script holds
# open (the simulators end when their input ends).  Opening the FIFO for
# reading and writing never blocks.
start_sim() {
  local name=$1 fd=$2
  shift 2
  mkfifo "$DEMO/$name.in"
  eval "exec $fd<>\"\$DEMO/\$name.in\""
  "$@" <"$DEMO/$name.in" >"$DEMO/$name.out" 2>&1 &
  PIDS+=($!)
}

# Waits up to $2 tenths of a second for a line matching $3 in file $1.
wait_for_line() {
  local file=$1 tenths=$2 pattern=$3
  while ((tenths-- > 0)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A loopback block 127.B.C.x of its own, so that demos (and tests) on one
# host do not meet: a random one whose addresses .1 to .3 hold none of the
# UDP ports the library uses (2510, and 2515 plus the peer's low byte), nor
# does any socket bound to all addresses.
pick_block() {
  local b c used
  used=$(ss -Hlun 2>/dev/null | awk '{print $4}' || true)
  for _ in $(seq 1 50); do
    b=$((RANDOM % 100 + 100))
    c=$((RANDOM % 254 + 1))
    if ! grep -Eq "^(127\.$b\.$c\.[123]|0\.0\.0\.0|\*|\[::\]):(2510|2516|2517|2518)\$" <<<"$used"; then
      echo "127.$b.$c"
      return 0
    fi
  done
  echo "demo: no free loopback block found; trying 127.$b.$c anyway." >&2
  echo "127.$b.$c"
}
NET=$(pick_block)
PC_ADDR=$NET.1 NODE1_ADDR=$NET.2 NODE2_ADDR=$NET.3
echo "== loopback addresses: server $PC_ADDR, NODE1 $NODE1_ADDR, NODE2 $NODE2_ADDR"
# The seed's plant at those addresses.
sed -e "s/'127\.0\.0\.1'/'$PC_ADDR'/; s/'127\.0\.0\.2'/'$NODE1_ADDR'/; s/'127\.0\.0\.3'/'$NODE2_ADDR'/" \
  "$SEED" >"$DEMO/seed.sql"

mkdir -p "$DEMO/config" "$DEMO/node1-files"
echo "== demo site in $SITE"
if [[ "$DEMO_DB" == postgres ]]; then
  # A cluster of its own on a free port; the site's database "demo" in it.
  PG_SUPER=
  for port in $(seq 55800 55899); do
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
    if PG_SUPER=$("$PG_CLUSTER" start "$DEMO/pg" "$port" 2>"$DEMO/pg-cluster.log"); then break; fi
    PG_SUPER=
    "$PG_CLUSTER" destroy "$DEMO/pg" >/dev/null 2>&1 || true
  done
  if [[ -z "$PG_SUPER" ]]; then
    echo "demo: the PostgreSQL cluster did not start:" >&2
    cat "$DEMO/pg-cluster.log" >&2
    exit 1
  fi
  echo "== PostgreSQL cluster: $PG_SUPER"
  psql "$PG_SUPER" -qAtc "CREATE DATABASE demo"
  # The site tool fills the database and makes the roles drovana_server
  # (the server connects through site/drovana.pg as it) and drovana_client.
  "$SITE_TOOL" "$SITE" --operator admin --password demo --seed "$DEMO/seed.sql" \
    --pg "${PG_SUPER/dbname=postgres/dbname=demo}"
  echo "   site/drovana.pg: $(grep -v '^#' "$SITE/drovana.pg")"
else
  "$SITE_TOOL" "$SITE" --operator admin --password demo --seed "$DEMO/seed.sql"
fi

COM1=none
start_sim serialrack 7 "$SERIALRACK" --racks 5,6
if wait_for_line "$DEMO/serialrack.out" 50 '^ready '; then
  COM1=$(sed -n 's/^ready //p' "$DEMO/serialrack.out" | head -n 1)
  echo "== serial racks 5 and 6 on $COM1"
else
  echo "demo: serialrack did not start; COM1 stays unused:" >&2
  cat "$DEMO/serialrack.out" >&2 || true
fi

start_sim nodesim1 8 "$NODESIM" --name NODE1 --addr "$NODE1_ADDR" --peers "$PC_ADDR,$NODE2_ADDR" --rack 1:1 --rack 1:2 --rack 2:3 --ftp-dir "$DEMO/node1-files"
start_sim nodesim2 9 "$NODESIM" --name NODE2 --addr "$NODE2_ADDR" --peers "$PC_ADDR,$NODE1_ADDR" --rack 1:4
for n in 1 2; do
  wait_for_line "$DEMO/nodesim$n.out" 50 '^ready ' || echo "demo: nodesim $n is not ready." >&2
done
echo "== nodes NODE1 ($NODE1_ADDR) and NODE2 ($NODE2_ADDR) running"

echo "== server"
DROVANA_NET_ADDR=$PC_ADDR DROVANA_NET_BIND_OWN=1 DROVANA_NET_BCAST_TO=$NODE1_ADDR,$NODE2_ADDR \
  DROVANA_COM1="$COM1" XDG_CONFIG_HOME="$DEMO/config" \
  "$SERVER" "$SITE" &
SERVER_PID=$!
PIDS+=("$SERVER_PID")

# The server has taken the plant in when it has marked everything offline
# and loaded its tables; give it a moment, and see whether it is still up.
sleep 2
if ! kill -0 "$SERVER_PID" 2>/dev/null; then
  rc=0
  wait "$SERVER_PID" || rc=$?
  SERVER_PID=
  echo "== the server ended at once (exit status $rc): a build without its headless loop does;"
  echo "   a request written now stays pending:"
  "$SITE_TOOL" request "$SITE" 20
  exit 0
fi

request() {
  local rc=0
  echo "== request: $*"
  "$SITE_TOOL" request "$SITE" "$@" --wait 15 || rc=$?
  case $rc in
    0) ;;
    1) echo "   (the request failed)" ;;
    2) echo "   (no result in time)" ;;
    *) echo "   (the request could not be written)" ;;
  esac
}
request 20
request 4 --subtype 100
request 4 --subtype 103
# Give the racks a moment to come up, then work with them.
for _ in $(seq 1 20); do
  "$SITE_TOOL" status "$SITE" | grep -q "^rack 4 .*: connected" && break
  sleep 0.5
done
request 1 --subtype 2 --zone 1 --param 1=2            # QXV preset 2 on the building
request 2 --subtype 2 --zone 2 --param 1=1 --param 2=3 # Brevant preset 3, room 1, stage
request 9 --subtype 1 --zone 10005 --param 1=-1        # relay cycles of rack 5 (on COM1)
request 0 --subtype 1 --zone 10001 --param 1=20        # rack 1's configuration uploaded
# The network patch: NODE1's configuration and install files over IO_FTP.
printf 'demo configuration of NODE1\n' >"$SITE/NODE1.cfg"
printf 'demo install script\n' >"$SITE/install.cfg"
printf 'demo install archive\n' >"$SITE/install.arm"
request 6 --subtype 1 --zone 1                       # NODE1, the seed's patch 1
echo "   files NODE1 received: $(ls "$DEMO/node1-files" 2>/dev/null | tr '\n' ' ')"

echo "== node and rack status"
"$SITE_TOOL" status "$SITE"

if [[ -n "${DEMO_SECONDS:-}" ]]; then
  echo "== running for $DEMO_SECONDS s"
  end=$((SECONDS + DEMO_SECONDS))
  while ((SECONDS < end)) && kill -0 "$SERVER_PID" 2>/dev/null; do sleep 1; done
else
  echo "== running; Ctrl-C ends the demo"
  while kill -0 "$SERVER_PID" 2>/dev/null; do sleep 1; done
fi
if ! kill -0 "$SERVER_PID" 2>/dev/null; then echo "== the server ended"; fi
echo "== node and rack status"
"$SITE_TOOL" status "$SITE"
