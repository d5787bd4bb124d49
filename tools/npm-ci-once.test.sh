#!/usr/bin/env bash
# Tests tools/npm-ci-once with a fake npm that can be told to fail half-way, as an interrupted
# install does: it leaves a node_modules behind and exits non-zero.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/bin" "$dir/project"
cat >"$dir/bin/npm" <<'FAKE'
#!/usr/bin/env bash
echo run >>"$FAKE_DIR/runs"
mkdir -p node_modules/ws
[ -z "${FAKE_FAIL:-}" ] || exit 130
touch node_modules/ws/index.js
FAKE
chmod +x "$dir/bin/npm"
echo '{}' >"$dir/project/package-lock.json"

failures=0
# case: name | fail the install? | expected status | expected npm runs so far | expect index.js?
check() {
  local name=$1 fail=$2 want_status=$3 want_runs=$4 want_file=$5 status runs file=no
  set +e
  FAKE_DIR=$dir FAKE_FAIL=$fail PATH="$dir/bin:$PATH" "$here/npm-ci-once" "$dir/project" >"$dir/out" 2>&1
  status=$?
  set -e
  runs=$(wc -l <"$dir/runs" 2>/dev/null || echo 0)
  [ -f "$dir/project/node_modules/ws/index.js" ] && file=yes
  if [ "$status" != "$want_status" ] || [ "$runs" != "$want_runs" ] || [ "$file" != "$want_file" ]; then
    echo "FAIL $name: status $status (want $want_status), npm runs $runs (want $want_runs), installed $file (want $want_file)"
    sed 's/^/    /' "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "an interrupted install fails"                     1 130 1 no
check "the next run installs again"                      "" 0  2 yes
check "a complete install is not repeated"               "" 0  2 yes
touch -d '+1 minute' "$dir/project/package-lock.json"
check "a newer lock file installs again"                 "" 0  3 yes
rm -f "$dir/project/node_modules/ws/index.js"
touch -d '+2 minutes' "$dir/project/package-lock.json"
check "an interrupted reinstall removes the old stamp"   1 130 4 no
check "and the run after it installs again"              "" 0  5 yes

echo "$((6 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
