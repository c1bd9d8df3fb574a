# Calls a registered native routine by its library function name.
native <- function(name, ...) {
  .Call(get(paste0("_Quillmere_", name), envir = asNamespace("Quillmere")), ...)
}

# Sequential double-precision sum and product (R's sum() and prod() use long
# double accumulators).
seq_sum <- function(x) Reduce(`+`, x, accumulate = FALSE, 0)
seq_prod <- function(x) Reduce(`*`, x, accumulate = FALSE, 1)

# Sum with two accumulators over even and odd positions, added at the end.
two_acc_sum <- function(x) {
  n <- length(x)
  even <- 0
  odd <- 0
  for (i in seq_len(n)) {
    if (i %% 2 == 1) even <- even + x[i] else odd <- odd + x[i]
  }
  even + odd
}

# The condition raised by evaluating `expr`, or NULL.
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Expects `object` to fail with the C++ exception `class` translated by Rcpp
# (class vector and message exactly as R receives them).
expect_cpp_error <- function(object, class, message, info = NULL) {
  e <- caught(object)
  testthat::expect_identical(class(e), c(class, "C++Error", "error", "condition"), info = info)
  testthat::expect_identical(conditionMessage(e), message, info = info)
}

# The C library's lgamma (R's own lgamma differs in the last bits). Compiled
# on first use, once per session; the calling test is skipped without a
# working compiler.
c_lgamma <- local({
  fn <- NULL
  function(x) {
    if (is.null(fn)) {
      fn <<- tryCatch(
        Rcpp::cppFunction(
          "NumericVector c_lgamma(NumericVector x) {
             NumericVector r(x.size());
             for (R_xlen_t i = 0; i < x.size(); ++i) r[i] = std::lgamma(x[i]);
             return r;
           }", includes = "#include <cmath>"),
        error = function(e) FALSE)
    }
    if (isFALSE(fn)) testthat::skip("no C++ compiler for the C library's lgamma")
    fn(x)
  }
})
