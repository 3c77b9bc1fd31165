#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the package,
# runs the tests on it as R builds it by default and again built with
# -O3 -march=native (the distances must not change by a bit), then runs
# R CMD check --as-cran on the tarball. Whatever happens, the last line is
# "N passed, N failed": the testthat tests of both builds, plus one failure
# for every step that failed (set-up, build, install, check). A step still
# running when the time for the whole run (QUODREL_TEST_MINUTES, 80 by
# default) is up is stopped and counts as failed, so the line comes out even
# when something hangs.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
failures=0
deadline=$(( SECONDS + ${QUODREL_TEST_MINUTES:-80} * 60 ))

within() {  # within COMMAND...: COMMAND, stopped when the run's time is up
  local left=$(( deadline - SECONDS ))
  if (( left <= 0 )); then echo "out of time, not run: $*" >&2; return 124; fi
  timeout --kill-after=30 "$left" "$@"
  local status=$?
  (( status != 124 && status != 137 )) || echo "out of time, stopped: $*" >&2
  return "$status"
}

finish() {
  local passed=0 failed=$failures p f file
  for file in "$work"/counts-*; do
    [[ -f "$file" ]] || continue
    read -r p f <"$file" || true
    # counts from a test run that died while writing them count as a failure
    [[ "${p:-}" =~ ^[0-9]+$ && "${f:-}" =~ ^[0-9]+$ ]] ||
      { failed=$((failed + 1)); continue; }
    passed=$((passed + p))
    failed=$((failed + f))
  done
  (( passed > 0 )) || failed=$((failed + 1))  # a run without tests fails
  rm -rf "$work"
  echo "$passed passed, $failed failed"
  exit $(( failed > 0 ))
}
trap finish EXIT

within bash "$root/tools/setup.sh" test || { failures=$((failures + 1)); exit; }
cd "$work"

echo "== Building the package"
cp -r "$root" "$work/src-tree"
rm -rf "$work/src-tree/.git" "$work"/src-tree/src/*.o "$work"/src-tree/src/*.so
within R CMD build "$work/src-tree" >build.log 2>&1 ||
  { cat build.log; failures=$((failures + 1)); exit; }
tarball=$(ls "$work"/Quodrel_*.tar.gz)

run_tests() {  # run_tests LABEL LIBRARY
  echo "== Tests: $1"
  within env NOT_CRAN=true Rscript "$root/tools/run-tests.R" "$2" \
    "$root/tests/testthat" "$work/counts-$1" || failures=$((failures + 1))
}

install_into() {  # install_into LIBRARY [MAKEVARS]
  mkdir -p "$1"
  within env R_MAKEVARS_USER="${2:-/dev/null}" \
    R CMD INSTALL --library="$1" "$tarball" \
    >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
}

install_into "$work/lib-default" && run_tests default "$work/lib-default" ||
  failures=$((failures + 1))

cat >"$work/Makevars-native" <<'MAKEVARS'
CXXFLAGS = -g -O3 -march=native
CXX11FLAGS = -g -O3 -march=native
CXX14FLAGS = -g -O3 -march=native
CXX17FLAGS = -g -O3 -march=native
MAKEVARS
install_into "$work/lib-native" "$work/Makevars-native" &&
  grep -q -- "-march=native" "$work/lib-native.log" &&
  run_tests native "$work/lib-native" || failures=$((failures + 1))

echo "== R CMD check --as-cran"
# No network here: skip the checks that need one (CRAN's records, the
# clock). Without the inconsolata LaTeX font, which only comes with a very
# large font package, the manual is typeset in the standard fonts.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0
kpsewhich inconsolata.sty >/dev/null 2>&1 || export R_RD4PDF="times,hyper"
within R CMD check --as-cran "$tarball" >check.log 2>&1
check_status=$?
sed -n '/^\* using log directory/,$p' check.log | grep -v '^\* checking.* OK$' || true
if (( check_status != 0 )) || grep -qE '^\* checking .*(ERROR|WARNING)$' \
    Quodrel.Rcheck/00check.log; then
  echo "R CMD check failed, ran out of time or reported an ERROR or WARNING"
  failures=$((failures + 1))
fi

exit
