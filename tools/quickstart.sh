#!/usr/bin/env bash
# Installs what is missing, installs Quillmere into ./.Rlib and calibrates
# the example data with both models: summaries and the model comparison on
# the console, plots in ./quillmere-output (or the folder given as the first
# argument).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
bash "$root/tools/install-package.sh"
cd "$root"
R_LIBS="$root/.Rlib" Rscript --vanilla tools/calibrate-example.R "$@"
