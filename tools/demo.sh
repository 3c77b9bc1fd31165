#!/usr/bin/env bash
# Installs what is missing, installs Quodrel into R's library and runs the
# demonstration of the three operations on data sets that ship with R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Build from a copy so that no object files are left in the working tree.
cp -r "$root" "$work/Quodrel"
rm -rf "$work/Quodrel/.git" "$work/Quodrel"/src/*.o "$work/Quodrel"/src/*.so
R CMD INSTALL "$work/Quodrel" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
Rscript -e 'demo("quodrel", package = "Quodrel", ask = FALSE, echo = TRUE)'
