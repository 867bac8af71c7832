#!/usr/bin/env bash
# Checks every #include of src/ against the layer order (see src/CMakeLists.txt): a folder
# may include itself and the folders listed for it, nothing above and no sibling; and no
# folder includes another folder's internal/ headers (those are the folder's own; tests and
# fuzz targets may use them). Prints each include that breaks a rule and exits 1 when there
# is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [u9min]="u9min"
  [formats]="u9min formats"
  [records]="u9min formats records"
  [proxy]="u9min proxy"
  [net]="u9min formats proxy net"
  [settings]="u9min formats records proxy settings"
  [media]="u9min formats records media"
  [server]="u9min formats records proxy net settings server"
  [share]="u9min formats records proxy net settings media share"
  [downloads]="u9min formats records proxy net settings media downloads"
  [chat]="u9min formats records proxy net settings chat"
  [core]="u9min formats records proxy net settings media server share downloads chat core"
  [webshell]="u9min formats records proxy net settings media server share downloads chat core webshell"
  [console]="u9min formats records proxy net settings media server share downloads chat core webshell console"
)

bad=0
for dir in src/*/; do
  layer=$(basename "$dir")
  if [ -z "${allowed[$layer]+x}" ]; then
    echo "check_layers: src/$layer has no place in the layer order" >&2
    bad=1
    continue
  fi
  while IFS=: read -r file line include; do
    target=$(sed -E 's/.*#include "([a-z0-9_]+)\/.*/\1/' <<<"$include")
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "check_layers: $file:$line: $layer may not include $target" >&2; bad=1 ;;
    esac
    if [ "$target" != "$layer" ] && [[ "$include" == *"\"$target/internal/"* ]]; then
      echo "check_layers: $file:$line: $layer may not include the internals of $target" >&2
      bad=1
    fi
  done < <(grep -rnE '^#include "[a-z0-9_]+/' "$dir" || true)
done
exit "$bad"
