#!/usr/bin/env bash
# Builds the package's web site with pkgdown: the README as its home page,
# the reference grouped as _pkgdown.yml says, the vignette as an article and
# NEWS.md. Works offline: no CRAN or Bioconductor look-ups, and every script
# and style sheet is served from the site itself (pkgdown/templates/head.html,
# pkgdown/assets/vendor/; MathJax from Debian's libjs-mathjax).
#   bash tools/site.sh                        installs what is missing and
#                                             Quodrel into a temporary library
#                                             (about 100 s of compiling), then
#                                             builds docs/
#   bash tools/site.sh LIBRARY [DESTINATION]  uses the Quodrel installed in
#                                             LIBRARY; writes to DESTINATION
#                                             (default docs/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
library=${1:-}
destination=${2:-$root/docs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -z "$library" ]]; then
  bash "$root/tools/setup.sh" site
  library="$work/lib"
  mkdir -p "$library"
  echo "Installing Quodrel into a temporary library (about 100 s of compiling, no output)"
  cp -r "$root" "$work/Quodrel"
  rm -rf "$work/Quodrel/.git" "$work/Quodrel/docs" "$work"/Quodrel/src/*.o "$work"/Quodrel/src/*.so
  R CMD INSTALL --library="$library" "$work/Quodrel" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
fi

echo "Building the site into $destination"
# pkgdown.internet = FALSE: no look-up of the package on CRAN or
# Bioconductor for the home page's links (there is no network to ask).
QUODREL_SITE_LIBRARY="$library" QUODREL_SITE_DESTINATION="$destination" \
  Rscript -e '
    .libPaths(c(Sys.getenv("QUODREL_SITE_LIBRARY"), .libPaths()))
    options(pkgdown.internet = FALSE)
    pkgdown::build_site(commandArgs(TRUE)[1], install = FALSE,
                        new_process = FALSE, preview = FALSE,
                        override = list(destination = Sys.getenv("QUODREL_SITE_DESTINATION")))
  ' "$root"

# The parts of MathJax that the pages load (TeX in, HTML-CSS out, its TeX
# fonts), so that the formulas of the reference render without a network.
mathjax=/usr/share/javascript/mathjax
if [[ -f "$mathjax/MathJax.js" ]]; then
  rm -rf "$destination/mathjax"
  mkdir -p "$destination/mathjax"
  (cd "$mathjax" && cp -r --parents MathJax.js config/TeX-AMS-MML_HTMLorMML.js \
     extensions jax/element jax/input jax/output/HTML-CSS/*.js \
     jax/output/HTML-CSS/autoload jax/output/HTML-CSS/fonts/TeX \
     jax/output/NativeMML jax/output/PreviewHTML jax/output/CommonHTML \
     fonts/HTML-CSS/TeX/woff localization/en "$destination/mathjax/")
else
  echo "MathJax (Debian: libjs-mathjax) is not installed: formulas show as TeX" >&2
fi
echo "Site built: $destination/index.html"
