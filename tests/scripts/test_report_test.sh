#!/usr/bin/env bash
# scripts/test_report.sh on the output of a ctest run with a retry, a skip and a failure, and
# on a gtest XML report with two skips: the retried test and the skipped ones with their
# reasons are named, nothing else is.
set -uo pipefail
source "$(dirname "$0")/common.sh"
check() {
  local what=$1 expected=$2 got=$3
  [ "$expected" = "$got" ] || fail "$(printf '%s\n--- expected\n%s\n--- got\n%s' "$what" "$expected" "$got")"
}

# As ctest 3.25 writes them with -j2 --repeat until-pass:2 --output-junit.
cat >"$scratch/ctest.log" <<'LOG'
Test project /repo/build/gcc
    Start 1: Pool.Flaky
    Start 2: Pool.Steady
1/5 Test #2: Pool.Steady ......................   Passed    0.02 sec
2/5 Test #1: Pool.Flaky .......................***Failed    0.02 sec
    Start 1: Pool.Flaky
    Test #1: Pool.Flaky .......................   Passed    0.01 sec
3/5 Test #3: Detect.NeedsIcmp .................***Skipped   0.00 sec
4/5 Test #4: Pool.Broken ......................***Failed    0.00 sec
    Test #4: Pool.Broken ......................***Failed    0.00 sec
5/5 Test #5: Detect.Timeout ...................***Timeout   0.00 sec
    Test #5: Detect.Timeout ...................***Timeout   0.00 sec
The following tests did not run:
	  3 - Detect.NeedsIcmp (Skipped)
LOG
cat >"$scratch/junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="2" disabled="0" skipped="1">
	<testcase name="Pool.Flaky" classname="Pool.Flaky" time="0.01" status="run">
		<system-out>[ RUN      ] Pool.Flaky
[       OK ] Pool.Flaky (0 ms)
</system-out>
	</testcase>
	<testcase name="Detect.NeedsIcmp" classname="Detect.NeedsIcmp" time="0.00" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Detect.NeedsIcmp
../../tests/proxy/proxy_detect_test.cc:96: Skipped
no ICMP socket can be opened here &amp; &lt;nothing&gt; to ping

[  SKIPPED ] Detect.NeedsIcmp (0 ms)
</system-out>
	</testcase>
	<testcase name="Pool.Broken" classname="Pool.Broken" time="0.00" status="fail">
		<failure message=""/>
		<system-out>[ RUN      ] Pool.Broken
</system-out>
	</testcase>
</testsuite>
XML
check "ctest" "g++: passed on retry Pool.Flaky
g++: skipped Detect.NeedsIcmp: no ICMP socket can be opened here & <nothing> to ping" \
  "$("$repo/scripts/test_report.sh" ctest "g++" "$scratch/ctest.log" "$scratch/junit.xml")"

# As gtest 1.12 writes it with --gtest_output=xml.
cat >"$scratch/gtest.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="0" disabled="0" errors="0" time="0" name="AllTests">
  <testsuite name="Namespaces" tests="3" failures="0" disabled="0" skipped="2" errors="0" time="0">
    <testcase name="Search" file="a.cc" line="2" status="run" result="skipped" time="0" classname="Namespaces">
      <skipped message="a.cc:2&#x0A;unshare -rn: &quot;Operation not permitted&quot;"><![CDATA[a.cc:2
unshare -rn: "Operation not permitted"]]></skipped>
    </testcase>
    <testcase name="Runs" file="a.cc" line="3" status="run" result="completed" time="0" classname="Namespaces" />
    <testcase name="Bare" file="a.cc" line="4" status="run" result="skipped" time="0" classname="Namespaces">
      <skipped message="a.cc:4&#x0A;"><![CDATA[a.cc:4
]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
XML
check "gtest" 'TSan tests_net: skipped Namespaces.Search: unshare -rn: "Operation not permitted"
TSan tests_net: skipped Namespaces.Bare: no reason given' \
  "$("$repo/scripts/test_report.sh" gtest "TSan tests_net" "$scratch/gtest.xml")"

# Nothing to report: nothing printed; absent files are no error.
check "absent files" "" "$("$repo/scripts/test_report.sh" ctest "g++" "$scratch/none.log" "$scratch/none.xml")"

finish test_report
