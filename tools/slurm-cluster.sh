#!/usr/bin/env bash
# A throw-away single-node Slurm cluster on this machine, for trying and
# testing the Slurm path of calibrate_study().
#
#   tools/slurm-cluster.sh start [DIR]       start it; DIR holds everything
#   tools/slurm-cluster.sh stop DIR          stop it again
#   tools/slurm-cluster.sh run [DIR] -- CMD  start, run CMD against it, stop
#
# Installs slurm-wlm and munge (apt) when they are missing. Configuration,
# key, state, spool, sockets and logs live in DIR (default: a new folder under
# ${TMPDIR:-/tmp}); nothing under /etc is read or written. munged runs as the
# munge user, slurmctld -D and slurmd -D as root, each started here in the
# background with its process id kept in DIR/pids. `start` returns once
# sinfo shows the node idle, and writes DIR/env, which sets SLURM_CONF for
# the Slurm commands (sbatch, squeue, sinfo, scancel), QUILLMERE_SLURM=up
# for the package's Slurm tests and README check, and USER where it is unset:
#
#   . DIR/env; sinfo
#
# `stop` cancels the cluster's jobs, waits for them to end, terminates the
# daemons it started, by their ids, and deletes DIR but its log folder.
# When `start` fails, it stops what it had started and prints the end of the
# logs. Needs root (or sudo without a password).
#
# The node offers SLURM_CLUSTER_CPUS CPUs (default 4, whatever this machine
# has: Slurm is told to take the configured size) and most of the memory.
set -Eeuo pipefail

usage() {
  sed -n '5,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

cmd="${1:-}"
[ -n "$cmd" ] || usage
shift

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "slurm-cluster: needs root (or sudo)" >&2; exit 1; }
  exec sudo -n -E bash "$0" "$cmd" "$@"
fi

say() { echo "slurm-cluster: $*" >&2; }

# True when process `pid` is alive and runs the program `name`: a pid that
# has been reused by another program is never signalled.
is_ours() {
  local pid="$1" name="$2" comm
  comm="$(cat "/proc/$pid/comm" 2>/dev/null)" || return 1
  [ "$comm" = "$name" ]
}

# Terminates the processes listed in DIR/pids, last started first: SIGTERM,
# then SIGKILL after 15 s.
stop_daemons() {
  local dir="$1" lines i name pid k
  [ -f "$dir/pids" ] || return 0
  mapfile -t lines < "$dir/pids"
  for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
    read -r name pid <<<"${lines[$i]}"
    is_ours "$pid" "$name" || continue
    kill -TERM "$pid" 2>/dev/null || true
    for ((k = 0; k < 150; k++)); do
      is_ours "$pid" "$name" || break
      sleep 0.1
    done
    if is_ours "$pid" "$name"; then
      say "$name ($pid) did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      for ((k = 0; k < 50; k++)); do
        is_ours "$pid" "$name" || break
        sleep 0.1
      done
    fi
    say "stopped $name ($pid)"
  done
  rm -f "$dir/pids"
}

# Cancels every job of the cluster and waits (up to 30 s) until none is left
# running or completing, so that no job step outlives slurmd.
cancel_jobs() {
  local dir="$1" jobs k
  [ -f "$dir/slurm.conf" ] || return 0
  export SLURM_CONF="$dir/slurm.conf"
  jobs="$(timeout 10 squeue -h -o %A 2>/dev/null || true)"
  [ -n "$jobs" ] || return 0
  say "cancelling jobs $(echo $jobs)"
  # shellcheck disable=SC2086
  timeout 10 scancel $jobs 2>/dev/null || true
  for ((k = 0; k < 300; k++)); do
    [ -z "$(timeout 10 squeue -h -o %A 2>/dev/null || true)" ] && return 0
    sleep 0.1
  done
  say "jobs still listed after 30 s: $(timeout 10 squeue -h 2>/dev/null | tr '\n' ';')"
}

do_stop() {
  local dir="$1"
  [ -d "$dir" ] || { say "no cluster folder $dir"; return 0; }
  [ -f "$dir/.slurm-cluster" ] || { say "$dir was not made by this script"; return 1; }
  cancel_jobs "$dir"
  stop_daemons "$dir"
  find "$dir" -mindepth 1 -maxdepth 1 ! -name log -exec rm -rf {} +
  say "stopped; logs in $dir/log"
}

install_missing() {
  local missing=""
  for p in slurmctld slurmd sinfo sbatch squeue scancel munged munge; do
    command -v "$p" >/dev/null 2>&1 || missing="yes"
  done
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null 2>&1 || { say "Slurm is not installed and there is no apt-get"; return 1; }
  say "installing slurm-wlm and munge"
  # Where an init system runs, the packages may start daemons of their own
  # with the configuration in /etc: those are the system's, and this cluster
  # neither uses nor stops them (its ports and munge socket are its own).
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    slurm-wlm munge >/dev/null
}

# A TCP port on which nothing listens on this machine, from a random start,
# so that several clusters (or a system Slurm) do not clash.
free_port() {
  local p k
  for ((k = 0; k < 200; k++)); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! grep -qx "$p" "$dir/ports" 2>/dev/null; then
      echo "$p" >> "$dir/ports"
      echo "$p"
      return 0
    fi
  done
  return 1
}

