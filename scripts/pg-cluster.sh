#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, benchmarks and the demo.
#
#   pg-cluster.sh start DIR PORT   makes a new cluster in DIR (or starts the one
#                                  already there again) and prints the conninfo
#                                  of its superuser on stdout
#   pg-cluster.sh stop DIR         stops it (fast shutdown); start brings it back
#   pg-cluster.sh restart DIR      stops and starts it
#   pg-cluster.sh kill DIR         kills the postmaster (SIGKILL), as a crash would
#   pg-cluster.sh stop-now DIR     stops it at once (immediate shutdown): every
#                                  session is ended without a word to its client
#   pg-cluster.sh destroy DIR      stops it and removes everything it made
#   pg-cluster.sh conninfo DIR     prints the superuser's conninfo again
#
# The cluster listens on its own socket directory (local connections: trust)
# and on 127.0.0.1 (TCP: the superuser is trusted; every other role logs in
# with its scram-sha-256 password, e.g. from a password file).  Extra listen
# addresses (other loopback addresses standing in for other PCs) come from
# PG_CLUSTER_LISTEN, e.g. PG_CLUSTER_LISTEN=127.0.0.1,127.0.0.2.
# PG_CLUSTER_DURABLE=1 keeps fsync on (benchmarks); by default a test cluster
# does not sync to disk.
#
# Run as root, the server runs as the `postgres` user (initdb refuses root);
# run as any other user, as that user.  The cluster's files live in DIR/cluster
# or, when the postgres user cannot reach DIR or a socket path there would be
# too long, in a private directory under /tmp that DIR/cluster points to.
set -euo pipefail

die() { echo "pg-cluster.sh: $*" >&2; exit 1; }
usage() { die "usage: pg-cluster.sh start DIR PORT | stop DIR | stop-now DIR | restart DIR | kill DIR | destroy DIR | conninfo DIR"; }

