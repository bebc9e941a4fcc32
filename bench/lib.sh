# Shared helpers for the benchmarks: CPU sets, a throwaway nginx, wrk parsing. Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Every benchmark runs in a network namespace of its own, with only a loopback: port 8080 and
# the peers' ports are then its alone, whatever tests or other benchmarks run on the machine.
# TAVO_BENCH_SHARED_NETWORK=1 keeps the host's network (and then the port lock below matters).
if [ -z "${TAVO_BENCH_PRIVATE_NETWORK:-}" ] && [ "${TAVO_BENCH_SHARED_NETWORK:-}" != 1 ]; then
  exec env TAVO_BENCH_PRIVATE_NETWORK=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

# The release build, always: a sanitizer build measures the sanitizer. TAVO_BINARY picks another.
tavo_binary=${TAVO_BINARY:-$bench_root/build/release/src/service/tavo}

# describe_binary: one line naming the binary measured, its build type and any sanitizer in it.
describe_binary() {
  local real type cache sanitizers=""
  real=$(readlink -f "$tavo_binary" 2>/dev/null || echo "$tavo_binary")
  cache=$(dirname "$real")
  while [ "$cache" != / ] && [ ! -f "$cache/CMakeCache.txt" ]; do cache=$(dirname "$cache"); done
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache/CMakeCache.txt" 2>/dev/null || true)
  grep -q __asan_init "$real" 2>/dev/null && sanitizers+=" AddressSanitizer"
  grep -q __tsan_init "$real" 2>/dev/null && sanitizers+=" ThreadSanitizer"
  grep -q __ubsan_handle "$real" 2>/dev/null && sanitizers+=" UBSan"
  echo "binary: $real (build type ${type:-unknown}${sanitizers:+, with$sanitizers})"
  [ -z "$sanitizers" ] || echo "bench: WARNING: a sanitizer build; its figures say nothing of the release build" >&2
}

# Takes the lock tests and benchmarks share for port 8080 on the host's network into the fd named
# by $1; in a private network namespace the port is ours and there is nothing to wait for.
take_port_lock() {
  [ -n "${TAVO_BENCH_PRIVATE_NETWORK:-}" ] && return 0
  exec {port_lock}>/tmp/tavo-test-port-8080.lock
  flock "$port_lock"
}

