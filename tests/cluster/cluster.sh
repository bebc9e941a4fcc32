# A fleet of tavo instances on one machine, sourced by tests/cluster/run and bench/cluster/run.
#
# Topology: a hub network namespace holds PostgreSQL, Redis, the worker and nginx; each instance
# runs in a namespace of its own, joined to the hub by a veth pair (hub side 10.77.N.1, instance
# side 10.77.N.2). nginx listens in the hub on 127.0.0.1:8000 (balanced over every instance) and on
# 8000+N (instance N alone), and sets the identity headers from the client's X-Test-User, as an
# authenticating proxy would. The balancing part is docs/deploy/instances.conf's (keep-alive
# connections, proxy_next_upstream) but for max_fails=0: with max_fails=3 fail_timeout=5s each
# restarted instance is ejected for 5 s after its few refused connects, and three restarted less
# than 5 s apart leave nginx no live upstream. With max_fails=0 a refused connect only sends that
# request on to the next instance. cluster_upstream_flags, cluster_upstream_extra and
# cluster_proxy_extra replace these settings. Each instance trusts exactly the
# hub's address on its own link (the hub's second address there, 10.77.N.3, is a client it does
# not trust). The instances share the source and target folders, as they would on a shared
# filesystem.
#
#   cluster_available                       whether namespaces and veth pairs can be made here
#   cluster_up DIR INSTANCES                namespaces, PostgreSQL and Redis (schema applied)
#   cluster_start_worker [NAME=VALUE...]    the reference worker in the hub
#   cluster_start_instance N [NAME=VALUE...]  instance N, waiting until it listens
#   cluster_stop_instance N [SIGNAL]        signal (default TERM) and reap; sets cluster_exit
#   cluster_start_nginx [COUNT]             nginx over instances 1..COUNT (default: all)
#   cluster_stop_nginx
#   in_hub COMMAND...                       run a command inside the hub
#   hub_psql SQL                            one statement in the catalogue, unaligned output
#   cluster_down                            stop everything and remove the namespaces
#
# Needs root (ip netns), and the programs in $cluster_build (src/service/tavo, worker/tavo-worker).

cluster_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cluster_id=tavo$$
cluster_hub=${cluster_id}h
cluster_instances=0
cluster_pids=()
declare -A cluster_instance_pid=()

cluster_available() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; return 1; }
  command -v ip >/dev/null || { echo "needs ip (iproute2)"; return 1; }
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "needs nginx"; return 1; }
  local probe=${cluster_id}p
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "cannot make network namespaces here (ip netns add failed)"
    return 1
  fi
  local ok=0
  ip -n "$probe" link add "${probe}a" type veth peer name "${probe}b" 2>/dev/null && ok=1
  ip netns del "$probe" 2>/dev/null
  [ $ok -eq 1 ] || { echo "cannot make veth pairs here"; return 1; }
}

# Called in the foreground only: a function put in the background runs in a subshell of its own,
# whose pid is not the program's. Programs started in the background use nsenter directly (it
# enters a network namespace without forking).
in_hub() { nsenter --net="/run/netns/$cluster_hub" "$@"; }
in_instance() {
  local n=$1
  shift
  nsenter --net="/run/netns/${cluster_id}i$n" "$@"
}

