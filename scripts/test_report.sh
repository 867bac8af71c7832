#!/usr/bin/env bash
# Prints what a test run would otherwise hide among its lines, one line each:
#   LABEL: passed on retry NAME     a test that failed first and passed when run again
#   LABEL: skipped NAME: REASON     a test that skipped itself (GTEST_SKIP), with its message
# Usage:
#   scripts/test_report.sh ctest LABEL CTEST_LOG JUNIT_XML   a ctest run with
#       `--repeat until-pass:N` and `--output-junit JUNIT_XML`, its output in CTEST_LOG
#   scripts/test_report.sh gtest LABEL GTEST_XML             a test binary run with
#       `--gtest_output=xml:GTEST_XML`
set -euo pipefail
kind=$1 label=$2

unescape_awk='
  function unescape(s) {
    gsub(/&#x0A;/, " ", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    sub(/^ +/, "", s); sub(/ +$/, "", s)
    return s
  }
  function attribute(line, key) {
    if (!match(line, " " key "=\"[^\"]*\"")) return ""
    return substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
  }
  function report(name, reason) {
    printf "%s: skipped %s: %s\n", label, unescape(name), (reason == "" ? "no reason given" : unescape(reason))
  }'

case "$kind" in
  ctest)
    log=$3 junit=$4
    # ctest numbers the first run of each test ("3/40 Test #7: ..."); a later run of the
    # same test comes without the number, and one that passed ends in "Passed".
    if [ -f "$log" ]; then
      sed -n 's/^ \{1,\}Test \{1,\}#[0-9]\{1,\}: \([^ ]\{1,\}\) \.\{1,\} \{1,\}Passed .*/\1/p' "$log" | sort -u |
        while read -r name; do printf '%s: passed on retry %s\n' "$label" "$name"; done
    fi
    # A skipped test case's output: gtest writes "FILE:LINE: Skipped", then the message,
    # then a blank line or "[  SKIPPED ]".
    [ -f "$junit" ] || exit 0
    awk -v label="$label" "$unescape_awk"'
      /<testcase / { name = attribute($0, "name"); skipped = ($0 ~ /status="notrun"/); taking = 0; reason = ""; next }
      /<\/testcase>/ { if (skipped) report(name, reason); skipped = 0; next }
      !skipped { next }
      {
        line = $0
        sub(/.*<system-out>/, "", line)
        sub(/<\/system-out>.*/, "", line)
        if (line == "" || line ~ /^\[  SKIPPED \]/) taking = 0
        else if (taking) reason = reason (reason == "" ? "" : " ") line
        if (line ~ /: Skipped$/) taking = 1
      }
    ' "$junit"
    ;;
  gtest)
    xml=$3
    [ -f "$xml" ] || exit 0
    # <testcase name=".." ... result="skipped" ... classname="..">, then
    # <skipped message="FILE:LINE&#x0A;MESSAGE">.
    awk -v label="$label" "$unescape_awk"'
      /<testcase / { pending = ($0 ~ / result="skipped"/); name = attribute($0, "classname") "." attribute($0, "name"); next }
      pending && /<skipped / {
        message = attribute($0, "message")
        sub(/^[^&]*&#x0A;/, "", message)
        report(name, message)
        pending = 0
      }
    ' "$xml"
    ;;
  *)
    echo "usage: $0 ctest LABEL CTEST_LOG JUNIT_XML | gtest LABEL GTEST_XML" >&2
    exit 2
    ;;
esac
