# Shared helpers for the benchmarks: CPU sets, a throwaway nginx, wrk parsing. Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tavo_binary=${TAVO_BINARY:-$bench_root/build/tavo}

# Servers get the first half of the CPUs this process may use, wrk the second half, so load
# generation never competes with the server under test. With 2 CPUs each side gets one.
cpus=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
half=$(( ${#cpus[@]} / 2 )); [ "$half" -ge 1 ] || half=1
server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
client_cpus=$(IFS=,; echo "${cpus[*]:$half}")
[ -n "$client_cpus" ] || client_cpus=$server_cpus
server_threads=$half
client_threads=$(( ${#cpus[@]} - half )); [ "$client_threads" -ge 1 ] || client_threads=1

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
  exec {port_lock}>/tmp/tavo-test-port-8080.lock
  flock "$port_lock"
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
