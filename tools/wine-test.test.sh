#!/usr/bin/env bash
# Tests tools/wine-test with a fake runner that plays one scripted run after another.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The fake runner: run N prints the text of $dir/run.N (with "\n" escapes) and ends with its status.
cat >"$dir/runner" <<'FAKE'
#!/usr/bin/env bash
n=$(( $(cat "$FAKE_DIR/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$FAKE_DIR/count"
IFS='|' read -r status text <"$FAKE_DIR/run.$n"
printf '%b' "$text"
exit "$status"
FAKE
chmod +x "$dir/runner"

failures=0
# case: scripted runs | expected status | expected number of runs
check() {
  local name=$1 runs=$2 want_status=$3 want_count=$4 i=1 status
  rm -f "$dir"/run.* "$dir/count"
  IFS=';' read -ra parts <<<"$runs"
  for part in "${parts[@]}"; do echo "$part" >"$dir/run.$i"; i=$((i + 1)); done
  set +e
  FAKE_DIR=$dir QVA_WINE_RUN="$dir/runner" "$here/wine-test" --prefix /nowhere test.exe --gtest_filter=A.B \
    >"$dir/out" 2>&1
  status=$?
  set -e
  local count; count=$(cat "$dir/count")
  if [ "$status" != "$want_status" ] || [ "$count" != "$want_count" ]; then
    echo "FAIL $name: status $status (want $want_status), runs $count (want $want_count)"
    sed 's/^/    /' "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

passed='[==========] 1 test ran.\n[  PASSED  ] 1 test.\n'
failed='[==========] 1 test ran.\n[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] A.B\n'
check "passes at once"                              "0|$passed"                                          0 1
check "killed after passing, then passes"           "1|${passed}wine client error:3c: sendmsg: x\n;0|$passed" 0 2
check "killed without a word after passing"         "139|$passed;0|$passed"                              0 2
check "killed after passing twice stays a failure"  "1|$passed;1|$passed"                                1 2
check "a failed test is never run again"            "1|$failed;0|$passed"                                1 1
check "a crash during the test is never run again"  "3|[ RUN      ] A.B\n;0|$passed"                     3 1
check "no summary at all is never run again"        "1|;0|$passed"                                       1 1

# The listing of the tests goes straight to the runner, once, output untouched.
rm -f "$dir"/run.* "$dir/count"
echo "5|A.\n  B\n" >"$dir/run.1"
set +e
out=$(FAKE_DIR=$dir QVA_WINE_RUN="$dir/runner" "$here/wine-test" test.exe --gtest_list_tests 2>/dev/null)
status=$?
set -e
if [ "$status" = 5 ] && [ "$out" = "$(printf 'A.\n  B')" ] && [ "$(cat "$dir/count")" = 1 ]; then
  echo "ok   listing passes through"
else
  echo "FAIL listing passes through: status $status, output $out"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