# Servers get the first half of the CPUs this process may use, wrk the second half, so load
# generation never competes with the server under test. With 2 CPUs each side gets one.
cpus=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
half=$(( ${#cpus[@]} / 2 )); [ "$half" -ge 1 ] || half=1
server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
client_cpus=$(IFS=,; echo "${cpus[*]:$half}")
[ -n "$client_cpus" ] || client_cpus=$server_cpus
# On a shared machine, TAVO_BENCH_SERVER_CPUS and TAVO_BENCH_CLIENT_CPUS ("2-5", "6,7,8") choose
# disjoint sets by hand.
server_cpus=${TAVO_BENCH_SERVER_CPUS:-$server_cpus}
client_cpus=${TAVO_BENCH_CLIENT_CPUS:-$client_cpus}
count_cpus() { python3 -c 'import sys; n=0
for p in sys.argv[1].split(","):
    a,_,b=p.partition("-"); n += int(b or a)-int(a)+1
print(n)' "$1"; }
server_threads=$(count_cpus "$server_cpus")
client_threads=$(count_cpus "$client_cpus")

# start_nginx DIR PORT "server-block body": writes a config and starts nginx with as many
# workers as tavo has threads, on the server CPUs.
start_nginx() {
  local dir=$1 port=$2 body=$3
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$port reuseport;
    $body
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout.log" 2>&1 &
  nginx_pid=$!
  wait_port "$port"
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# run_wrk URL CONNECTIONS SECONDS -> prints "rps p50_ms p99_ms mbps"
run_wrk() {
  local url=$1 conns=$2 secs=$3 threads=$client_threads
  [ "$threads" -le "$conns" ] || threads=$conns
  taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$url" 2>/dev/null |
    awk '
      function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
      function mb(v) { if (v ~ /GB$/) return v*1024; if (v ~ /MB$/) return v+0; if (v ~ /KB$/) return v/1024; return v/1048576 }
      /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
      /^Requests\/sec:/ { rps = $2 } /^Transfer\/sec:/ { tr = mb($2) }
      END { printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, tr }'
}

# cpu_ticks PID...: the CPU time (user and system, in clock ticks) the processes and their direct
# children (nginx's workers) have used so far. On a machine shared with other work the rates
# follow the scheduler's share; CPU time per request follows what each server pays per request.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p"; done); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# run_wrk_cpu URL CONNECTIONS SECONDS PID... -> "rps p50_ms p99_ms mbps cpu_us_per_request"
run_wrk_cpu() {
  local url=$1 conns=$2 secs=$3 before after line
  shift 3
  before=$(cpu_ticks "$@")
  line=$(run_wrk "$url" "$conns" "$secs")
  after=$(cpu_ticks "$@")
  awk -v l="$line" -v t="$(getconf CLK_TCK)" -v c=$((after - before)) -v s="$secs" 'BEGIN {
    split(l, f, " "); n = f[1] * s; printf "%s %.1f\n", l, (n > 0 ? c / t * 1e6 / n : 0) }'
}

median() { sort -g | awk '{a[NR]=$1} END { if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a/b; else print "n/a" }'; }

# start_tavo WORKDIR [NAME=VALUE ...]: starts tavo on the server CPUs in WORKDIR with
# TAVO_DATABASE_TYPE=postgres and the given variables, and sets tavo_pid. Only one process may
# hold 8080: it takes the lock the integration tests take, waits for the port to be free and
# makes sure the listener is this tavo before anything is measured. Returns 1 when it cannot.
listener_pid() { ss -ltnpH "sport = :8080" 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
start_tavo() {
  local dir=$1; shift
  mkdir -p "$dir"
  take_port_lock
  tavo_pid=
  for _ in $(seq 1 60); do
    if [ -n "$(listener_pid)" ]; then
      echo "bench: port 8080 is busy; waiting" >&2
      sleep 5
      continue
    fi
    (cd "$dir" && exec env TAVO_DATABASE_TYPE=postgres "$@" taskset -c "$server_cpus" "$tavo_binary" \
      >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
    tavo_pid=$!
    wait_port 8080 && [ "$(listener_pid)" = "$tavo_pid" ] && return 0
    kill "$tavo_pid" 2>/dev/null; wait "$tavo_pid" 2>/dev/null; tavo_pid=
  done
  echo "bench: tavo did not get port 8080" >&2
  cat "$dir/stderr.txt" >&2 2>/dev/null
  return 1
}

# The counting allocator (bench/alloc/count.c), built into DIR; prints the library's path.
build_alloc_shim() {
  cc -O2 -shared -fPIC -o "$1/count.so" "$bench_root/bench/alloc/count.c" -lpthread && echo "$1/count.so"
}

# run_wrk_requests URL CONNECTIONS SECONDS -> the number of responses wrk read
run_wrk_requests() {
  local threads=$client_threads
  [ "$threads" -le "$2" ] || threads=$2
  taskset -c "$client_cpus" wrk -t "$threads" -c "$2" -d "${3}s" "$1" 2>/dev/null | awk '/requests in/ { print $1 }'
}

# allocations_per_request COUNT_FILE URL [CONNECTIONS]: against a tavo started with the counting
# allocator, warms the connections up, then divides the allocations made during a 3 s run by the
# requests served in it. The count is written every 50 ms, so it is read after a pause.
allocations_per_request() {
  local file=$1 url=$2 conns=${3:-64} before after requests
  run_wrk_requests "$url" "$conns" 1 >/dev/null
  sleep 0.2; before=$(cat "$file")
  requests=$(run_wrk_requests "$url" "$conns" 3)
  sleep 0.2; after=$(cat "$file")
  awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN { if (n > 0) printf "%.2f\n", (b - a) / n; else print "n/a" }'
}