cluster_up() {
  cluster_dir=$1
  cluster_instances=$2
  mkdir -p "$cluster_dir/source" "$cluster_dir/target" "$cluster_dir/logs"
  chmod a+x "$cluster_dir"  # PostgreSQL runs as its own user under root
  ip netns add "$cluster_hub"
  in_hub ip link set lo up
  local n
  for n in $(seq 1 "$cluster_instances"); do
    local ns=${cluster_id}i$n
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
    ip link add "${cluster_id}h$n" netns "$cluster_hub" type veth peer name "${cluster_id}i$n" netns "$ns"
    in_hub ip addr add "10.77.$n.1/24" dev "${cluster_id}h$n"
    in_hub ip addr add "10.77.$n.3/24" dev "${cluster_id}h$n"  # a client the instance does not trust
    in_hub ip link set "${cluster_id}h$n" up
    ip netns exec "$ns" ip addr add "10.77.$n.2/24" dev "${cluster_id}i$n"
    ip netns exec "$ns" ip link set "${cluster_id}i$n" up
  done

  in_hub "$cluster_root/scripts/services" start "$cluster_dir/svc" >/dev/null
  cluster_pg_port=$(cat "$cluster_dir/svc/pg.port")
  cluster_pg_data=$cluster_dir/svc/pg
  cluster_pg_bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  # The instances reach PostgreSQL over their links: listen everywhere in the hub, trust the links.
  echo "host all all 10.77.0.0/16 trust" >>"$cluster_pg_data/pg_hba.conf"
  cluster_pg_restart
  cluster_redis_port=6379
  in_hub redis-server --bind 0.0.0.0 --port "$cluster_redis_port" --protected-mode no --save "" \
    --appendonly no --maxclients 50000 --dir "$cluster_dir/svc" --daemonize yes \
    --pidfile "$cluster_dir/svc/hub-redis.pid" --logfile "$cluster_dir/logs/redis.log"
  local tries=0
  until in_hub redis-cli -p "$cluster_redis_port" ping >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "cluster: Redis did not start" >&2; return 1; }
    sleep 0.05
  done
  cluster_env=(
    TAVO_DATABASE_TYPE=postgres
    TAVO_REDIS_IMAGE_QUEUE=images
    TAVO_REDIS_RESULT_CHANNEL=results
    TAVO_SOURCE_FOLDER="$cluster_dir/source"
    TAVO_TARGET_FOLDER="$cluster_dir/target"
    'TAVO_SIZES=[{"size":{"width":320,"height":320,"format":"webp"},"suffix":"_s"},{"size":{"width":1024,"height":1024,"format":"webp"},"suffix":"_m"},{"size":{"width":2560,"height":2560,"format":"jpeg"},"suffix":"_l"}]'
    'TAVO_QUALITY={"compression_quality":82,"sampling_factors":[2,1,1]}'
  )
}

# Restarts PostgreSQL in the hub (fast shutdown: sessions are cut, as in a real restart). Under
# root it runs as the postgres user, as scripts/services starts it.
cluster_pg_restart() {
  local options="-c port=$cluster_pg_port -c listen_addresses='*' -c unix_socket_directories='$cluster_dir/svc/pg-socket'"
  options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=${cluster_pg_max_connections:-500}"
  in_hub runuser -u postgres -- "$cluster_pg_bindir/pg_ctl" -D "$cluster_pg_data" -m fast -w -t 60 \
    -l "$cluster_pg_data/server.log" restart -o "$options" >/dev/null
}

hub_psql() {
  in_hub env PGOPTIONS="-c client_min_messages=warning" "$cluster_pg_bindir/psql" -X -q -tA -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$cluster_pg_port" -U postgres \
    -d tavo -c "$1"
}

cluster_start_worker() {
  nsenter --net="/run/netns/$cluster_hub" env "${cluster_env[@]}" TAVO_REDIS_ADDRESS="127.0.0.1:$cluster_redis_port" "$@" \
    "$cluster_build/worker/tavo-worker" >"$cluster_dir/logs/worker.out" 2>"$cluster_dir/logs/worker.err" &
  cluster_worker_pid=$!
  cluster_pids+=("$cluster_worker_pid")
}

cluster_start_instance() {
  local n=$1
  shift
  # From the repository root: the service reads templates/ and assets/ relative to it.
  (cd "$cluster_root" && exec nsenter --net="/run/netns/${cluster_id}i$n" env "${cluster_env[@]}" \
    TAVO_DATABASE_URL="postgresql://postgres@10.77.$n.1:$cluster_pg_port/tavo" \
    TAVO_REDIS_ADDRESS="10.77.$n.1:$cluster_redis_port" TAVO_TRUSTED_PROXIES="10.77.$n.1/32" "$@" \
    ${cluster_instance_prefix:-} "$cluster_build/src/service/tavo" \
    >>"$cluster_dir/logs/instance$n.out" 2>>"$cluster_dir/logs/instance$n.err") &
  local pid=$!
  cluster_instance_pid[$n]=$pid
  cluster_pids+=("$pid")
  local tries=0
  until in_hub bash -c "exec 3<>/dev/tcp/10.77.$n.2/8080" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "cluster: instance $n did not start:" >&2; tail -5 "$cluster_dir/logs/instance$n.err" >&2; return 1; }
    tries=$((tries + 1))
    [ $tries -lt 400 ] || { echo "cluster: instance $n does not listen" >&2; return 1; }
    sleep 0.05
  done
}

