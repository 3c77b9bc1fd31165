#!/usr/bin/env bash
# Installs whatever Quodrel needs that this machine lacks: Debian's r-cran-*
# packages where the machine has apt and we are root, R's own repositories
# otherwise. Safe to run again: it installs only what is missing.
#   tools/setup.sh           to build and use the package
#   tools/setup.sh test      also to test and check it (testthat, the
#                            packages the tests compare with, future for the
#                            forked workers, valgrind and the compiler's
#                            sanitizer runtime, LaTeX and qpdf for the
#                            manual, knitr, rmarkdown, MASS and pandoc for
#                            the vignette)
set -euo pipefail

r_packages=(Rcpp RcppArmadillo)
if [[ "${1:-}" == test ]]; then
  r_packages+=(testthat RANN FNN robustbase future future.apply future.batchtools
               progressr parallelly knitr rmarkdown MASS)
fi

has_r_package() {
  Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" \
    >/dev/null 2>&1
}

missing_r=()
for pkg in "${r_packages[@]}"; do has_r_package "$pkg" || missing_r+=("$pkg"); done

missing_tools=()
if [[ "${1:-}" == test ]]; then
  command -v qpdf >/dev/null || missing_tools+=(qpdf)
  command -v valgrind >/dev/null || missing_tools+=(valgrind)
  # gcc's AddressSanitizer and UBSan runtimes (they come with gcc on Debian)
  compiler=$(R CMD config CXX)
  for runtime in libasan.so:libasan8 libubsan.so:libubsan1; do
    [[ -e "$(${compiler%% *} -print-file-name="${runtime%%:*}")" ]] ||
      missing_tools+=("${runtime##*:}")
  done
  command -v pandoc >/dev/null || missing_tools+=(pandoc)
  command -v pdflatex >/dev/null ||
    missing_tools+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)
fi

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
