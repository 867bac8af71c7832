#!/usr/bin/env bash
# `cmake --install` of build directory $1 into a scratch prefix: the programs land in bin
# and answer --version, the desktop entry in share/applications with the tnd4 handler;
# desktop-file-validate then checks the entry (skipped, exit status 77, without the tool).
set -uo pipefail
source "$(dirname "$0")/../scripts/common.sh"
build=$1
prefix=$scratch/prefix

if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  fail "cmake --install failed"
  finish install_test
fi
for program in trellisnode trellis-index; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
"$prefix/bin/trellisnode" --version | grep -q '^trellisnode ' || fail "the installed trellisnode does not answer --version"
entry=$prefix/share/applications/trellisnode.desktop
if [ ! -f "$entry" ]; then
  fail "share/applications/trellisnode.desktop is not installed"
  finish install_test
fi
for line in 'Exec=trellisnode %u' 'MimeType=x-scheme-handler/tnd4;' 'Terminal=true' 'Name=Trellisnode'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks '$line'"
done
((failures)) && finish install_test

if ! command -v desktop-file-validate >/dev/null; then
  # The report of skipped tests (scripts/test_report.sh) takes the line after this one.
  echo "install_test: Skipped"
  echo "desktop-file-validate is not installed (package desktop-file-utils)"
  exit 77
fi
desktop-file-validate "$entry" >"$scratch/validate.log" 2>&1 || {
  cat "$scratch/validate.log"
  fail "desktop-file-validate refuses the desktop entry"
}
finish install_test