wait_until() {
  local what="$1" tries="$2"
  shift 2
  for ((k = 0; k < tries; k++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  say "timed out waiting for $what"
  return 1
}

node_idle() {
  [ "$(sinfo -h -N -n "$node" -o %t 2>/dev/null)" = "idle" ]
}

munge_works() {
  munge --socket="$dir/munge/run/munge.socket" -n | unmunge --socket="$dir/munge/run/munge.socket"
}

start_failed() {
  say "could not start the cluster; the end of its logs:"
  for f in "$dir"/log/*; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 15 "$f" >&2
  done
  stop_daemons "$dir"
}

do_start() {
  dir="${1:-}"
  if [ -z "$dir" ]; then
    dir="$(mktemp -d "${TMPDIR:-/tmp}/slurm-cluster.XXXXXX")"
  fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [ -f "$dir/pids" ]; then
    say "$dir already has a cluster (stop it first: $0 stop $dir)"
    return 1
  fi
  install_missing
  id munge >/dev/null 2>&1 || { say "there is no munge user"; return 1; }
  # munged, as the munge user, must reach its key and socket in DIR.
  local up="$dir"
  while [ "$up" != "/" ]; do
    up="$(dirname "$up")"
    if ! setpriv --reuid=munge --regid=munge --init-groups test -x "$up"; then
      say "the munge user cannot enter $up, so not $dir either: choose a folder elsewhere"
      return 1
    fi
  done
  touch "$dir/.slurm-cluster"
  rm -f "$dir/ports"
  # munged and the job steps reach into this folder as other users.
  chmod 755 "$dir"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
  trap start_failed ERR
  trap 'start_failed; exit 1' INT TERM

  # munge: a key of its own, readable by the munge user only, and a socket
  # in a folder every user can reach.
  mkdir -p "$dir/munge/key" "$dir/munge/run"
  dd if=/dev/urandom of="$dir/munge/key/munge.key" bs=1024 count=1 status=none
  chown -R munge:munge "$dir/munge"
  chmod 755 "$dir/munge" "$dir/munge/run"
  chmod 700 "$dir/munge/key"
  chmod 400 "$dir/munge/key/munge.key"
  setpriv --reuid=munge --regid=munge --init-groups \
    munged -F --key-file="$dir/munge/key/munge.key" --socket="$dir/munge/run/munge.socket" \
    --pid-file="$dir/munge/run/munged.pid" --seed-file="$dir/munge/key/munged.seed" \
    --log-file=/dev/null </dev/null >>"$dir/log/munged.log" 2>&1 &
  echo "munged $!" >> "$dir/pids"
  wait_until "munged" 100 munge_works

  node="$(hostname -s)"
  local cpus="${SLURM_CLUSTER_CPUS:-4}"
  local mem_mb
  mem_mb=$(awk '/^MemTotal:/ { printf "%d", $2 / 1024 * 0.8 }' /proc/meminfo)
  local ctld_port slurmd_port
  ctld_port="$(free_port)"
  slurmd_port="$(free_port)"
  cat > "$dir/slurm.conf" <<EOF
# A single-node cluster made by tools/slurm-cluster.sh.
ClusterName=quillmere
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/run/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
MailProg=/bin/true
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
KillWait=5
MinJobAge=60
InactiveLimit=0
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem_mb State=UNKNOWN
PartitionName=main Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$dir/slurm.conf"

  slurmctld -D -i -f "$dir/slurm.conf" </dev/null >>"$dir/log/slurmctld.out" 2>&1 &
  echo "slurmctld $!" >> "$dir/pids"
  wait_until "slurmctld" 150 scontrol ping
  slurmd -D -N "$node" -f "$dir/slurm.conf" </dev/null >>"$dir/log/slurmd.out" 2>&1 &
  echo "slurmd $!" >> "$dir/pids"
  wait_until "the node to be idle" 300 node_idle
  trap - ERR INT TERM

  # QUILLMERE_SLURM=up lets the package's Slurm tests and README check use it.
  # USER too, where the shell has none (CI, sudo, containers): batchtools
  # finds its jobs with squeue --user=$USER and takes those it cannot see for
  # expired.
  printf "export SLURM_CONF='%s'\nexport QUILLMERE_SLURM=up\nexport USER=\"\${USER:-\$(id -un)}\"\n" \
    "$dir/slurm.conf" > "$dir/env"
  say "up: node $node idle with $cpus CPUs, ${mem_mb} MB (. $dir/env to use it; $0 stop $dir)"
}

case "$cmd" in
  start)
    [ $# -le 1 ] || usage
    do_start "${1:-}"
    echo "$dir"
    ;;
  stop)
    [ $# -eq 1 ] || usage
    do_stop "$1"
    ;;
  run)
    dir=""
    if [ $# -gt 0 ] && [ "$1" != "--" ]; then dir="$1"; shift; fi
    [ "${1:-}" = "--" ] || usage
    shift
    [ $# -gt 0 ] || usage
    do_start "$dir"
    trap 'do_stop "$dir"' EXIT
    trap 'exit 130' INT TERM
    status=0
    SLURM_CONF="$dir/slurm.conf" QUILLMERE_SLURM=up USER="${USER:-$(id -un)}" "$@" || status=$?
    exit "$status"
    ;;
  *)
    usage
    ;;
esac
