#!/usr/bin/env bash
# scripts/bootstrap.sh with every package missing, against stand-ins for dpkg-query,
# apt-get, cmake, sudo, systemctl and service (first on PATH) and a policy-rc.d of its own
# (TN_POLICY_RC_D): while apt-get installs, the policy refuses every start (exit 101); after
# it, the machine's own policy is back as it was, or there is none; no service is stopped,
# disabled or started; a failed install and a run killed in its install leave the policy
# as the machine had it.
set -uo pipefail
source "$(dirname "$0")/common.sh"

bin=$scratch/bin
mkdir -p "$bin"
calls=$scratch/calls.log
# Every package is missing.
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
# apt-get: records what the policy answers while it installs; fails when told to.
cat >"$bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$TEST_CALLS"
case " $* " in
  *" install "*)
    if [ -x "$TN_POLICY_RC_D" ]; then
      "$TN_POLICY_RC_D" nginx start
      echo "policy during install: $?" >>"$TEST_CALLS"
    else
      echo "policy during install: none" >>"$TEST_CALLS"
    fi
    [ -z "${TEST_APT_FAILS:-}" ] || exit 100
    [ -z "${TEST_APT_KILLED:-}" ] || kill -9 "$PPID"
    ;;
esac
exit 0
STUB
for tool in systemctl service; do
  printf '#!/bin/sh\necho "%s $*" >>"$TEST_CALLS"\nexit 0\n' "$tool" >"$bin/$tool"
done
printf '#!/bin/sh\nexit 0\n' >"$bin/cmake"
# Not root: the script goes through sudo, which here just runs the command.
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*

policy=$scratch/policy-rc.d
run_bootstrap() {
  : >"$calls"
  PATH="$bin:$PATH" TEST_CALLS="$calls" TN_POLICY_RC_D="$policy" "$repo/scripts/bootstrap.sh" --test \
    >"$scratch/out.log" 2>&1
}
expect_calls() {
  local what=$1
  grep -q "^policy during install: 101$" "$calls" || fail "$what: the policy did not refuse starts during the install: $(cat "$calls")"
  grep -q "^apt-get install " "$calls" || fail "$what: no install"
  if grep -Eq "^(systemctl|service) " "$calls"; then fail "$what: services touched: $(grep -E '^(systemctl|service) ' "$calls")"; fi
  grep -q "^apt-get update" "$calls" || fail "$what: no update"
}

# 1. No policy before: none after.
rm -f "$policy"
run_bootstrap || fail "no policy: exit status $?: $(cat "$scratch/out.log")"
expect_calls "no policy"
[ ! -e "$policy" ] || fail "no policy: one was left behind: $(cat "$policy")"

# 2. The machine's own policy: back byte for byte, with its mode.
printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >"$policy"
chmod 750 "$policy"
cp -p "$policy" "$scratch/own"
run_bootstrap || fail "own policy: exit status $?: $(cat "$scratch/out.log")"
expect_calls "own policy"
cmp -s "$policy" "$scratch/own" || fail "own policy: not restored: $(cat "$policy" 2>&1)"
[ "$(stat -c %a "$policy")" = 750 ] || fail "own policy: mode $(stat -c %a "$policy")"
[ ! -e "$policy.trellisnode-saved" ] || fail "own policy: the saved copy was left"

# 3. A failed install: status 1, the policy as it was.
TEST_APT_FAILS=1 run_bootstrap && fail "failed install: exit status 0"
expect_calls "failed install"
cmp -s "$policy" "$scratch/own" || fail "failed install: policy not restored"

# 4. A run killed in its install leaves its policy; the next run puts the machine's back.
(TEST_APT_KILLED=1 run_bootstrap) 2>/dev/null
cmp -s "$policy" "$scratch/own" && fail "killed install: the policy was restored, so the kill came too late to test"
run_bootstrap || fail "after a killed run: exit status $?"
cmp -s "$policy" "$scratch/own" || fail "after a killed run: policy not restored: $(cat "$policy" 2>&1)"
[ ! -e "$policy.trellisnode-saved" ] || fail "after a killed run: the saved copy was left"
# The same with no policy of the machine's own.
rm -f "$policy"
(TEST_APT_KILLED=1 run_bootstrap) 2>/dev/null
[ -e "$policy" ] || fail "killed install without a policy: nothing left to clean up"
run_bootstrap || fail "after a killed run without a policy: exit status $?"
[ ! -e "$policy" ] || fail "after a killed run without a policy: one was left: $(cat "$policy")"

finish bootstrap
