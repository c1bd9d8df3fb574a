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
