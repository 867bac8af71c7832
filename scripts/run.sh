#!/usr/bin/env bash
# Builds the release binaries (installing what the build needs) and runs trellisnode with
# the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"
cmake --build "$root/build/release" >/dev/null
exec "$root/build/release/trellisnode" "$@"