cluster_stop_instance() {
  local n=$1 signal=${2:-TERM}
  local pid=${cluster_instance_pid[$n]}
  kill -s "$signal" "$pid" 2>/dev/null || true
  cluster_exit=0
  wait "$pid" 2>/dev/null || cluster_exit=$?
  unset "cluster_instance_pid[$n]"
}

cluster_start_nginx() {
  local proxy=$cluster_dir/nginx n servers="" pinned="" count=${1:-$cluster_instances}
  mkdir -p "$proxy/temp"
  for n in $(seq 1 "$count"); do
    servers+="        server 10.77.$n.2:8080 ${cluster_upstream_flags-max_fails=0};"$'\n'
    pinned+="    upstream instance$n { server 10.77.$n.2:8080; keepalive 16; }"$'\n'
    pinned+="    server { listen 127.0.0.1:$((8000 + n)); location / { proxy_pass http://instance$n; include identity.conf; } }"$'\n'
  done
  cat >"$proxy/identity.conf" <<'CONF'
proxy_http_version 1.1;
proxy_set_header Connection "";
proxy_set_header Host $http_host;
proxy_read_timeout 300s;
proxy_set_header X-Auth-Subject $http_x_test_user;
proxy_set_header X-Auth-Username $http_x_test_user;
proxy_set_header X-Auth-Email "";
proxy_set_header X-Auth-Roles "";
proxy_set_header X-Test-User "";
CONF
  cat >"$proxy/nginx.conf" <<CONF
daemon off;
worker_processes ${cluster_nginx_workers:-2};
worker_rlimit_nofile 65536;
pid $proxy/nginx.pid;
error_log $proxy/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    client_max_body_size 50m;
    client_body_temp_path $proxy/temp/body;
    proxy_temp_path $proxy/temp/proxy;
    fastcgi_temp_path $proxy/temp/fastcgi;
    uwsgi_temp_path $proxy/temp/uwsgi;
    scgi_temp_path $proxy/temp/scgi;
    upstream fleet {
$servers        ${cluster_upstream_extra-keepalive 64;}
    }
    server {
        listen 127.0.0.1:8000;
        location / {
            proxy_pass http://fleet;
            ${cluster_proxy_extra-proxy_next_upstream error timeout; proxy_next_upstream_tries 3; proxy_next_upstream_timeout 10s; proxy_connect_timeout 2s;}
            include identity.conf;
        }
    }
$pinned}
CONF
  nsenter --net="/run/netns/$cluster_hub" ${cluster_nginx_prefix:-} nginx -p "$proxy/" -c "$proxy/nginx.conf" &
  cluster_nginx_pid=$!
  cluster_pids+=("$cluster_nginx_pid")
  local tries=0
  until in_hub bash -c "exec 3<>/dev/tcp/127.0.0.1/8000" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || { echo "cluster: nginx did not start:" >&2; cat "$proxy/error.log" >&2; return 1; }
    sleep 0.05
  done
}

# SIGTERM, and SIGKILL for what is still there after 5 s; reaped either way.
cluster_stop_pids() {
  local pid tries
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do
      sleep 0.05
      tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 0
}

cluster_stop_nginx() {
  cluster_stop_pids "$cluster_nginx_pid"
}

cluster_down() {
  cluster_stop_pids "${cluster_pids[@]}"
  cluster_pids=()
  if [ -n "${cluster_dir:-}" ]; then
    [ ! -f "$cluster_dir/svc/hub-redis.pid" ] || kill "$(cat "$cluster_dir/svc/hub-redis.pid")" 2>/dev/null || true
    in_hub "$cluster_root/scripts/services" stop "$cluster_dir/svc" >/dev/null 2>&1 || true
  fi
  # Whatever of ours is still inside a namespace (a child that outlived its parent) goes with it.
  local n ns namespaces=("$cluster_hub")
  for n in $(seq 1 "$cluster_instances"); do namespaces+=("${cluster_id}i$n"); done
  for ns in "${namespaces[@]}"; do
    # shellcheck disable=SC2046
    cluster_stop_pids $(ip netns pids "$ns" 2>/dev/null)
    ip netns del "$ns" 2>/dev/null || true
  done
  return 0
}
