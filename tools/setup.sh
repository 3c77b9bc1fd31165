#!/usr/bin/env bash
# Installs whatever Quodrel needs that this machine lacks: Debian's r-cran-*
# packages where the machine has apt and we are root, R's own repositories
# otherwise. Safe to run again: it installs only what is missing.
#   tools/setup.sh           to build and use the package
#   tools/setup.sh demo      also to build the vignette (knitr, rmarkdown,
#                            MASS, pandoc), as tools/demo.sh does
#   tools/setup.sh site      also to build the web site (pkgdown, MathJax)
#   tools/setup.sh test      also to test and check it (testthat, the
#                            packages the tests compare with (MatchIt among
#                            them), future for the
#                            forked workers, valgrind and the compiler's
#                            sanitizer runtime, LaTeX and qpdf for the
#                            manual, what the site needs, and Chromium with
#                            the npm package playwright-core, in
#                            tools/node_modules, to test the built pages)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}

r_packages=(Rcpp RcppArmadillo)
if [[ "$mode" == demo || "$mode" == site || "$mode" == test ]]; then
  r_packages+=(knitr rmarkdown MASS)
fi
if [[ "$mode" == site || "$mode" == test ]]; then r_packages+=(pkgdown); fi
if [[ "$mode" == test ]]; then
  r_packages+=(testthat RANN FNN robustbase future future.apply future.batchtools
               progressr parallelly MatchIt)
fi

has_r_package() {
  Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" \
    >/dev/null 2>&1
}

missing_r=()
for pkg in "${r_packages[@]}"; do has_r_package "$pkg" || missing_r+=("$pkg"); done

missing_tools=()
if [[ "$mode" == demo || "$mode" == site || "$mode" == test ]]; then
  command -v pandoc >/dev/null || missing_tools+=(pandoc)
fi
if [[ "$mode" == site || "$mode" == test ]]; then
  [[ -f /usr/share/javascript/mathjax/MathJax.js ]] || missing_tools+=(libjs-mathjax)
fi
if [[ "$mode" == test ]]; then
  command -v chromium >/dev/null || missing_tools+=(chromium)
  command -v npm >/dev/null || missing_tools+=(nodejs npm)
  command -v qpdf >/dev/null || missing_tools+=(qpdf)
  command -v valgrind >/dev/null || missing_tools+=(valgrind)
  # gcc's AddressSanitizer and UBSan runtimes (they come with gcc on Debian)
  compiler=$(R CMD config CXX)
  for runtime in libasan.so:libasan8 libubsan.so:libubsan1; do
    [[ -e "$(${compiler%% *} -print-file-name="${runtime%%:*}")" ]] ||
      missing_tools+=("${runtime##*:}")
  done
  command -v pdflatex >/dev/null ||
    missing_tools+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)
fi

# The browser test's driver: playwright-core (no browser of its own; it
# drives the chromium above), into tools/node_modules, ignored by git and by
# R CMD build.
playwright_version=1.66.1
install_playwright() {
  [[ "$mode" == test ]] || return 0
  [[ -f "$root/tools/node_modules/playwright-core/package.json" ]] && return 0
  command -v npm >/dev/null || { echo "npm is missing: the site test will be skipped" >&2; return 0; }
  echo "Installing playwright-core $playwright_version into tools/node_modules"
  npm install --prefix "$root/tools" --no-save --no-package-lock --no-audit \
    --no-fund --loglevel=error "playwright-core@$playwright_version" >/dev/null ||
    echo "npm could not install playwright-core: the site test will be skipped" >&2
}
trap install_playwright EXIT

if (( ${#missing_r[@]} + ${#missing_tools[@]} == 0 )); then exit 0; fi

if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  debs=("${missing_tools[@]}")
  for pkg in "${missing_r[@]}"; do debs+=("r-cran-${pkg,,}"); done
  echo "Installing ${debs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null; then
    exit 0
  fi
  echo "apt-get could not install everything; trying R's repositories" >&2
fi

still_missing=()
for pkg in "${missing_r[@]}"; do has_r_package "$pkg" || still_missing+=("'$pkg'"); done
if (( ${#still_missing[@]} > 0 )); then
  list=$(IFS=,; echo "${still_missing[*]}")
  Rscript -e "install.packages(c($list))"
fi
if (( ${#missing_tools[@]} > 0 )); then
  echo "Not installed (need root and apt-get): ${missing_tools[*]}." >&2
  echo "R CMD check will then report the PDF manual as not checked." >&2
fi
