#!/usr/bin/env bash
# Builds the pkgdown site into docs/ (offline: nothing is fetched), after
# installing the package into .Rlib, then checks it: every internal link of
# the built HTML resolves (tools/check-site-links.R), and headless Chromium
# renders the home page, the reference index and one article with their
# titles, headings and local assets (tools/check-site-browser.R; its
# screenshots go to docs-check/). Skips, saying so, when pkgdown or chromium
# is missing.
#
#   bash tools/build-site.sh [--no-install]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if ! Rscript -e 'quit(status = !requireNamespace("pkgdown", quietly = TRUE))' >/dev/null 2>&1; then
  echo "site: pkgdown is not installed; skipped"
  exit 0
fi
[ "${1:-}" = "--no-install" ] || bash tools/install-package.sh
export R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}"
Rscript --vanilla -e 'options(pkgdown.internet = FALSE); pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE, devel = FALSE)'
Rscript --vanilla tools/check-site-links.R docs
if command -v chromium >/dev/null 2>&1; then
  Rscript --vanilla tools/check-site-browser.R docs docs-check
else
  echo "site: chromium is not installed; browser check skipped"
fi
