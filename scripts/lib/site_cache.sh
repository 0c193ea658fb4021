# The site cache (site-cache/) filled in and run by Debian's nginx on a
# loopback port, for scripts/site-cache, bench/site and the tests. Source it
# after setup.sh. Each instance is an nginx master of its own, with its own
# prefix, configuration, cache, logs and PID file in one folder; nothing of
# the system's nginx is read or started.

SITE_CACHE_SOURCE="$ROOT/site-cache"

# site_cache_config DIR ORIGIN ORIGIN_NAME ORIGIN_CA LISTEN CERT KEY [SLICE]:
# writes DIR/nginx.conf, which serves the site file with its four values
# filled in: the account at ORIGIN (host:port) known by ORIGIN_NAME in its
# certificate, checked against ORIGIN_CA; this server on LISTEN (address:port)
# with CERT and KEY; the cache in DIR/cache. SLICE replaces the 16 MiB slice
# (tests cut a small blob into several). Logs go to DIR/logs.
site_cache_config() {
    local dir="$1" origin="$2" name="$3" ca="$4" listen="$5" cert="$6" key="$7" slice="${8:-}"
    local site pair old new
    mkdir -p "$dir/sites-enabled" "$dir/snippets" "$dir/cache" "$dir/logs/velkin-cache" "$dir/tmp"
    site=$(cat "$SITE_CACHE_SOURCE/sites-available/velkin-cache")
    local -a changes=(
        "server corvanepackages.blob.core.windows.net:443;" "server $origin;"
        "default corvanepackages.blob.core.windows.net;" "default $name;"
        "proxy_cache_path /var/cache/nginx/velkin-cache " "proxy_cache_path $dir/cache "
        "proxy_ssl_trusted_certificate /etc/ssl/certs/ca-certificates.crt;" "proxy_ssl_trusted_certificate $ca;"
        "ssl_certificate /etc/ssl/certs/velkin-cache.pem;" "ssl_certificate $cert;"
        "ssl_certificate_key /etc/ssl/private/velkin-cache.key;" "ssl_certificate_key $key;"
        "listen 443 ssl;" "listen $listen ssl;"
        "/var/log/nginx/velkin-cache" "$dir/logs/velkin-cache"
    )
    [ -z "$slice" ] || changes+=("slice 16m;" "slice $slice;")
    for ((pair = 0; pair < ${#changes[@]}; pair += 2)); do
        old="${changes[pair]}" new="${changes[pair + 1]}"
        if [[ "$site" != *"$old"* ]]; then
            echo "site_cache_config: \"$old\" is no longer in the site file" >&2
            return 1
        fi
        site="${site//"$old"/"$new"}"
    done
    printf '%s\n' "$site" >"$dir/sites-enabled/velkin-cache"
    cp "$SITE_CACHE_SOURCE/snippets/velkin-cache-origin.conf" "$dir/snippets/"
    # As root the workers would run as nobody, who cannot enter DIR.
    local user=""
    [ "$(id -u)" -ne 0 ] || user="user root;"
    cat >"$dir/nginx.conf" <<CONF
# Written by scripts/lib/site_cache.sh: one nginx master of its own.
daemon off;
$user
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events {
    worker_connections 1024;
}
http {
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/sites-enabled/velkin-cache;
}
CONF
}

# site_cache_start DIR PORT: checks DIR's configuration (nginx -t), starts its
# master in the background (Debian's nginx, with DIR as its prefix and its
# start-up messages in DIR/logs: nothing of the system's nginx) and waits
# until it takes connections on PORT. Sets SITE_CACHE_PID, the master's.
site_cache_start() {
    local dir="$1" port="$2" _
    /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" -t -q || return 1
    setsid /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" \
        </dev/null >"$dir/logs/nginx.out" 2>&1 &
    SITE_CACHE_PID=$!
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            SITE_CACHE_PID=$(cat "$dir/nginx.pid")
            return 0
        fi
        kill -0 "$SITE_CACHE_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "site_cache_start: nginx did not start; see $dir/logs/" >&2
    cat "$dir/logs/nginx.out" "$dir/logs/error.log" >&2 2>/dev/null || true
    return 1
}

# site_cache_stop PID: ends an nginx master gracefully (SIGQUIT: the
# requests under way finish), by force after 10 s.
site_cache_stop() {
    local pid="$1" _
    kill -QUIT "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}