find_bindir() {
  local d
  if command -v pg_config >/dev/null 2>&1; then
    d=$(pg_config --bindir 2>/dev/null || true)
    if [ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return; fi
  fi
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return; fi
  done
  die "no PostgreSQL server binaries found (install the postgresql package)"
}

AS=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "running as root needs the postgres user (install the postgresql package)"
  AS=(runuser -u postgres --)
fi

[ $# -ge 2 ] || usage
CMD=$1
DIR=$2
case "$DIR" in /*) ;; *) DIR="$(pwd)/$DIR" ;; esac
DIR=${DIR%/}
HOME_LINK="$DIR/cluster"

home() {  # the cluster's own directory
  [ -e "$HOME_LINK" ] || die "no cluster in $DIR"
  readlink -f "$HOME_LINK"
}

conninfo() {
  local h; h=$(home)
  echo "host=$h/sock port=$(cat "$h/port") user=postgres dbname=postgres"
}

pgctl() {  # args for pg_ctl
  local h; h=$(home)
  "${AS[@]}" "$(find_bindir)/pg_ctl" -D "$h/data" -l "$h/log" "$@"
}

running() {
  local h; h=$(home)
  "${AS[@]}" "$(find_bindir)/pg_ctl" -D "$h/data" status >/dev/null 2>&1
}

start_server() {
  local h fd; h=$(home)
  # The server outlives this script: it must not keep open any descriptor
  # the caller gave us beyond the standard three (a pipe the caller reads to
  # its end would never end).
  for fd in $(ls /proc/$$/fd 2>/dev/null); do
    [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null || true
  done
  # -w waits until the server accepts connections; the timeout is generous
  # because the machine may be loaded.
  if ! pgctl -w -t 60 start >/dev/null; then
    echo "pg-cluster.sh: the server did not start; its log:" >&2
    tail -30 "$h/log" >&2 || true
    exit 1
  fi
}

make_cluster() {
  local port=$1 bindir h
  bindir=$(find_bindir)
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1024 ] && [ "$port" -le 65535 ] \
    || die "PORT must be a number in 1024..65535"
  mkdir -p "$DIR"
  # Where the cluster lives: DIR/cluster when its server user can write there
  # and a socket path fits (sun_path holds 107 bytes), else under /tmp.
  h="$DIR/cluster"
  local inplace=1
  local sockfile="/sock/.s.PGSQL.$port.lock"
  if [ $(( ${#h} + ${#sockfile} )) -gt 100 ]; then inplace=0; fi
  if [ $inplace -eq 1 ]; then
    mkdir -p "$h"
    if ((${#AS[@]})); then
      chown postgres: "$h"
      "${AS[@]}" test -w "$h" 2>/dev/null || { rmdir "$h"; inplace=0; }
    fi
  fi
  if [ $inplace -eq 0 ]; then
    h=$(mktemp -d "/tmp/drovana-pg.XXXXXX")
    ((${#AS[@]})) && chown postgres: "$h"
    ln -s "$h" "$HOME_LINK"
  fi
  chmod 700 "$h"
  "${AS[@]}" mkdir -p "$h/sock"
  "${AS[@]}" sh -c "echo $port > '$h/port'"
  if ! "${AS[@]}" "$bindir/initdb" -D "$h/data" -U postgres -A trust -E UTF8 \
        --locale=C.UTF-8 --no-sync >"$DIR/initdb.log" 2>&1; then
    cat "$DIR/initdb.log" >&2
    die "initdb failed"
  fi
  local listen=${PG_CLUSTER_LISTEN:-127.0.0.1}
  local fsync=off
  [ "${PG_CLUSTER_DURABLE:-0}" = 1 ] && fsync=on
  "${AS[@]}" sh -c "cat >> '$h/data/postgresql.conf'" <<EOF

# ---- throwaway cluster (pg-cluster.sh) ----
port = $port
listen_addresses = '$listen'
unix_socket_directories = '$h/sock'
max_connections = 200
shared_buffers = 32MB
fsync = $fsync
synchronous_commit = $fsync
full_page_writes = $fsync
password_encryption = scram-sha-256
log_min_messages = warning
log_connections = off
EOF
  # Local connections are trusted; over TCP only the superuser is, every
  # other role gives its password.
  "${AS[@]}" sh -c "cat > '$h/data/pg_hba.conf'" <<EOF
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       all                      trust
host    all       postgres  127.0.0.1/32   trust
host    all       postgres  ::1/128        trust
host    all       all       127.0.0.0/8    scram-sha-256
host    all       all       ::1/128        scram-sha-256
EOF
}

case "$CMD" in
  start)
    [ $# -eq 3 ] || usage
    if [ -e "$HOME_LINK/data/PG_VERSION" ]; then
      [ "$(cat "$(home)/port")" = "$3" ] || die "the cluster in $DIR uses port $(cat "$(home)/port"), not $3"
      running || start_server
    else
      make_cluster "$3"
      start_server
    fi
    conninfo
    ;;
  stop)
    [ $# -eq 2 ] || usage
    if running; then pgctl -w -t 60 -m fast stop >/dev/null; fi
    ;;
  stop-now)
    [ $# -eq 2 ] || usage
    if running; then pgctl -w -t 60 -m immediate stop >/dev/null; fi
    ;;
  restart)
    [ $# -eq 2 ] || usage
    if running; then pgctl -w -t 60 -m fast stop >/dev/null; fi
    start_server
    ;;
  kill)
    [ $# -eq 2 ] || usage
    pid=$(head -1 "$(home)/data/postmaster.pid" 2>/dev/null || true)
    [ -n "$pid" ] || die "the cluster in $DIR is not running"
    # The whole server dies at once, as when the machine's OOM killer or a
    # crash takes it: the postmaster and every backend.  Wait until they are
    # gone, so that a start right after finds its shared memory free.
    pids="$pid $(pgrep -P "$pid" | tr '\n' ' ' || true)"
    kill -KILL $pids 2>/dev/null || true
    for _ in $(seq 1 200); do
      alive=0
      for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
      [ $alive -eq 0 ] && break
      sleep 0.05
    done
    ;;
  destroy)
    [ $# -eq 2 ] || usage
    if [ -e "$HOME_LINK" ]; then
      h=$(home)
      if running; then pgctl -w -t 60 -m immediate stop >/dev/null || true; fi
      rm -rf "$h"
      rm -rf "$HOME_LINK"
    fi
    rm -f "$DIR/initdb.log"
    ;;
  conninfo)
    [ $# -eq 2 ] || usage
    conninfo
    ;;
  *) usage ;;
esac
