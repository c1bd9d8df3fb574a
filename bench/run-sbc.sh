#!/usr/bin/env bash
# Runs the simulation-based calibration check of both models and prints its
# table and overall PASS/FAIL (exit status 1 on FAIL):
#
#   bash bench/run-sbc.sh [--datasets 200] [--workers 12] [--seed 1] [--out bench/output]
#
# Installs the package from this checkout into .Rlib first when it is not
# installed there or the sources are newer than the installation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stamp="$root/.Rlib/Quillmere/DESCRIPTION"
if [ ! -f "$stamp" ] ||
   [ -n "$(find "$root/src" "$root/R" "$root/DESCRIPTION" "$root/NAMESPACE" -newer "$stamp" -type f \
             -not -name '*.o' -not -name '*.so' -print -quit)" ]; then
  echo "Installing Quillmere into $root/.Rlib ..." >&2
  bash "$root/tools/install-package.sh"
fi
cd "$root"
R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla bench/sbc.R "$@"
