#!/usr/bin/env bash
# Installs what is missing, builds Quodrel with its vignette, installs it
# into R's library and runs the demonstration on data sets that ship with R.
# Afterwards vignette("matching", package = "Quodrel") opens the vignette.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh" demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Build from a copy so that no object files are left in the working tree.
cp -r "$root" "$work/Quodrel"
rm -rf "$work/Quodrel/.git" "$work/Quodrel/docs" "$work/Quodrel/tools/node_modules" \
  "$work/Quodrel"/src/*.o "$work/Quodrel"/src/*.so
# The C++ is compiled twice (R CMD build installs the package to run the
# vignette, then the tarball is installed), with no output meanwhile.
jobs=${MAKEFLAGS:--j$(( $(nproc) < 8 ? $(nproc) : 8 ))}
echo "Building Quodrel with its vignette and installing it: the C++ is compiled twice, about 2 minutes with 8 cores free (4 on one), and nothing is printed until it is done"
(cd "$work" && MAKEFLAGS=$jobs R CMD build Quodrel >"$work/build.log" 2>&1) ||
  { cat "$work/build.log"; exit 1; }
MAKEFLAGS=$jobs R CMD INSTALL "$work"/Quodrel_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
echo "Installed, with the vignette: vignette(\"matching\", package = \"Quodrel\")"
Rscript -e 'demo("quodrel", package = "Quodrel", ask = FALSE, echo = TRUE)'
