#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck and fails on any memory error
# or definite leak whose stack passes through Quillmere's code.
#
#   tools/check-valgrind.sh [work-dir] [test-filter]
#
# The package is built as usual (R's flags carry -g) from a copy of this
# checkout into a private library under the work directory (default: a new
# one under ${TMPDIR:-/tmp}). test-filter is a testthat filter (a regular
# expression on the test file names); without it the whole suite runs.
#
# R is started as R -d "valgrind --error-exitcode=1 --leak-check=full ...".
# Valgrind's own exit status counts every report, those about R, BLAS or
# libgomp included, so the decision rests on the log instead: a report is
# Quillmere's when one of its stack frames is a routine entry point
# (_Quillmere_*), lies in Quillmere.so or names one of the package's source
# files. Other reports are counted but do not fail the check. Processes that
# R starts (the fuzz test's batches) are not traced; processes it forks
# (parallel::mclapply workers) are, and a worker forked after a leak lists
# that leak again in its own log.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillmere-valgrind.XXXXXX")}"
filter="${2:-}"
mkdir -p "$work/lib"
work="$(cd "$work" && pwd)"
command -v valgrind >/dev/null || { echo "check-valgrind: valgrind is not installed" >&2; exit 2; }

rsync -a --delete --exclude .git --exclude .Rlib --exclude '*.o' --exclude '*.so' \
  "$root/" "$work/src/"
echo "check-valgrind: building in $work"
start=$(date +%s)
if ! R CMD INSTALL --preclean --library="$work/lib" "$work/src" >"$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log" >&2
  echo "check-valgrind: build failed" >&2
  exit 1
fi
built=$(date +%s)

cat >"$work/run-tests.R" <<EOF
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Quillmere)
filter <- "$filter"
res <- testthat::test_dir("tests/testthat", package = "Quillmere", load_package = "installed",
                          filter = if (nzchar(filter)) filter else NULL,
                          reporter = testthat::SummaryReporter\$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
n_failed <- sum(df\$failed) + sum(df\$error)
cat(sprintf("%d passed, %d failed\n", sum(df\$passed), n_failed))
quit(status = if (n_failed > 0) 1 else 0)
EOF

rm -f "$work"/valgrind.*.log
cd "$work/src"
status=0
QUILLMERE_MEMCHECK=valgrind R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  R -d "valgrind --error-exitcode=1 --leak-check=full --num-callers=40 --log-file=$work/valgrind.%p.log" \
  --vanilla --no-echo -f "$work/run-tests.R" >"$work/tests.log" 2>&1 || status=$?
finished=$(date +%s)
tail -n 2 "$work/tests.log"

# Split the logs into reports (blocks between blank lines) and keep the
# errors and definite leaks.
# (find, not ls with globs: a pattern that matches no file must not end the
# script under set -e -o pipefail.)
sources="$(find "$work/src/src" -maxdepth 1 -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
  -printf '%f\n' | sort | tr '\n' '|' | sed 's/|$//; s/\./\\./g')"
[ -n "$sources" ] || { echo "check-valgrind: no source files found in $work/src/src" >&2; exit 1; }
ours_status=0
Rscript --vanilla - "$work" "$sources" <<'EOF' || ours_status=$?
args <- commandArgs(TRUE)
work <- args[1]
ours <- paste0("_Quillmere_|Quillmere\\.so|\\((", args[2], "):[0-9]+\\)")
logs <- list.files(work, "^valgrind\\.[0-9]+\\.log$", full.names = TRUE)
n_ours <- 0
n_other <- 0
for (log in logs) {
  lines <- sub("^==[0-9]+== ?", "", readLines(log, warn = FALSE))
  block <- cumsum(lines == "")
  for (b in split(lines, block)) {
    b <- b[b != ""]
    if (!length(b)) next
    head <- b[1]
    is_leak <- grepl("definitely lost in loss record", head)
    is_error <- grepl(paste0("^(Invalid|Conditional jump|Use of uninitialised|Syscall param|",
                             "Mismatched|Source and destination overlap|Argument '|",
                             "Jump to the invalid|Process terminating)"), head)
    if (!is_leak && !is_error) next
    if (any(grepl(ours, b))) {
      n_ours <- n_ours + 1
      cat("---- Quillmere report (", basename(log), ")\n", paste(b, collapse = "\n"), "\n", sep = "")
    } else {
      n_other <- n_other + 1
    }
  }
}
summ <- unlist(lapply(logs, function(l) grep("ERROR SUMMARY|definitely lost:", readLines(l), value = TRUE)))
cat(sub("^==[0-9]+== ", "", summ), sep = "\n")
cat(sprintf("check-valgrind: %d report(s) in Quillmere code, %d elsewhere (R, BLAS, libgomp)\n",
            n_ours, n_other))
quit(status = if (n_ours > 0) 1 else 0)
EOF
echo "check-valgrind: build $((built - start)) s, tests under valgrind $((finished - built)) s," \
  "valgrind exit status $status (logs: $work/valgrind.*.log)"
if [ "$ours_status" -ne 0 ]; then exit 1; fi
# Status 1 is valgrind's error exit code, judged above; any other failure
# (tests failing, R dying) fails the check.
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then exit "$status"; fi
grep -q " 0 failed" "$work/tests.log" || { echo "check-valgrind: tests failed" >&2; exit 1; }
