# Runs tests/testthat against the installed package and prints the totals.
Sys.setenv(NOT_CRAN = "true")  # run the skip_on_cran() tests too
library(testthat)
library(Quillmere)
results <- testthat::test_dir("tests/testthat", package = "Quillmere",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
n_failed <- sum(df$failed) + sum(df$error)
n_passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", n_passed, n_failed))
quit(status = if (n_failed > 0) 1 else 0)
