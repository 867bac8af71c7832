#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Trellisnode need, then
# configures the build directories. Idempotent: a second run installs nothing and only
# refreshes the configuration.
#
# The daemons among the packages (proxies, the IRC server, nginx) are started by the tests
# and benchmarks themselves on loopback, never as system services: while apt-get installs,
# a policy-rc.d that refuses every start is in place (the one the machine had is put back
# afterwards), so nothing new starts, and services the user already runs are left alone.
# TN_POLICY_RC_D names another policy file (the script's own test uses it).
#   scripts/bootstrap.sh            release build in build/release
#   scripts/bootstrap.sh --test     also the sanitizer + fuzzer build in build/asan
#   scripts/bootstrap.sh --bench    also the benchmark build in build/bench
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build clang libclang-rt-14-dev
  # test and benchmark libraries
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  # web shell
  libcpp-httplib-dev nlohmann-json3-dev pkg-config
  # servers and tools that the tests start on loopback
  dante-server microsocks tinyproxy ngircd procps iproute2
)

want_test=0 want_bench=0
for a in "$@"; do
  case "$a" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
  esac
done
# Real encoders make the media files that the tag importers' tests read.
if ((want_test)); then packages+=(lame sox ffmpeg flac opus-tools mediainfo desktop-file-utils chromium); fi
# The web shell's browser test drives chromium with playwright-core from npm; Node.js comes
# from Debian unless the machine has one already.
if ((want_test)) && ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi
# The download benchmark's reference: nginx serving the same file to curl on loopback.
if ((want_bench)); then packages+=(nginx-light curl); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "bootstrap: installing ${missing[*]}"
  policy=${TN_POLICY_RC_D:-/usr/sbin/policy-rc.d}
  saved_policy="$policy.trellisnode-saved"
  # Puts back the machine's own policy (or none), whatever happened to the install.
  restore_policy() {
    $sudo rm -f "$policy"
    if [ -e "$saved_policy" ]; then $sudo mv "$saved_policy" "$policy"; fi
  }
  apt_log=$(mktemp)
  # `env` sets the variable inside sudo too (sudo resets the environment it is given).
  if ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    echo "bootstrap: apt-get update failed (above); install the packages listed and run again" >&2
    rm -f "$apt_log"
    exit 1
  fi
  marker="In place while scripts/bootstrap.sh installs packages"
  # A run killed during its install left its own policy (and the machine's, saved): the
  # machine's is put back before anything else.
  if [ -e "$saved_policy" ] || grep -qsF "$marker" "$policy"; then restore_policy; fi
  if [ -e "$policy" ]; then $sudo mv "$policy" "$saved_policy"; fi
  trap restore_policy EXIT
  trap 'exit 130' INT TERM HUP
  # 101: "action forbidden by policy", for every service and every action.
  printf '#!/bin/sh\n# %s: nothing is started.\nexit 101\n' "$marker" | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  install_status=0
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >"$apt_log" 2>&1 || install_status=$?
  restore_policy
  trap - EXIT INT TERM HUP
  if ((install_status)); then
    cat "$apt_log" >&2
    echo "bootstrap: apt-get failed (above); install the packages listed and run again" >&2
    rm -f "$apt_log"
    exit 1
  fi
  rm -f "$apt_log"
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTN_TESTS=OFF >/dev/null
if ((want_test)); then
  # -O2 rather than Release's -O3: the same warnings, in less build time.
  cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_COMPILER=g++ -DTN_WERROR=ON -DTN_TESTS=ON >/dev/null
  CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DTN_SANITIZE=ON -DTN_FUZZ=ON -DTN_TESTS=ON >/dev/null
  CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTN_TSAN=ON -DTN_TESTS=ON >/dev/null
fi
if ((want_test)); then
  browser_tests=tests/webshell/browser
  if [ ! -d "$browser_tests/node_modules/playwright-core" ]; then
    echo "bootstrap: installing playwright-core for the browser test"
    npm ci --prefix "$browser_tests" --no-audit --no-fund >/dev/null 2>&1 ||
      echo "bootstrap: npm could not install playwright-core: the browser test will skip itself" >&2
  fi
fi
if ((want_bench)); then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTN_BENCH=ON -DTN_TESTS=OFF >/dev/null
fi
