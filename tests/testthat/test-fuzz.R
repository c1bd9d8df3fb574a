# Robustness: random and mutated calls of every routine, in batches run by
# child processes (tools/fuzz.R). Every failure must reach R as an error
# condition; no call may crash or hang its process, return a value of the
# wrong shape or type, or modify an argument. A longer run:
#   Rscript tools/fuzz.R --calls 100000 --seed 1

fuzz_harness <- function() {
  path <- test_path("..", "..", "tools", "fuzz.R")
  skip_if_not(file.exists(path), "tools/fuzz.R is only in the source tree")
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")) || !nzchar(Sys.which("timeout")), "needs bash and timeout")
  env <- new.env()
  sys.source(path, envir = env)
  env$fuzz_script_path(path)
  env
}

test_that("random and mutated calls of every routine end in a value or an R error", {
  fz <- fuzz_harness()
  res <- fz$fuzz_run(calls = 6000, seed = 11, batch_size = 500,
                     jobs = max(1L, min(4L, parallel::detectCores(), na.rm = TRUE)))
  found <- vapply(res$findings, function(f) {
    sprintf("%s: %s [Rscript tools/fuzz.R --replay --seed %s --batch %s --index %s --mem-mb %s]",
            f$kind, f$call, f$seed, f$batch, f$index, res$mem_mb)
  }, "")
  expect_identical(found, character(0))
  expect_identical(res$calls, 6000)
  # Every routine was reached and both returned and failed.
  expect_true(all(res$per_routine[, "values"] > 0))
  expect_true(all(res$per_routine[, "errors"] > 0))
})

# Regression cases for faults found by the fuzzer and the sanitizers. Each is
# marked with the check that fails until the fault is fixed.

test_that("a closest-fits table without rows is refused without undefined behaviour", {
  # FAILS UNDER tools/check-sanitizers.sh UNTIL FIXED. alter_closest_fits()
  # takes closest_fits.col(1) before anything looks at the number of rows; for
  # a table with columns but no rows, Armadillo's col() forms a reference
  # through the table's null memory pointer (UBSan: "reference binding to null
  # pointer of type 'const double'", subview_meat.hpp:1420, from
  # fit_tracking.cpp), and the sanitized child process dies. Without a
  # sanitizer the expected error arrives. Each call runs in its own process.
  fz <- fuzz_harness()
  cases <- list(
    list(args = list(matrix(0, 0, 3), 1, 0.5, 1, 1),
         message = "max(): object has no elements"),
    # The size check comes before the empty-table error.
    list(args = list(matrix(0, 0, 2), 2^31, 0.5, 1, numeric(0)),
         message = "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  )
  for (case in cases) {
    res <- fz$fuzz_isolated("rcpp_alter_closest_fits_mat", case$args)
    expect_identical(res$status, 0L, info = res$message)
    expect_identical(res$class[1], "std::logic_error")
    expect_identical(res$message, case$message)
  }
})

test_that("a warning handler that leaves during argument conversion leaks nothing", {
  # FAILS UNTIL FIXED (and tools/check-valgrind.sh reports it as a definite
  # leak). A complex argument with a non-zero imaginary part makes R warn
  # "imaginary parts discarded in coercion" from inside the conversion. A
  # handler that leaves on the warning (tryCatch(warning = ), options(warn =
  # 2)) longjmps over the C++ frames of the routine: the destructors of the
  # arguments converted before it never run, and their memory is lost (here
  # the 1e5-element second argument, converted first, on every call).
  skip_if_not(file.exists("/proc/self/status"))
  # ASan holds freed memory in quarantine, which would look like a leak.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "resident size is not meaningful under ASan")
  rss_mb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  model <- runif(1e5)
  data <- complex(real = runif(1e5), imaginary = 1)
  leave <- function() {
    tryCatch(native("rcpp_calc_ave_rel_err", data, model),
             warning = function(w) conditionMessage(w))
  }
  expect_identical(leave(), "imaginary parts discarded in coercion")
  invisible(gc())
  before <- rss_mb()
  for (i in 1:150) leave()
  invisible(gc())
  # 150 lost copies of an 800 kB vector would be 120 MB.
  expect_lt(rss_mb() - before, 50)
})
