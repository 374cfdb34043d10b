# The helpers of bench/run, sourced at its top. They work in the run's folders, which bench/run
# names before it calls any of them: top, bench, out (the bench build), run (this run's
# folder), raw (its raw results), cgroot (its cpuacct cgroup), node_bin.

# ---- leaving: one EXIT trap runs every action registered here, the last registered first.
exit_actions=()
at_exit() { exit_actions+=("$*"); }
run_exit_actions() {
  local i
  for ((i = ${#exit_actions[@]} - 1; i >= 0; i--)); do eval "${exit_actions[i]}" || true; done
}

# ---- raw results
# The settings a section measured with, beside its results: the report takes them from here.
param() { echo "$1=$2" >> "$raw/params.txt"; }
count_lines() { wc -l < "$1" | tr -d ' '; }

# ---- time. Sleeps without starting a process: a read with a time-out on a pipe nobody writes.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }
now_us() { printf -v "$1" '%s' "${EPOCHREALTIME/./}"; }
sleep_until() { # MICROSECONDS_SINCE_EPOCH
  local t left
  now_us t
  left=$(($1 - t))
  if [ "$left" -gt 0 ]; then
    printf -v left '%d.%06d' $((left / 1000000)) $((left % 1000000))
    nap "$left"
  fi
}

# ---- wall times, by hyperfine -N, in rounds: each command once a round, the order turning
# every round, the rounds after the warm-up ones merged into one hyperfine export (the times
# by command). A run's time drifts with what the machine does besides (under Wine by tens of
# milliseconds), and one command's runs all in a row would take one stretch of that drift.
interleaved() { # JSON WARMUP RUNS NAME COMMAND PREPARE [NAME COMMAND PREPARE]...
  local json=$1 warmup=$2 runs=$3 rounds round k c
  rounds=$run/rounds/$(basename "$json" .json)
  shift 3
  local -a names=() commands=() prepares=() args
  while [ $# -ge 3 ]; do
    names+=("$1") commands+=("$2") prepares+=("$3")
    shift 3
  done
  mkdir -p "$rounds"
  for ((round = 0; round < warmup + runs; round++)); do
    args=()
    for ((k = 0; k < ${#names[@]}; k++)); do
      c=$(((k + round) % ${#names[@]}))
      args+=(--prepare "${prepares[c]}" -n "${names[c]}" "${commands[c]}")
    done
    hyperfine -N --style none --runs 1 --export-json "$rounds/$round.json" "${args[@]}"
  done
  "$node_bin" -e '
    const [folder, from, to] = process.argv.slice(1);
    const times = {};
    for (let i = Number(from); i < Number(to); i++) {
      const rounds = JSON.parse(require("fs").readFileSync(`${folder}/${i}.json`, "utf8"));
      for (const r of rounds.results) (times[r.command] ??= []).push(...r.times);
    }
    const results = Object.entries(times).map(([command, t]) => ({ command, times: t }));
    console.log(JSON.stringify({ results }));
  ' "$rounds" "$warmup" $((warmup + runs)) > "$json"
}

# ---- the machine's load
machine_busy() { # -> busy_j, total_j: jiffies of all CPUs since boot
  local cpu user nice system idle iowait irq softirq steal rest
  read -r cpu user nice system idle iowait irq softirq steal rest < /proc/stat
  busy_j=$((user + nice + system + irq + softirq + steal))
  total_j=$((busy_j + idle + iowait))
}
# Other sessions share this machine: waits until the CPUs were at most MAX_PCT busy over
# WINDOW seconds, for at most MAX_WAIT seconds, so the figures are ours and not a neighbour's.
# Appends to quiet.tsv how long it waited and how busy the machine last was.
wait_quiet() { # SECTION MAX_PCT WINDOW MAX_WAIT
  local b t pct start now tries quiet=no
  [ -s "$raw/quiet.tsv" ] || printf 'section\twaited_s\tlast_busy_pct\tquiet\n' > "$raw/quiet.tsv"
  now_us start
  for ((tries = 0; ; tries++)); do
    machine_busy
    b=$busy_j t=$total_j
    nap "$3"
    machine_busy
    pct=$((100 * (busy_j - b) / (total_j - t)))
    if [ "$pct" -le "$2" ]; then quiet=yes; break; fi
    now_us now
    [ $(((now - start) / 1000000)) -ge "$4" ] && break
    [ "$tries" = 0 ] && echo "bench: the machine is ${pct}% busy; waiting for it to calm down ($4 s at most)"
    nap 8
  done
  now_us now
  printf '%s\t%d\t%d\t%s\n' "$1" $(((now - start) / 1000000)) "$pct" "$quiet" >> "$raw/quiet.tsv"
  [ "$quiet" = yes ] || echo "bench: the machine stayed busy; measuring anyway (results.md shows how busy)"
}
# A section's share of the machine: ours (this run's cgroup) and everyone else's.
mark() { # SECTION start|end
  machine_busy
  [ -s "$raw/load.tsv" ] ||
    printf 'section\tedge\tbusy_jiffies\ttotal_jiffies\tbench_ns\thz\n' > "$raw/load.tsv"
  printf '%s\t%s\t%d\t%d\t%s\t%s\n' "$1" "$2" "$busy_j" "$total_j" "$(<"$cgroot/cpuacct.usage")" \
    "$(getconf CLK_TCK)" >> "$raw/load.tsv"
}
begin() { # SECTION: on a quiet machine, as bench/run's quiet_pct, quiet_window and quiet_wait say
  echo "bench: $1"
  wait_quiet "$1" "$quiet_pct" "$quiet_window" "$quiet_wait"
  mark "$1" start
}

# ---- the run's cgroups. Every process in them was started by this run (nothing else is ever
# moved in), so whatever is left in them at the end is ended there, by its pid.
enter_cgroup() { # CGROUP
  mkdir "$1"
  echo $$ > "$1/cgroup.procs"
}
leave_cgroups() {
  echo $$ 2>/dev/null > /sys/fs/cgroup/cpuacct/cgroup.procs || true
  [ -d "$cgroot" ] || return 0
  local g p i left sig
  for sig in TERM KILL; do
    for ((i = 0; i < 40; i++)); do
      left=0
      for g in "$cgroot" "$cgroot"/*/; do
        [ -r "$g/cgroup.procs" ] || continue
        while read -r p; do
          left=1
          kill -"$sig" "$p" 2>/dev/null || true
        done < "$g/cgroup.procs"
      done
      [ "$left" = 0 ] && break 2
      nap 0.05
    done
  done
  # Programs our runs started may still be on their way out (Wine's rundll32, say).
  for ((i = 0; i < 200; i++)); do
    for g in "$cgroot"/*/; do [ -d "$g" ] && rmdir "$g" 2>/dev/null; done
    rmdir "$cgroot" 2>/dev/null && break
    nap 0.05
  done
}

# ---- the port and the sample server
port_open() { (exec 3<>/dev/tcp/127.0.0.1/3900) 2>/dev/null; }
wait_port() { # open|closed SECONDS
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    if [ "$1" = open ]; then port_open && return 0; else port_open || return 0; fi
    nap 0.05
  done
  echo "bench: port 3900 never became $1" >&2
  return 1
}
# Install folders laid out as a release: the launcher, runtime/node (the bench runtime, which
# becomes this machine's Node), and the app. The peers are handed the same folder.
lay_out() { # FOLDER SERVER_SCRIPT
  mkdir -p "$1/runtime"
  cp "$out/launcher/quenmark" "$1/quenmark"
  cp "$out/bench-runtime" "$1/runtime/node"
  cp -R "$top/sample/app" "$1/app"
  cp "$2" "$1/app/src/velthorn-server.mjs"
}
start_sample_server() { # -> server: the server already answering, for the hand-off figures
  (cd "$top/sample/app" && PORT=3900 VELTHORN_DATA_DIR=$run/data/server exec "$node_bin" \
    src/velthorn-server.mjs) >>"$run/logs/server.log" 2>&1 &
  server=$!
  local i
  for ((i = 0; i < 100; i++)); do "$out/bench-probe" && return 0; nap 0.05; done
  echo "bench: the sample server never answered" >&2
  return 1
}
start_silent_server() { # -> server: accepts and never answers
  (exec "$node_bin" "$bench/silent-server.mjs") >>"$run/logs/silent.log" 2>&1 &
  server=$!
  wait_port open 10
}
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  wait_port closed 5
}

# ---- other connections on the machine, for the owner check's figure
# Sockets in the kernel's TCP tables, both families.
tcp_sockets() {
  local n=0 f
  for f in /proc/net/tcp /proc/net/tcp6; do
    if [ -r "$f" ]; then n=$((n + $(count_lines "$f") - 1)); fi
  done
  echo "$n"
}
hold_connections() { # COUNT -> holder: COUNT established loopback connections, held
  "$out/hold-connections" "$1" > "$run/hold.out" 2>>"$run/logs/hold.log" &
  holder=$!
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$run/hold.out" && return 0
    ended "$holder" && break
    nap 0.1
  done
  echo "bench: hold-connections $1 never became ready (see $run/logs/hold.log)" >&2
  return 1
}
release_connections() {
  kill -TERM "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

# ---- supervised runs. Each runs in cgroups of its own: the supervisor and every helper it
# starts in one (cpuacct.usage: their CPU, exited helpers included), the server in the other
# (the bench runtime moves itself there before it becomes Node).
tool_command() { # TOOL INSTALL -> the command in the array cmd
  case $1 in
    ours) cmd=("$2/quenmark") ;;
    shell) cmd=("$bench/peer.sh" "$2") ;;
    node) cmd=("$node_bin" "$bench/node-peer.mjs" "$2") ;;
  esac
}
start_tool() { # TOOL INSTALL NAME -> pid, sup, srv
  sup=$cgroot/sup-$3 srv=$cgroot/srv-$3
  mkdir "$sup" "$srv"
  tool_command "$1" "$2"
  BENCH_SERVER_CGROUP=$srv "$out/cg-exec" "$sup" "${cmd[@]}" </dev/null >>"$run/logs/$1.log" 2>&1 &
  pid=$!
}
ended() { # PID: gone or a zombie
  local stat
  [ -r "/proc/$1/stat" ] || return 0
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
leftover() { # PID: what it is and where each of its threads waits
  local t state wchan text
  text="$(tr '\0' ' ' 2>/dev/null < "/proc/$1/cmdline")"
  for t in /proc/"$1"/task/*; do
    read -r state < <(awk '/^State:/ {print $2}' "$t/status" 2>/dev/null)
    read -r wchan 2>/dev/null < "$t/wchan" || wchan=?
    text+=" [${t##*/} $state $wchan]"
  done
  echo "$text"
}
stop_tool() { # asks the tool started last to stop as a user's session would, then makes sure all is gone
  local i p g live
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do ended "$pid" && break; nap 0.05; done
  if ! ended "$pid"; then
    echo "bench: $pid did not stop on SIGTERM" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  # A process that has ended but waits for init to reap it (an orphaned server: init here
  # can take seconds) counts as gone; a cgroup that cannot be removed yet goes at the end.
  for g in "$srv" "$sup"; do
    for ((i = 0; i < 100; i++)); do
      live=()
      while read -r p; do ended "$p" || live+=("$p"); done < "$g/cgroup.procs"
      [ ${#live[@]} = 0 ] && break
      nap 0.05
    done
    for p in "${live[@]}"; do
      echo "bench: $p outlived its supervisor (${g##*/}) by 5 s: $(leftover "$p"); killed" >&2
      kill -KILL "$p" 2>/dev/null || true
    done
    rmdir "$g" 2>/dev/null || true
  done
  wait_port closed 5
}
# Voluntary context switches of every thread of every process in the cgroup, as "tid count".
switches() { # CGROUP ARRAY_NAME
  local -n into=$2
  into=()
  local p t k v
  while read -r p; do
    for t in /proc/"$p"/task/*; do
      while read -r k v; do
        if [ "$k" = voluntary_ctxt_switches: ]; then into[${t##*/}]=$v; fi
      done 2>/dev/null < "$t/status" || true
    done
  done < "$1/cgroup.procs"
}
status_field() { # PID FIELD -> value in kB (0 when unreadable)
  local k v rest
  while read -r k v rest; do
    if [ "$k" = "$2:" ]; then echo "$v"; return; fi
  done 2>/dev/null < "/proc/$1/status" || true
  echo 0
}
