#!/usr/bin/env bash
# Times `trellisnode hash` against `openssl dgst -md4` on files held in the page cache: one
# file of 200 MB, then 2,000 small files given to one invocation each; prints the
# throughput ratios (ours / OpenSSL).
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

# Best of several runs of each command (median with hyperfine), the two commands
# alternating so that a burst of load on the machine falls on both alike. Sets ours_s and
# theirs_s from the arrays ours and theirs.
runs=9
compare() {
  "${ours[@]}" > /dev/null
  "${theirs[@]}" > /dev/null
  if command -v hyperfine > /dev/null; then
    hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
      "${ours[*]}" "${theirs[*]}" > /dev/null
    read -r ours_s theirs_s < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"], r[1]["median"])' "$work/h.json")
    return
  fi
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
}

report() {  # title, megabytes
  awk -v o="$ours_s" -v t="$theirs_s" -v title="$1" -v mb="$2" 'BEGIN {
    printf "%s\n", title
    printf "  trellisnode hash:  %.3f s (%.0f MB/s)\n", o, mb / o
    printf "  openssl dgst -md4: %.3f s (%.0f MB/s)\n", t, mb / t
    printf "  ratio (ours/openssl throughput): %.2f\n", t / o
  }'
}

# 1. One large file: its parts are digested side by side (target: at least 1.6 on 2 cores).
file="$work/bench.bin"
head -c 200000000 /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache
ours=("$tool" hash "$file")
theirs=(openssl dgst -provider legacy -provider default -md4 "$file")
compare
report "one cached file of 200 MB" 200
rm -f "$file"

# 2. Many small files (2,000 of 1 to 64 KiB, one invocation each; target: at least 1.0).
small="$work/small"
mkdir "$small"
python3 - "$small" <<'PY'
import os, random, sys
r = random.Random(7)
for i in range(2000):
    with open(os.path.join(sys.argv[1], "f%04d.bin" % i), "wb") as f:
        f.write(r.randbytes(r.randint(1024, 65536)))
PY
cat "$small"/* > /dev/null
megabytes=$(du -sb "$small" | awk '{ printf "%.1f", $1 / 1e6 }')
ours=("$tool" hash "$small"/*)
theirs=(openssl dgst -provider legacy -provider default -md4 "$small"/*)
compare
report "2,000 cached files of 1 to 64 KiB ($megabytes MB)" "$megabytes"
