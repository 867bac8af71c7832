#!/usr/bin/env bash
# Times `trellisnode hash` against `openssl dgst -md4` on one 200 MB file held in the page
# cache, and prints the throughput ratio (ours / OpenSSL; the target is at least 0.9).
# Usage: bench/hash_tool.sh [path/to/trellisnode]   (default: build/bench or build/release)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-}"
if [[ -z "$tool" ]]; then
  for candidate in "$root/build/bench/src/trellisnode" "$root/build/release/src/trellisnode"; do
    if [[ -x "$candidate" ]]; then tool="$candidate"; break; fi
  done
fi
if [[ -z "$tool" || ! -x "$tool" ]]; then
  echo "hash_tool.sh: no trellisnode binary (build build/bench or build/release, or pass its path)" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/bench.bin"
head -c 200000000 /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache

ours=("$tool" hash "$file")
theirs=(openssl dgst -provider legacy -provider default -md4 "$file")
"${ours[@]}"
"${theirs[@]}"

runs=9
if command -v hyperfine > /dev/null; then
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
    "${ours[*]}" "${theirs[*]}" > /dev/null
  read -r ours_s theirs_s < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"], r[1]["median"])' "$work/h.json")
else
  # Best of several runs, the two commands alternating so that a burst of load on the
  # machine falls on both alike.
  seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
  }
  lower() { awk -v s="$1" -v b="$2" 'BEGIN { print (b == "" || s < b) ? s : b }'; }
  ours_s=""
  theirs_s=""
  for ((i = 0; i < runs; i++)); do
    ours_s=$(lower "$(seconds "${ours[@]}")" "$ours_s")
    theirs_s=$(lower "$(seconds "${theirs[@]}")" "$theirs_s")
  done
fi

awk -v o="$ours_s" -v t="$theirs_s" 'BEGIN {
  printf "trellisnode hash: %.3f s (%.0f MB/s)\n", o, 200 / o
  printf "openssl dgst -md4: %.3f s (%.0f MB/s)\n", t, 200 / t
  printf "ratio (ours/openssl throughput): %.2f\n", t / o
}'
