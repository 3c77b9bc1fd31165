#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the package,
# runs the tests on it as R builds it by default, runs the README's R blocks
# in order (tools/readme.R), builds the web site and loads its pages in
# headless Chromium (tools/site.sh, tools/site-test.js), runs the tests again
# built with
# -O3 -march=native (the distances must not change by a bit) and again built
# with AddressSanitizer and UBSan, runs tools/odd-shapes.R on the sanitizer
# build and under valgrind, then runs R CMD check --as-cran on the tarball.
# Whatever happens, the last line is "N passed, N failed": the testthat
# tests of the three builds, one test each for the two odd-shape runs and for
# the absence of sanitizer reports, plus one failure for every other step
# that failed (set-up, build, install, check). A step still running when the
# time for the whole run (QUODREL_TEST_MINUTES, 80 by default) is up is
# stopped and counts as failed, so the line comes out even when something
# hangs.
#   bash tools/test.sh         the whole run (what .ci/run calls)
#   bash tools/test.sh quick   the testthat suite on the default build only,
#                              installed from the working tree: a few minutes
set -uo pipefail
mode=${1:-full}
if [[ "$mode" != full && "$mode" != quick ]]; then
  echo "usage: bash tools/test.sh [quick]   (no argument: the whole run)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
failures=0
deadline=$(( SECONDS + ${QUODREL_TEST_MINUTES:-80} * 60 ))
exec 3>&1  # the run's own output, for the time of each step

within() {  # within COMMAND...: COMMAND, stopped when the run's time is up
  local left=$(( deadline - SECONDS ))
  if (( left <= 0 )); then echo "out of time, not run: $*" >&2; return 124; fi
  local start=$SECONDS
  timeout --kill-after=30 "$left" "$@"
  local status=$?
  (( status != 124 && status != 137 )) || echo "out of time, stopped: $*" >&2
  echo "   ($(( SECONDS - start )) s)" >&3
  return "$status"
}

count_step() {  # count_step LABEL COMMAND...: COMMAND counted as one test
  local label=$1
  shift
  if "$@"; then echo "1 0" >"$work/counts-$label"; else echo "0 1" >"$work/counts-$label"; fi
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

cp -r "$root" "$work/src-tree"
rm -rf "$work/src-tree/.git" "$work/src-tree/docs" "$work/src-tree/tools/node_modules" \
  "$work"/src-tree/src/*.o "$work"/src-tree/src/*.so

run_tests() {  # run_tests LABEL LIBRARY [VARIABLE=VALUE...]
  echo "== Tests: $1"
  within env NOT_CRAN=true "${@:3}" Rscript "$root/tools/run-tests.R" "$2" \
    "$root/tests/testthat" "$work/counts-$1" || failures=$((failures + 1))
}

if [[ "$mode" == quick ]]; then
  echo "== Installing the working tree (about 100 s of compiling, no output)"
  mkdir -p "$work/lib-default"
  within R CMD INSTALL --library="$work/lib-default" "$work/src-tree" >install.log 2>&1 ||
    { cat install.log; failures=$((failures + 1)); exit; }
  run_tests default "$work/lib-default"
  exit
fi

echo "== Building the package (the vignette too)"
within R CMD build "$work/src-tree" >build.log 2>&1 ||
  { cat build.log; failures=$((failures + 1)); exit; }
tarball=$(ls "$work"/Quodrel_*.tar.gz)

install_into() {  # install_into LIBRARY [MAKEVARS [INSTALL-OPTION...]]
  echo "== Installing into $(basename "$1")"
  mkdir -p "$1"
  within env R_MAKEVARS_USER="${2:-/dev/null}" \
    R CMD INSTALL "${@:3}" --library="$1" "$tarball" \
    >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
}

install_into "$work/lib-default" && run_tests default "$work/lib-default" ||
  failures=$((failures + 1))

echo "== The README's R blocks, in order, in one session"
count_step readme within Rscript "$root/tools/readme.R" "$work/lib-default" "$root/README.md"

# The web site as a reader sees it; skipped (and said so) only where
# Chromium or its driver could not be installed.
echo "== Web site: built, then loaded in headless Chromium"
site_test() {
  command -v node >/dev/null ||
    { echo "site test skipped: node is not installed (apt-get install nodejs npm)"; return 77; }
  within bash "$root/tools/site.sh" "$work/lib-default" "$work/site" >site.log 2>&1 ||
    { tail -n 40 site.log; return 1; }
  within node "$root/tools/site-test.js" "$work/site" "$root/NAMESPACE" "$work/site-shots"
}
site_test
case $? in
  0) echo "1 0" >"$work/counts-site" ;;
  77) ;;  # skipped, as the message above says
  *) echo "0 1" >"$work/counts-site" ;;
esac

cat >"$work/Makevars-native" <<'MAKEVARS'
CXXFLAGS = -g -O3 -march=native
CXX11FLAGS = -g -O3 -march=native
CXX14FLAGS = -g -O3 -march=native
CXX17FLAGS = -g -O3 -march=native
MAKEVARS
install_into "$work/lib-native" "$work/Makevars-native" &&
  grep -q -- "-march=native" "$work/lib-native.log" &&
  run_tests native "$work/lib-native" || failures=$((failures + 1))

# AddressSanitizer and UBSan, every report fatal. R itself is not built with
# them, so their runtime is preloaded; R leaks by design, so leaks are not
# reported. The reports go to files: one from any process (a forked worker,
# a child R) fails the run even when that process's failure went unseen.
echo "== Sanitizer build"
reports="$work/sanitizer-reports"
mkdir -p "$reports"
compiler=$(R CMD config CXX)
compiler=${compiler%% *}
sanitizer_env=(
  LD_PRELOAD="$($compiler -print-file-name=libasan.so):$($compiler -print-file-name=libubsan.so)"
  ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan")
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
for cxx in CXX CXX11 CXX14 CXX17; do
  echo "$cxx = $(R CMD config "$cxx") $sanitize"
  echo "${cxx}FLAGS = -g -O1"
done >"$work/Makevars-sanitize"

no_sanitizer_reports() {
  local report found=0
  for report in "$reports"/*; do
    [[ -f "$report" ]] || continue
    found=1
    echo "-- sanitizer report $(basename "$report"):"
    head -n 24 "$report"
    grep "SUMMARY:" "$report"
  done
  if (( found )); then return 1; fi
  echo "sanitizers: no reports"
}

# (The installed library cannot be test-loaded without the preloaded runtime.)
if install_into "$work/lib-sanitize" "$work/Makevars-sanitize" --no-test-load &&
    grep -q -- "-fsanitize=address" "$work/lib-sanitize.log"; then
  run_tests sanitize "$work/lib-sanitize" "${sanitizer_env[@]}"
  echo "== Odd shapes on the sanitizer build"
  count_step shapes-sanitize within env "${sanitizer_env[@]}" \
    Rscript "$root/tools/odd-shapes.R" "$work/lib-sanitize"
else
  failures=$((failures + 1))
fi
count_step sanitizer-reports no_sanitizer_reports

echo "== Odd shapes under valgrind"
valgrind_shapes() {
  within R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes" \
    --vanilla --no-echo -f "$root/tools/odd-shapes.R" --args "$work/lib-default" \
    >valgrind.log 2>&1
  local status=$?
  (( status == 0 )) || head -n 60 valgrind.log
  grep -E "^odd shapes:|ERROR SUMMARY" valgrind.log
  return "$status"
}
count_step shapes-valgrind valgrind_shapes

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
