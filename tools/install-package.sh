#!/usr/bin/env bash
# Installs Quillmere from this checkout into the project library .Rlib.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/.Rlib"
# Compile the C++ sources in parallel.
if command -v nproc >/dev/null 2>&1; then
  export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
fi
R CMD INSTALL --preclean --no-test-load --library="$root/.Rlib" "$root" >"$root/.Rlib/install.log" 2>&1 || {
  cat "$root/.Rlib/install.log" >&2
  exit 1
}
