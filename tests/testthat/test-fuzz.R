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

# Regression cases for faults found by the fuzzer and the sanitizers, each
# with the check that would report the fault again.

test_that("a closest-fits table without rows is refused without undefined behaviour", {
  # Checked under tools/check-sanitizers.sh. alter_closest_fits() raises the
  # empty-table errors before it takes closest_fits.col(1): for a table with
  # columns but no rows, Armadillo's col() would form a reference through
  # the table's null memory pointer (UBSan: "reference binding to null
  # pointer"), and the sanitized child process would die. Each call runs in
  # its own process.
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
  # A complex argument with a non-zero imaginary part makes R warn
  # "imaginary parts discarded in coercion" from inside the conversion. A
  # handler that leaves on the warning (tryCatch(warning = ), options(warn =
  # 2)) jumps out of the routine. The conversions run under unwind
  # protection, so the arguments converted before it (here the 1e5-element
  # second argument, converted first) are destroyed on the way out; a long
  # jump over the C++ frames would lose one copy on every call.
  skip_if_not(file.exists("/proc/self/status"))
  # ASan holds freed memory in quarantine, which would look like a leak;
  # memcheck holds freed blocks too, and its shadow memory grows with every
  # allocation (there a lost copy is a definite leak that its own check
  # reports instead).
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "resident size is not meaningful under ASan")
  skip_if(under_valgrind(), "resident size is not meaningful under valgrind")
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

test_that("a sampler result that R cannot allocate releases the chains", {
  # The chains are held in C++ while R allocates their copies for the
  # result. In a child R limited to about 98 MB more address space than it
  # has after loading the package, a 600000-row GT run (64 MB of chains)
  # cannot be copied whole: R's allocation fails with a long jump, which
  # must still release the chains. Every call then fails the same way;
  # chains lost by one call would make the next fail early, with
  # std::bad_alloc.
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("bash")))
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "ASan needs an unlimited address space")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(Quillmere))",
    "line <- grep('^VmSize:', readLines('/proc/self/status'), value = TRUE)",
    "if (nzchar(Sys.getenv('QUILLMERE_PROBE'))) { cat(gsub('[^0-9]', '', line)); quit() }",
    "run <- get('_Quillmere_rcpp_gt_run_mcmc', asNamespace('Quillmere'))",
    "x <- seq(1, 1.12, length.out = 12)",
    "p <- c(2, 500, 0.02, 0.02, 0.03)",
    "args <- list(x, x * 10, p, log(p), rep(0.1, 5), 5, 100, 0, 6e5, 0.9, c(0.2, 0.3),",
    "             2, 0.5, 100, FALSE, FALSE, 1e9, 5)",
    "for (k in 1:3) cat(tryCatch({ do.call(.Call, c(list(run), args)); 'returned' },",
    "                            error = conditionMessage), '\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # A fixed mmap threshold: freed large blocks go back to the system instead
  # of staying in the heap, where the limit would still count them.
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), "MALLOC_MMAP_THRESHOLD_=65536")
  child <- function(limit_kb = NULL, probe = FALSE) {
    cmd <- paste(if (!is.null(limit_kb)) sprintf("ulimit -v %.0f &&", limit_kb),
                 "exec", shQuote(rscript), "--vanilla", shQuote(script))
    system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, stderr = FALSE,
            env = c(env, if (probe) "QUILLMERE_PROBE=1"))
  }
  loaded_kb <- as.numeric(child(probe = TRUE))
  skip_if(is.na(loaded_kb), "could not read the child's address space")
  out <- trimws(child(limit_kb = loaded_kb + 1e5))
  expect_length(out, 3)
  expect_match(out, "^cannot allocate vector of size")
  expect_identical(length(unique(out)), 1L)
})
