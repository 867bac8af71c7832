#!/usr/bin/env bash
# A whole network on this machine: starts a local index server (trellis-index) on
# 127.0.0.1, port 4661 when free (else the next free one), and a trellisnode client whose
# server list holds it and that connects to it at once, so that every command (type ?)
# works right away. The index server stops when the client exits (q, Ctrl-C).
#   scripts/run.sh [--dir DIR] [--port PORT]
# DIR is the client's base directory: $TRELLISNODE_HOME, else ~/.local/share/trellisnode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

dir="${TRELLISNODE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/trellisnode}"
port=""
while (($#)); do
  case "$1" in
    --dir) dir="${2:?--dir needs a directory}"; shift 2 ;;
    --port) port="${2:?--port needs a number}"; shift 2 ;;
    -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

"$root/scripts/bootstrap.sh"
build_log=$(mktemp)
if ! cmake --build "$root/build/release" --target trellisnode trellis-index >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "run.sh: the build failed (above)" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
client="$root/build/release/src/trellisnode"
index="$root/build/release/indexd/trellis-index"

# A TCP port is taken when something accepts a connection on it; a UDP port when a socket
# is bound to it.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
udp_in_use() { ss -Hlun "( sport = :$1 )" 2>/dev/null | grep -q .; }
if [ -z "$port" ]; then
  port=4661
  while in_use "$port" || udp_in_use "$((port + 4))"; do port=$((port + 10)); done
fi

mkdir -p "$dir"
"$index" --port "$port" --bind 127.0.0.1 --name "Local index" \
  --desc "Trellisnode index on this machine" \
  --message "Welcome to the local Trellisnode index." >"$dir/trellis-index.log" 2>&1 &
index_pid=$!
trap 'kill "$index_pid" 2>/dev/null || true; wait "$index_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do in_use "$port" && break; sleep 0.1; done
if ! in_use "$port"; then
  echo "run.sh: the index server did not start; see $dir/trellis-index.log" >&2
  exit 1
fi

# The server link lists the local index; --connect connects to it for this run only (the
# user's own settings, such as auto-connect, are left as they are).
run_client=("$client" --dir "$dir" --connect "tnd4://|server|127.0.0.1|$port|")
echo "Index server \"Local index\" runs on 127.0.0.1:$port (log: $dir/trellis-index.log)."
echo "Client files: $dir. Try: g, vm, s WORDS, vr, vo, ?; q quits."
status=0
if [ -t 0 ]; then
  "${run_client[@]}" || status=$?
else
  # Commands piped in (printf 'g\nvm\nq\ny\n' | scripts/run.sh) are handed over once the
  # client has logged in (or after 10 s), so that they see the server as a user at the
  # prompt would.
  out="$dir/console.out"
  : >"$out"
  set +e
  {
    for _ in $(seq 100); do
      grep -q '^Trellisnode Connected To: ' "$out" && break
      sleep 0.1
    done
    cat
  } | "${run_client[@]}" | tee "$out"
  status=${PIPESTATUS[1]}
  set -e
fi
exit "$status"
