#!/usr/bin/env bash
# Builds Quillmere with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# in a copy of this checkout, installs it into a private library and runs the
# test suite with the ASan runtime preloaded into R. Fails when the build or a
# test fails, or when a sanitizer reports anything.
#
#   tools/check-sanitizers.sh [work-dir]
#
# The work directory (default: a new one under ${TMPDIR:-/tmp}) keeps the
# build log and the test log (tests.log) for inspection.
#
# Leak detection is off: R itself keeps allocations alive until exit by
# design. allocator_may_return_null=1 lets an allocation that cannot be met
# fail with std::bad_alloc (or R's own error) as it does without ASan,
# instead of ASan aborting the process.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillmere-sanitizers.XXXXXX")}"
mkdir -p "$work/lib"
work="$(cd "$work" && pwd)"

cc="$(R CMD config CC | awk '{print $1}')"
case "$("$cc" --version 2>/dev/null | head -n 1)" in
  *gcc*|*GCC*) ;;
  *) echo "check-sanitizers: the C compiler R uses ($cc) is not gcc" >&2; exit 2 ;;
esac
libasan="$("$cc" -print-file-name=libasan.so)"
if [ ! -e "$libasan" ]; then
  echo "check-sanitizers: libasan not found ($libasan); install the gcc sanitizer runtime" >&2
  exit 2
fi

# Object files of an earlier ordinary build must not be reused.
rsync -a --delete --exclude .git --exclude .Rlib --exclude '*.o' --exclude '*.so' \
  "$root/" "$work/src/"

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat > "$work/Makevars" <<EOF
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
EOF

echo "check-sanitizers: building in $work"
start=$(date +%s)
# The installed library cannot be test-loaded by an R without the ASan
# runtime, hence --no-test-load.
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load --library="$work/lib" \
    "$work/src" >"$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log" >&2
  echo "check-sanitizers: build failed" >&2
  exit 1
fi
if ! grep -q -- "-fsanitize=address" "$work/install.log"; then
  echo "check-sanitizers: the sanitizer flags did not reach the compiler" >&2
  exit 1
fi
built=$(date +%s)

cd "$work/src"
status=0
LD_PRELOAD="$libasan" \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  QUILLMERE_MEMCHECK=asan R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  Rscript --vanilla tools/run-tests.R >"$work/tests.log" 2>&1 || status=$?
finished=$(date +%s)

tail -n 3 "$work/tests.log"
reports=$(grep -c -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer)" \
  "$work/tests.log" || true)
echo "check-sanitizers: build $((built - start)) s, tests $((finished - built)) s," \
  "test status $status, sanitizer reports $reports (log: $work/tests.log)"
if [ "$reports" -gt 0 ]; then
  grep -n -A 25 -E "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" | head -n 120 >&2
  exit 1
fi
exit "$status"
