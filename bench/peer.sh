#!/bin/sh
# The launcher as a user would write it in shell: the install folder is the argument. Opens
# the browser when the server already answers; else starts the server, polls its health with
# curl every 250 ms for up to 20 s, opens the browser on the first 200 and waits for the
# server. A termination request stops the server.
install=$1
url=http://127.0.0.1:3900
health=$url/api/health
answers() { curl -fs -o /dev/null --max-time 0.8 "$health"; }

if answers; then
  xdg-open "$url"
  exit 0
fi

cd "$install/app" || exit 1
PORT=3900 VELTHORN_DATA_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/Quenmark VELTHORN_PACKAGED=1 \
  "$install/runtime/node" src/velthorn-server.mjs &
server=$!
trap 'kill $server 2>/dev/null; exit 0' TERM INT HUP

polls=0
until answers; do
  kill -0 "$server" 2>/dev/null || exit 1
  polls=$((polls + 1))
  [ "$polls" -ge 80 ] && break
  sleep 0.25
done
[ "$polls" -lt 80 ] && xdg-open "$url"
wait "$server"
