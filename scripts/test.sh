#!/usr/bin/env bash
# Builds and tests Trellisnode the ways CI does, in order:
#   1. the layer check (no #include against the layer order);
#   2. g++ Release with every warning an error, and its tests;
#   3. clang with AddressSanitizer + UndefinedBehaviorSanitizer (and the lock analysis),
#      and every unit and end-to-end test;
#   4. clang with ThreadSanitizer: the net, server, share, downloads and client-core tests,
#      two binaries at a time;
#   5. each fuzz target for FUZZ_SECONDS (default 6) from its corpus in fuzz/corpus/.
# A failing step stops the run with its whole report. A test that fails is run once more
# before it counts (some end-to-end tests race for loopback ports under load); every test
# that needed the second run, and every test that skipped itself with its reason, is
# listed in the summary at the end, whether the run passed or not, and then each step's
# wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

# Each step's wall time goes to the end of the summary.
summary=$(mktemp)
times=$(mktemp)
stage="" stage_start=$SECONDS run_start=$SECONDS
end_stage() {
  if [ -n "$stage" ]; then printf '  %-42s %5d s\n' "$stage" $((SECONDS - stage_start)) >>"$times"; fi
  stage=""
}
step() {
  end_stage
  stage="$*" stage_start=$SECONDS
  printf '\n== %s\n' "$*"
}

print_summary() {
  local status=$?
  end_stage
  printf '  %-42s %5d s\n' "total" $((SECONDS - run_start)) >>"$times"
  printf '\n== summary\n'
  cat "$summary"
  printf 'stage times:\n'
  cat "$times"
  rm -f "$summary" "$times"
  return $status
}
trap print_summary EXIT

step "bootstrap (packages, configuration)"
scripts/bootstrap.sh --test

# ctest over build directory $1 with its name $2 in the summary: a failure the retry
# cured is listed as a flaky test, a skipped test with the reason it printed.
run_ctest() {
  local dir=$1 label=$2 status=0
  local log="$dir/ctest.log" junit
  junit="$(pwd)/$dir/ctest-junit.xml"
  rm -f "$junit"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300 --repeat until-pass:2 \
    --output-junit "$junit" 2>&1 | tee "$log" || status=$?
  scripts/test_report.sh ctest "$label" "$log" "$junit" >>"$summary"
  return $status
}

step "layers"
scripts/check_layers.sh

step "g++ Release, warnings as errors: build"
cmake --build build/gcc -j"$jobs"
step "g++ Release: tests"
run_ctest build/gcc "g++"

step "clang ASan + UBSan: build"
cmake --build build/asan -j"$jobs"
step "clang ASan + UBSan: tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build/asan "ASan"

step "clang TSan: net, server, share, downloads, core: build"
tsan_tests=(tests_net tests_server tests_share tests_downloads tests_core)
cmake --build build/tsan -j"$jobs" --target "${tsan_tests[@]}" trellis-index
step "clang TSan: tests"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# One test binary under TSan; its lines of the summary go to $1.summary. Status 1 on failure.
run_tsan() {
  local t=$1 log xml failed
  log=build/tsan/$t.log
  xml=$(pwd)/build/tsan/$t.xml
  rm -f "$xml" "$log.retry" "$log.summary"
  # The XML report names the tests that skipped themselves; the console output stays brief.
  if ! (cd build/tsan && "tests/$t" --gtest_brief=1 --gtest_output="xml:$xml") >"$log" 2>&1; then
    # As in the ctest steps, a failing test runs once more before it counts: the failed ones
    # alone, and a sanitizer report fails the run whatever the retry says.
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\) (.*/\1/p' "$log" | sort -u | paste -sd: -)
    if [ -z "$failed" ] || grep -q "WARNING: ThreadSanitizer" "$log" ||
      ! (cd build/tsan && "tests/$t" --gtest_brief=1 --gtest_filter="$failed") >"$log.retry" 2>&1; then
      { cat "$log"; [ -f "$log.retry" ] && cat "$log.retry"; } >"$log.failed"
      scripts/test_report.sh gtest "TSan $t" "$xml" >>"$log.summary"
      return 1
    fi
    tr ':' '\n' <<<"$failed" | while read -r name; do printf 'TSan %s: passed on retry %s\n' "$t" "$name"; done >>"$log.summary"
  fi
  echo "tsan: $t: $(tail -n 1 "$log")"
  scripts/test_report.sh gtest "TSan $t" "$xml" >>"$log.summary"
}
# Two binaries at a time (the machine's two cores; each gtest binary runs its tests one by
# one), the slowest first.
tsan_failed=0
running=0
for t in tests_core tests_downloads tests_share tests_server tests_net; do
  run_tsan "$t" &
  running=$((running + 1))
  if ((running == 2)); then
    wait -n || tsan_failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || tsan_failed=1
  running=$((running - 1))
done
for t in "${tsan_tests[@]}"; do
  [ -f "build/tsan/$t.log.failed" ] && cat "build/tsan/$t.log.failed"
  [ -f "build/tsan/$t.log.summary" ] && cat "build/tsan/$t.log.summary" >>"$summary"
  rm -f "build/tsan/$t.log.failed" "build/tsan/$t.log.summary"
done
((tsan_failed == 0)) || exit 1

step "fuzzers"
# Two at a time (the machine's two cores), each from a copy of its corpus.
export FUZZ_SECONDS=${FUZZ_SECONDS:-6}
export FUZZ_CRASHES=build/asan/fuzz-crashes
mkdir -p "$FUZZ_CRASHES"
run_fuzzer() {
  local f=$1 name corpus log status=0
  name=$(basename "$f")
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  log="$FUZZ_CRASHES/$name.log"
  "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=0 \
    -artifact_prefix="$FUZZ_CRASHES/$name-" "$corpus" >"$log" 2>&1 || status=$?
  rm -rf "$corpus"
  if ((status)); then
    cat "$log"
    echo "fuzz: $name failed; the input is in $FUZZ_CRASHES"
    return 1
  fi
  echo "fuzz: $name ${FUZZ_SECONDS}s: $(tail -n 1 "$log")"
}
export -f run_fuzzer
ls build/asan/fuzz/*_fuzz | xargs -P 2 -I{} bash -c 'run_fuzzer "$1"' _ {}

trap - EXIT
print_summary
echo "all tests passed"
