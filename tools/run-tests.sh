#!/usr/bin/env bash
# Sets everything up, installs the package and runs its test suite. Ends with
# the line "N passed, N failed"; exits non-zero when any test fails or errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
bash "$root/tools/install-package.sh"
cd "$root"
R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla tools/run-tests.R
