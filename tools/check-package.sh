#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball, with the vignettes and the PDF
# manual but without the tests (CI runs the suite three times already); the
# vignettes are built once, by R CMD build, and their code is run by the check.
# Fails on any ERROR or WARNING, and on any NOTE but these two:
#   - "installed package size": the shared library carries debug symbols
#     (R's default -g), several MB that a CRAN binary strips;
#   - "unable to verify current time": the check asks a time server, and CI
#     has no network beyond the package registries.
#
#   bash tools/check-package.sh [work-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillmere-check.XXXXXX")}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cd "$work"
export R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}"
R CMD build "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls -t Quillmere_*.tar.gz | head -n 1)"
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-tests --no-build-vignettes "$tarball" >check.log 2>&1 || true
log="Quillmere.Rcheck/00check.log"
[ -f "$log" ] || { cat check.log; exit 1; }
status="$(grep -E '^Status:' "$log" || true)"
echo "R CMD check: ${status:-no status line}"
notes="$(grep -E '^\* checking .* \.\.\. (NOTE|WARNING|ERROR)' "$log" || true)"
allowed='installed package size|future file timestamps'
fail=0
if grep -qE '^\* checking .* \.\.\. (WARNING|ERROR)' "$log"; then fail=1; fi
while IFS= read -r line; do
  [ -z "$line" ] && continue
  echo "  $line"
  if echo "$line" | grep -q 'NOTE' && ! echo "$line" | grep -qE "$allowed"; then fail=1; fi
done <<<"$notes"
# The timestamp NOTE is allowed only for the offline time check.
if grep -A2 'future file timestamps ... NOTE' "$log" | sed 1d | grep -v '^\*' |
   grep -v 'unable to verify current time' | grep -q '[a-z]'; then
  grep -A2 'future file timestamps ... NOTE' "$log" | sed 's/^/    /'
  fail=1
fi
[ "$fail" -eq 0 ] || { echo "R CMD check: not clean (see $work/$log)"; sed -n '/NOTE\|WARNING\|ERROR/,+8p' "$log" | head -80; }
exit "$fail"
