# Robustness fuzzer for the .Call routines of Quillmere.
#
# Every registered routine is called with random and mutated arguments: every
# R type, lengths from 0 to 1e5, NA/NaN/Inf, huge and negative counts,
# matrices of the wrong shape, and valid sampler runs with one to three
# arguments changed. Calls run in batches, each batch in a child R process
# under `timeout` and a virtual-memory limit, so that a crash (signal, abort,
# non-zero exit without a summary) or a hang is caught and can be replayed.
# Inside a child every failure must arrive as an R error condition; anything
# else is a finding: a process that dies or hangs, a value of the wrong shape
# or type, an argument modified in place, or "c++ exception (unknown reason)".
#
# Command line (from the repository root, with Quillmere installed in R_LIBS):
#   Rscript tools/fuzz.R --calls 100000 --seed 1 [--batch-size 500] [--jobs 4]
#                        [--timeout 120] [--mem-mb 2048] [--out DIR]
#   Rscript tools/fuzz.R --replay --seed 1 --batch 17 --index 233 [--dump call.rds]
#                        [--mem-mb 0]   (when the run had no memory limit)
# Exit status 0 when there are no findings, 1 otherwise.
#
# From R: source("tools/fuzz.R", local = env) defines fuzz_run(), fuzz_replay()
# and fuzz_isolated() without running anything.
#
# Each call is generated from its own seed (derived from the run seed, the
# batch and the index within the batch), so one call can be regenerated
# without the calls before it. Children run under `ulimit -v` (--mem-mb) so
# that allocations of many gigabytes, which some valid argument values ask
# for, fail at once with std::bad_alloc instead of waking the OOM killer.
# Calls whose valid work would take long (long sampler chains, dense
# likelihoods of many points) are trimmed by fuzz_trim() before they run.

fuzz_signatures <- list(
  # d = double, u = count (unsigned), b = bool, v = column vector,
  # r = row vector, m = matrix
  rcpp_alter_closest_fits_mat = c("m", "u", "d", "d", "v"),
  rcpp_calc_ave_rel_err = c("v", "v"),
  rcpp_transf_true_params_gt = "v",
  rcpp_transf_log_params_gt = "v",
  rcpp_gt_run_mcmc = c("v", "v", "v", "v", "v", "u", "u", "u", "u", "d", "v", "d", "d",
                       "u", "b", "b", "u", "u"),
  rcpp_calc_gt_fib_cstress1 = rep("d", 5),
  rcpp_calc_gt_fib_cstress2 = rep("d", 5),
  rcpp_calc_gt_fib_cstress3 = rep("d", 5),
  rcpp_calc_gt_fib_cstress = c(rep("d", 4), "v"),
  rcpp_calc_gt_tot_cstress = c(rep("d", 5), "v"),
  rcpp_calc_gt_tot_1pkstress = c(rep("d", 5), "v"),
  rcpp_transf_true_params = "v",
  rcpp_transf_log_params = "v",
  rcpp_compute_prior_ratio = rep("v", 4),
  rcpp_compute_dmvt = c("r", "r", "m", "d"),
  rcpp_calc_post_pred_rat = c("r", "r", "r", "d", "d", "r", "r"),
  rcpp_compute_trans_prob = c(rep("v", 4), rep("r", 3), "d", "d", "r", "r"),
  rcpp_st_run_mcmc = c("v", "v", "v", "v", "v", "u", "u", "u", "u", "d", "v", "d", "d",
                       "u", "b", "b", "u", "u"),
  rcpp_calc_ncm_cstress = c("d", "v"),
  rcpp_calc_st_fib_cstress1 = rep("d", 3),
  rcpp_calc_st_fib_cstress2 = rep("d", 4),
  rcpp_calc_st_fib_cstress3 = rep("d", 4),
  rcpp_calc_st_fib_cstress = c(rep("d", 3), "v"),
  rcpp_calc_st_tot_cstress = c(rep("d", 4), "v"),
  rcpp_calc_st_tot_1pkstress = c(rep("d", 4), "v")
)

fuzz_sampler_names <- c("rcpp_gt_run_mcmc", "rcpp_st_run_mcmc")

# The virtual-memory limit of the children in MB (0: none). Sampler calls
# whose chains would need more than the limit are left to fail at once;
# without a limit (under ASan, which needs a huge address space) calls that
# would take more than a few hundred megabytes are shortened instead.
fuzz_state <- new.env()
fuzz_state$mem_mb <- 2048

# The memory limit for children in MB: none under a sanitizer or valgrind.
fuzz_default_mem_mb <- function() {
  if (grepl("asan|valgrind|vgpreload", Sys.getenv("LD_PRELOAD"))) 0 else 2048
}

# ---------------------------------------------------------------------------
# Value generators

fuzz_pick <- function(x, prob = NULL) x[[sample.int(length(x), 1L, prob = prob)]]

# A length: mostly small, sometimes large.
fuzz_len <- function(max_len = 1e5) {
  lens <- c(0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 9, 12, 16, 17, 33, 64, 100, 257, 1000, 1e4, 1e5)
  w <- c(6, 8, 8, 6, 6, 5, 5, 6, 6, 4, 4, 4, 3, 3, 2, 2, 2, 2, 2, 1, 1, 0.5, 0.3)
  keep <- lens <= max_len
  fuzz_pick(lens[keep], w[keep])
}

fuzz_special_doubles <- c(
  0, -0, 1, -1, 0.5, 2, 3, NA, NaN, Inf, -Inf, 1e300, -1e300, 1e-300, 5e-324, -5e-324,
  .Machine$double.xmax, -.Machine$double.xmax, .Machine$double.eps, 709.78, 710, -745,
  -746, 2^31, 2^32 - 1, 2^32, 2^53, 2^64, -2^31, 1e10, 1 + 1e-15, 1 - 1e-16, 1e-5, 1e5
)

# Doubles of one kind: plain, huge range, special values, or all the same.
fuzz_doubles <- function(n) {
  if (n == 0) return(numeric(0))
  switch(sample.int(6L, 1L),
         rnorm(n),
         rnorm(n) * 10^runif(n, -300, 300),
         sample(fuzz_special_doubles, n, replace = TRUE),
         rep(fuzz_pick(fuzz_special_doubles), n),
         {
           x <- runif(n, 0.9, 1.3)
           x[sample.int(n, max(1L, n %/% 10L))] <- fuzz_pick(list(NA, NaN, Inf, -Inf, 0))
           x
         },
         cumsum(abs(rnorm(n))) / n + 1)
}

fuzz_ints <- function(n) {
  if (n == 0) return(integer(0))
  pool <- c(0L, 1L, -1L, 2L, 5L, NA, .Machine$integer.max, -.Machine$integer.max)
  switch(sample.int(3L, 1L),
         sample(pool, n, replace = TRUE),
         sample.int(100L, n, replace = TRUE) - 50L,
         seq_len(n))  # a compact ALTREP sequence
}

# A value of any R type.
fuzz_any <- function(depth = 0L, max_len = 1e5) {
  n <- fuzz_len(max_len)
  kind <- sample.int(24L, 1L)
  switch(kind,
    NULL,
    sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    fuzz_ints(n),
    fuzz_doubles(n),
    fuzz_doubles(n),
    complex(real = fuzz_doubles(n), imaginary = sample(c(0, 0, 1, NA), n, replace = TRUE)),
    sample(c("", "a", "1", "NA", NA, "TRUE", "1e300"), n, replace = TRUE),
    as.raw(sample.int(256L, n, replace = TRUE) - 1L),
    if (depth < 2L) lapply(seq_len(min(n, 6)), function(i) fuzz_any(depth + 1L, 1000)) else list(),
    function(x) x,
    new.env(),
    factor(sample(letters[1:3], n, replace = TRUE)),
    data.frame(a = seq_len(min(n, 1000)), b = fuzz_doubles(min(n, 1000))),
    fuzz_matrix(),
    fuzz_matrix(),
    array(fuzz_doubles(24), c(2, 3, 4)),
    as.name("x"),
    quote(f(x, 1)),
    expression(1 + 2),
    sum,
    `if`,
    pairlist(a = 1, b = 2),
    structure(fuzz_doubles(n), class = "foo", names = NULL, extra = "attr"),
    as.character(seq_len(n))  # a deferred-string ALTREP vector
  )
}

# A matrix of random type and shape (at most 1e5 elements).
fuzz_matrix <- function(nrow = NULL, ncol = NULL) {
  dims <- c(0, 1, 1, 2, 3, 4, 5, 7, 10, 50, 316)
  if (is.null(nrow)) nrow <- fuzz_pick(dims, c(2, 5, 5, 4, 4, 3, 3, 2, 2, 1, 0.3))
  if (is.null(ncol)) ncol <- fuzz_pick(dims, c(2, 5, 5, 4, 4, 3, 3, 2, 2, 1, 0.3))
  n <- nrow * ncol
  values <- switch(sample.int(8L, 1L),
                   fuzz_doubles(n), fuzz_doubles(n), fuzz_doubles(n), fuzz_ints(n),
                   sample(c(TRUE, FALSE, NA), n, replace = TRUE),
                   complex(real = fuzz_doubles(n), imaginary = 0),
                   as.raw(sample.int(256L, n, replace = TRUE) - 1L),
                   sample(c("a", "1"), n, replace = TRUE))
  matrix(values, nrow, ncol)
}

fuzz_special_counts <- list(
  0, 1, 2, 3, 4, 5, 6, 7, 10, 100, -1, -0.5, 0.5, 1.5, 2.999, NA, NaN, Inf, -Inf,
  2^31 - 1, 2^31, 2^32 - 1, 2^32 - 0.5, 2^32, 2^32 + 1, 2^53, 1e300, -1e300, 4e8,
  477218588, 477218589, 613566756, 715827882, TRUE, FALSE, NA_integer_, -1L,
  .Machine$integer.max, 5L, 3 + 0i, as.raw(7)
)

fuzz_special_bools <- list(
  TRUE, FALSE, NA, 0, 1, -1, NaN, 2.5, NA_integer_, 0L, Inf, 0 + 0i, 1i, as.raw(0),
  as.raw(1), "TRUE", "yes", logical(0), c(TRUE, FALSE), NULL
)

fuzz_special_scalars <- c(as.list(fuzz_special_doubles), list(
  NA_integer_, 7L, TRUE, NA, 1 + 2i, NA_complex_, as.raw(255), numeric(0), c(1, 2), NULL,
  "1", list(1), matrix(1), factor("a"), structure(1, class = "foo")
))

# A nasty value of the given parameter kind.
fuzz_nasty <- function(kind) {
  switch(kind,
    d = fuzz_pick(fuzz_special_scalars),
    u = fuzz_pick(fuzz_special_counts),
    b = fuzz_pick(fuzz_special_bools),
    v = , r = {
      n <- fuzz_len()
      switch(sample.int(12L, 1L),
             numeric(0), fuzz_doubles(n), fuzz_doubles(n), fuzz_ints(n),
             sample(c(TRUE, FALSE, NA), n, replace = TRUE),
             complex(real = fuzz_doubles(n), imaginary = 0),
             as.raw(seq_len(n) %% 256L), fuzz_matrix(), factor(seq_len(n)),
             as.list(seq_len(min(n, 5))), NULL, rep(fuzz_pick(fuzz_special_doubles), n))
    },
    m = switch(sample.int(10L, 1L),
               fuzz_matrix(), fuzz_matrix(), fuzz_matrix(0, 0), fuzz_matrix(0, 3),
               fuzz_matrix(3, 0), fuzz_matrix(1, 1), fuzz_doubles(fuzz_len(100)),
               array(1, c(2, 2, 2)), matrix(list(1, 2, 3, 4), 2), data.frame(x = 1:2, y = 3:4)))
}

# A small change to a value: its length, its type, or a non-finite element.
fuzz_tweak <- function(x) {
  if (!is.atomic(x) || is.null(x)) return(fuzz_any())
  n <- length(x)
  switch(sample.int(11L, 1L),
    c(x, x[seq_len(min(n, 1))], 1),
    x[-sample.int(max(n, 1L), 1L)],
    x[0],
    { if (n > 0 && is.double(x)) x[sample.int(n, 1L)] <- fuzz_pick(list(NA, NaN, Inf, -Inf, 0)); x },
    if (is.numeric(x)) -x else x,
    if (is.double(x)) x * fuzz_pick(list(1e300, 1e-300, 0, -1)) else x,
    if (is.numeric(x) || is.logical(x)) as.integer(pmin(pmax(suppressWarnings(as.double(x)), -2e9), 2e9)) else x,
    if (is.numeric(x)) as.complex(x) else x,
    if (is.matrix(x)) t(x) else matrix(x, nrow = 1),
    if (is.matrix(x)) as.vector(x) else x,
    rep(x, length.out = max(0, n + fuzz_pick(c(-2, -1, 1, 2, 10)))))
}

# A replacement for one argument: any value (35%), a nasty value of its kind
# (45%) or a small change to it (20%).
fuzz_mutate <- function(x, kind) {
  u <- runif(1)
  if (u < 0.35) fuzz_any() else if (u < 0.8) fuzz_nasty(kind) else fuzz_tweak(x)
}

# ---------------------------------------------------------------------------
# Valid arguments, one generator per routine

fuzz_gt_log <- function() log(c(runif(1, 0.5, 5), runif(1, 50, 1000), runif(3, 0.005, 0.06)))
fuzz_st_log <- function() log(c(runif(1, 0.5, 5), runif(1, 50, 1000), runif(2, 0.005, 0.08)))

fuzz_stretch <- function(max_len = 1e5) {
  n <- fuzz_len(max_len)
  switch(sample.int(3L, 1L),
         seq(1, 1.15, length.out = n),
         runif(n, 0.95, 1.25),
         sort(runif(n, 1, 1.2)))
}

fuzz_data <- function(n) {
  stretch <- seq(1, 1.15, length.out = n)
  list(stretch = stretch,
       data_stress = (stretch - 1) * runif(1, 50, 800) + abs(rnorm(n, 0, 0.5)) + 0.01)
}

fuzz_valid_sampler <- function(a) {
  n_data <- fuzz_pick(c(2, 3, 5, 8, 12, 20, 40, 100, 500, 2000), c(2, 2, 3, 4, 5, 4, 3, 2, 1, 0.5))
  d <- fuzz_data(n_data)
  log_init <- if (a == 5) fuzz_gt_log() else fuzz_st_log()
  chain_len <- fuzz_pick(c(1, 2, 3, 5, 10, 25, 50, 100, 200), c(1, 1, 1, 2, 3, 4, 3, 2, 1))
  list(d$stretch, d$data_stress, exp(log_init),
       log_init + rnorm(a, 0, 0.2), runif(a, 0.02, 1),
       a, fuzz_pick(c(1, 2, 3, 4, 5, 10, 20, 50), c(1, 1, 3, 3, 3, 3, 2, 1)),
       fuzz_pick(c(0, 10, 50, 100, 1000)),
       chain_len, runif(1, 0.5, 1.2), sort(runif(fuzz_pick(c(1, 2, 2, 3)), 0.1, 0.6)),
       runif(1, 0.1, 5), runif(1, 0.01, 5),
       fuzz_pick(c(0, 1, 2, 5, 20, 100), c(1, 1, 3, 3, 3, 3)),
       runif(1) < 0.4, runif(1) < 0.8, fuzz_pick(c(1, 7, 50, 1e6)),
       fuzz_pick(c(1, 2, 5, 10, 20)))
}

# The fit error of a closest-fits row not yet filled, as the samplers start
# their tables.
fuzz_empty_fit_error <- 1e6

fuzz_valid_fits_table <- function() {
  k <- fuzz_pick(c(1, 2, 3, 4, 5, 6))
  rows <- fuzz_pick(c(1, 2, 3, 5, 10, 20))
  errs <- if (runif(1) < 0.5) sort(runif(rows)) else runif(rows)
  if (runif(1) < 0.3) errs[] <- fuzz_empty_fit_error
  tab <- cbind(seq_len(rows), errs, matrix(runif(rows * k), rows, k))
  list(unname(tab), rows, runif(1), fuzz_pick(c(1, 7, 1e5)), runif(k))
}

fuzz_valid_args <- function(routine) {
  switch(routine,
    rcpp_alter_closest_fits_mat = fuzz_valid_fits_table(),
    rcpp_calc_ave_rel_err = {
      n <- max(2, fuzz_len())
      list(runif(n, 0.1, 10), runif(n, 0.1, 10))
    },
    rcpp_transf_true_params_gt = , rcpp_transf_true_params = list(runif(fuzz_len(1000), 0, 3)),
    rcpp_transf_log_params_gt = list(rnorm(max(3, fuzz_len(1000)), -2, 2)),
    rcpp_transf_log_params = list(rnorm(max(2, fuzz_len(1000)), -2, 2)),
    rcpp_gt_run_mcmc = fuzz_valid_sampler(5),
    rcpp_st_run_mcmc = fuzz_valid_sampler(4),
    rcpp_calc_gt_fib_cstress1 = , rcpp_calc_gt_fib_cstress2 = ,
    rcpp_calc_gt_fib_cstress3 = c(as.list(fuzz_gt_log()[2:5]), runif(1, 0.9, 1.3)),
    rcpp_calc_gt_fib_cstress = c(as.list(fuzz_gt_log()[2:5]), list(fuzz_stretch())),
    rcpp_calc_gt_tot_cstress = , rcpp_calc_gt_tot_1pkstress =
      c(as.list(fuzz_gt_log()), list(fuzz_stretch())),
    rcpp_calc_st_fib_cstress1 = c(as.list(fuzz_st_log()[2:3]), runif(1, 0.9, 1.3)),
    rcpp_calc_st_fib_cstress2 = ,
    rcpp_calc_st_fib_cstress3 = c(as.list(fuzz_st_log()[2:4]), runif(1, 0.9, 1.3)),
    rcpp_calc_st_fib_cstress = c(as.list(fuzz_st_log()[2:4]), list(fuzz_stretch())),
    rcpp_calc_st_tot_cstress = , rcpp_calc_st_tot_1pkstress =
      c(as.list(fuzz_st_log()), list(fuzz_stretch())),
    rcpp_calc_ncm_cstress = list(rnorm(1), fuzz_stretch()),
    rcpp_compute_prior_ratio = {
      n <- fuzz_len(1e4)
      list(rnorm(n), rnorm(n), rnorm(n), runif(n, 0.1, 2))
    },
    rcpp_compute_dmvt = {
      p <- fuzz_pick(c(0, 1, 2, 3, 4, 5, 8, 20, 60))
      A <- matrix(rnorm(p * p), p, p)
      list(rnorm(p), rnorm(p), crossprod(A) + diag(p), runif(1, 0.5, 20))
    },
    rcpp_calc_post_pred_rat = {
      n <- fuzz_len(1000)
      k <- fuzz_len(10)
      list(rnorm(n), rnorm(n), rnorm(n), runif(1, 0.1, 5), runif(1, 0.01, 5), runif(k), runif(k))
    },
    rcpp_compute_trans_prob = {
      a <- fuzz_pick(c(0, 1, 4, 5, 6))
      n <- fuzz_len(1000)
      list(rnorm(a), rnorm(a), rnorm(a), runif(a, 0.1, 2), rnorm(n), rnorm(n), rnorm(n),
           runif(1, 0.1, 5), runif(1, 0.01, 5), runif(a), runif(a))
    },
    stop("no generator for ", routine))
}

# ---------------------------------------------------------------------------
# Trimming calls whose valid work would be long

# Whether the routines' conversion accepts x as numbers.
fuzz_coercible <- function(x) {
  x <- unclass(x)
  is.numeric(x) || is.logical(x) || is.complex(x) || is.raw(x)
}

# The value of a count argument as the routine would read it, or NA.
fuzz_count_value <- function(x) {
  if (length(x) != 1L || !fuzz_coercible(x)) return(NA_real_)
  v <- suppressWarnings(as.double(unclass(x)))
  if (is.na(v) || v < 0 || v >= 2^32) NA_real_ else trunc(v)
}

fuzz_scalar_value <- function(x) {
  if (length(x) != 1L || !fuzz_coercible(x)) return(NA_real_)
  suppressWarnings(as.double(unclass(x)))
}

fuzz_vec_len <- function(x) if (fuzz_coercible(x)) length(x) else 0

# Shortens a vector argument, keeping its type (attributes are ignored by the
# routines anyway).
fuzz_head <- function(x, n) if (length(x) > n) unclass(x)[seq_len(n)] else x

# TRUE when the likelihood of n points is evaluated with a dense n x n scale
# matrix: n <= 4, or a scale ig_scale / ig_shape that is not finite (or that
# cannot be told from the arguments).
fuzz_dense <- function(n, shape, scale) {
  c <- fuzz_scalar_value(scale) / fuzz_scalar_value(shape)
  n <= 4 || !is.finite(c)
}

fuzz_trim <- function(routine, args, budget = 3e7) {
  dense_cap <- 200
  if (routine == "rcpp_calc_post_pred_rat" && length(args) == 7) {
    n <- fuzz_vec_len(args[[1]])
    if (n > dense_cap && n <= 65535 && fuzz_dense(n, args[[4]], args[[5]]))
      args[[1]] <- fuzz_head(args[[1]], dense_cap)
  }
  if (routine == "rcpp_compute_trans_prob" && length(args) == 11) {
    n <- fuzz_vec_len(args[[5]])
    if (n > dense_cap && n <= 65535 && fuzz_dense(n, args[[8]], args[[9]]))
      args[[5]] <- fuzz_head(args[[5]], dense_cap)
  }
  if (routine %in% fuzz_sampler_names && length(args) == 18) {
    n_data <- fuzz_vec_len(args[[2]])
    dense <- fuzz_dense(n_data, args[[12]], args[[13]])
    if (dense && n_data > 40 && n_data <= 65535) {
      args[[2]] <- fuzz_head(args[[2]], 40)
      n_data <- 40
    }
    chain <- fuzz_count_value(args[[9]])
    if (!is.na(chain)) {
      n_stretch <- fuzz_vec_len(args[[1]])
      n_fits <- fuzz_count_value(args[[18]])
      if (is.na(n_fits)) n_fits <- 0
      b <- fuzz_count_value(args[[7]])
      if (is.na(b) || b < 1) b <- 1
      per_iter <- 50 + n_stretch + (if (dense) 4 * n_data^3 else 4 * n_data) +
        20 * min(n_fits, 1e7)
      cost <- chain * per_iter + chain^2 / b * 30
      # Chains that cannot be allocated fail at once (32-bit element counts
      # or the memory limit); only allocatable long chains are shortened.
      bytes <- chain * (5 + 4 + 5 + 1 / b) * 8 + n_fits * 7 * 8
      limit <- fuzz_state$mem_mb * 2^20
      if (if (limit > 0) cost > budget && bytes < limit else cost > budget || bytes > 3e8) {
        args[[9]] <- fuzz_pick(c(1, 2, 5, 20))
        if (n_fits > 1e5) args[[18]] <- fuzz_pick(c(1, 5, 20))
      }
    }
  }
  args
}

# ---------------------------------------------------------------------------
# One call

fuzz_call_seed <- function(seed, batch, index) {
  as.integer((seed * 1000003 + batch * 7919 + index * 104729) %% 2147483647)
}

# The call (routine, arguments, options) with this identity.
fuzz_make_call <- function(seed, batch, index) {
  set.seed(fuzz_call_seed(seed, batch, index))
  routines <- names(fuzz_signatures)
  w <- ifelse(routines %in% fuzz_sampler_names, 2.5, 1)
  routine <- sample(routines, 1L, prob = w)
  sig <- fuzz_signatures[[routine]]
  sampler <- routine %in% fuzz_sampler_names
  mode <- sample(c("valid", "mutate", "typed", "chaos"), 1L,
                 prob = if (sampler) c(0.15, 0.6, 0.15, 0.1) else c(0.1, 0.45, 0.25, 0.2))
  args <- switch(mode,
    valid = fuzz_valid_args(routine),
    mutate = {
      args <- fuzz_valid_args(routine)
      for (k in sample.int(length(sig), min(length(sig), sample.int(3L, 1L))))
        args[k] <- list(fuzz_mutate(args[[k]], sig[k]))
      args
    },
    typed = {
      args <- fuzz_valid_args(routine)
      for (k in seq_along(sig)) if (runif(1) < 0.5) args[k] <- list(fuzz_nasty(sig[k]))
      args
    },
    chaos = lapply(seq_along(sig), function(k) fuzz_any()))
  # Now and then a wrong number of arguments (R refuses the call itself).
  if (runif(1) < 0.01) {
    args <- if (length(args) > 1 && runif(1) < 0.5) args[-length(args)] else c(args, list(1))
    mode <- paste(mode, "arity")
  }
  args <- fuzz_trim(routine, args)
  small <- sum(vapply(args, function(a) as.numeric(length(a)), 0)) < 500 &&
    !(sampler && !is.na(fuzz_count_value(args[[9]])) && fuzz_count_value(args[[9]]) > 30)
  list(routine = routine, args = args, mode = mode, seed = seed, batch = batch, index = index,
       warn2 = runif(1) < 0.02, torture = small && runif(1) < 0.004)
}

fuzz_is_plain <- function(x) {
  if (is.atomic(x) || is.null(x)) return(TRUE)
  if (is.list(x) && !is.data.frame(x)) return(all(vapply(x, fuzz_is_plain, TRUE)))
  is.data.frame(x)
}

fuzz_shape <- function(value, n, what) {
  if (!is.double(value)) return(sprintf("%s: result of type %s, not double", what, typeof(value)))
  extra <- setdiff(names(attributes(value)), "dim")
  if (length(extra)) return(sprintf("%s: unexpected attributes %s", what, paste(extra, collapse = ",")))
  if (is.null(n)) {
    if (length(value) != 1L || !is.null(dim(value))) return(sprintf("%s: not a plain scalar", what))
  } else if (!identical(dim(value), as.integer(n))) {
    return(sprintf("%s: dim %s, expected %s", what, paste(dim(value), collapse = "x"),
                   paste(n, collapse = "x")))
  }
  NULL
}

# NULL when a returned value has the shape the routine promises, else a text.
fuzz_check_value <- function(routine, args, value) {
  vlen <- function(k) length(args[[k]])
  cnt <- function(k) fuzz_count_value(args[[k]])
  switch(routine,
    rcpp_calc_ave_rel_err = , rcpp_calc_gt_fib_cstress1 = , rcpp_calc_gt_fib_cstress2 = ,
    rcpp_calc_gt_fib_cstress3 = , rcpp_compute_prior_ratio = , rcpp_compute_dmvt = ,
    rcpp_calc_st_fib_cstress1 = , rcpp_calc_st_fib_cstress2 = ,
    rcpp_calc_st_fib_cstress3 = fuzz_shape(value, NULL, "scalar"),
    rcpp_transf_true_params_gt = , rcpp_transf_true_params = fuzz_shape(value, c(vlen(1), 1), "column"),
    rcpp_transf_log_params_gt = fuzz_shape(value, c(vlen(1) + 3, 1), "column"),
    rcpp_transf_log_params = fuzz_shape(value, c(vlen(1) + 2, 1), "column"),
    rcpp_calc_post_pred_rat = fuzz_shape(value, c(3, 1), "column"),
    rcpp_compute_trans_prob = fuzz_shape(value, c(5, 1), "column"),
    rcpp_alter_closest_fits_mat = fuzz_shape(value, dim(args[[1]]), "table"),
    rcpp_calc_ncm_cstress = , rcpp_calc_gt_fib_cstress = , rcpp_calc_gt_tot_cstress = ,
    rcpp_calc_gt_tot_1pkstress = , rcpp_calc_st_fib_cstress = , rcpp_calc_st_tot_cstress = ,
    rcpp_calc_st_tot_1pkstress = fuzz_shape(value, c(vlen(length(args)), 1), "column"),
    rcpp_gt_run_mcmc = , rcpp_st_run_mcmc = {
      if (!is.list(value) || length(value) != 5L || !is.null(attributes(value)))
        return("sampler: result is not an unnamed list of 5")
      a <- cnt(6); n <- cnt(9); b <- cnt(7); nf <- cnt(18)
      nd <- if (routine == "rcpp_gt_run_mcmc") 3 else 2
      # The proposal covariance starts with the size of prior_sds and becomes
      # a x a at the first adaptation.
      k <- if (identical(dim(value[[4]]), as.integer(c(a, a)))) a else length(args[[5]])
      dims <- list(c(n, a), c(n, a + nd + 1), c((n - 1) %/% b, 1), c(k, k), c(nf, a + 2))
      for (k in 1:5) {
        bad <- fuzz_shape(value[[k]], dims[[k]], paste0("sampler element ", k))
        if (!is.null(bad)) return(bad)
      }
      NULL
    },
    NULL)
}

# Runs one call in this process. Returns list(outcome, key, finding, seconds).
fuzz_exec <- function(cl, symbols) {
  args <- cl$args
  names_ <- paste0("a", seq_along(args))
  env <- new.env(parent = baseenv())
  for (k in seq_along(args)) assign(names_[k], args[[k]], envir = env)
  expr <- as.call(c(list(as.name(".Call"), symbols[[cl$routine]]), lapply(names_, as.name)))
  copies <- lapply(args, function(a) if (fuzz_is_plain(a)) unserialize(serialize(a, NULL)) else NULL)

  old <- options(warn = if (cl$warn2) 2 else 0)
  on.exit(options(old), add = TRUE)
  run <- function() eval(expr, env)
  t0 <- proc.time()[[3]]
  if (cl$torture) gctorture(TRUE)
  out <- tryCatch(
    {
      value <- if (cl$warn2) run() else withCallingHandlers(run(), warning = function(w) invokeRestart("muffleWarning"))
      list(outcome = "value", value = value)
    },
    error = function(e) list(outcome = "error", error = e),
    interrupt = function(e) list(outcome = "interrupt"))
  gctorture(FALSE)
  seconds <- proc.time()[[3]] - t0

  finding <- NULL
  key <- NA_character_
  if (out$outcome == "interrupt") {
    finding <- "interrupt condition instead of an error"
  } else if (out$outcome == "error") {
    e <- out$error
    msg <- conditionMessage(e)
    if (!is.character(msg) || length(msg) != 1L) {
      finding <- "error without a message"
    } else {
      key <- paste0(class(e)[1], ": ", gsub("[0-9]+", "#", substr(msg, 1, 70)))
      if (grepl("c++ exception (unknown reason)", msg, fixed = TRUE))
        finding <- "exception not derived from std::exception"
    }
  } else if (!grepl("arity", cl$mode)) {
    finding <- fuzz_check_value(cl$routine, args, out$value)
  }
  if (is.null(finding)) {
    for (k in seq_along(args)) {
      if (!is.null(copies[[k]]) && !identical(copies[[k]], get(names_[k], envir = env))) {
        finding <- sprintf("argument %d modified in place", k)
        break
      }
    }
  }
  list(outcome = out$outcome, key = key, finding = finding, seconds = seconds)
}

fuzz_describe <- function(x, width = 60) {
  s <- paste(deparse(x, width.cutoff = 60L, nlines = 2L), collapse = " ")
  if (length(x) > 6 || nchar(s) > width)
    s <- sprintf("<%s length %.0f%s>", typeof(x), length(x),
                 if (!is.null(dim(x))) paste0(" dim ", paste(dim(x), collapse = "x")) else "")
  s
}

fuzz_call_text <- function(cl) {
  sprintf("%s(%s)", cl$routine,
          paste(vapply(cl$args, fuzz_describe, ""), collapse = ", "))
}

# ---------------------------------------------------------------------------
# Child process: one batch

fuzz_symbols <- function() {
  ns <- asNamespace("Quillmere")
  sapply(names(fuzz_signatures), function(nm) get(paste0("_Quillmere_", nm), envir = ns),
         simplify = FALSE)
}

fuzz_child <- function(seed, batch, first, n_calls, trace_file, summary_file, slow = 10) {
  suppressPackageStartupMessages(library(Quillmere))
  symbols <- fuzz_symbols()
  trace <- file(trace_file, "w")
  sink(nullfile())
  routines <- names(fuzz_signatures)
  per_routine <- matrix(0, length(routines), 3, dimnames = list(routines, c("calls", "values", "errors")))
  keys <- list()
  findings <- list()
  notes <- list()
  max_seconds <- 0
  for (index in seq(first, n_calls)) {
    writeLines(sprintf("%d %d", batch, index), trace)
    flush(trace)
    cl <- fuzz_make_call(seed, batch, index)
    res <- fuzz_exec(cl, symbols)
    r <- cl$routine
    per_routine[r, "calls"] <- per_routine[r, "calls"] + 1
    if (res$outcome == "value") per_routine[r, "values"] <- per_routine[r, "values"] + 1
    if (res$outcome == "error") {
      per_routine[r, "errors"] <- per_routine[r, "errors"] + 1
      k <- paste(r, res$key, sep = " | ")
      keys[[k]] <- (if (is.null(keys[[k]])) 0 else keys[[k]]) + 1
    }
    max_seconds <- max(max_seconds, res$seconds)
    if (res$seconds > slow)
      notes[[length(notes) + 1L]] <- list(kind = sprintf("slow call: %.1f s", res$seconds),
                                          seed = seed, batch = batch, index = index,
                                          call = fuzz_call_text(cl))
    if (!is.null(res$finding))
      findings[[length(findings) + 1L]] <- list(kind = res$finding, seed = seed, batch = batch,
                                                index = index, call = fuzz_call_text(cl))
  }
  sink()
  close(trace)
  saveRDS(list(per_routine = per_routine, keys = unlist(keys), findings = findings,
               notes = notes, max_seconds = max_seconds), summary_file)
  invisible(NULL)
}

# ---------------------------------------------------------------------------
# Parent: batches in child processes

fuzz_script_path <- local({
  here <- NULL
  function(set = NULL) {
    if (!is.null(set)) here <<- normalizePath(set)
    if (is.null(here)) {
      a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
      if (length(a)) here <<- normalizePath(sub("^--file=", "", a[1]))
    }
    here
  }
})

fuzz_child_command <- function(child_args, timeout, mem_mb, stderr_file) {
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = ":")
  cmd <- sprintf("R_LIBS=%s exec timeout -k 10 %d %s --vanilla %s %s 2>%s >/dev/null",
                 shQuote(libs), as.integer(timeout), shQuote(rscript),
                 shQuote(fuzz_script_path()), paste(child_args, collapse = " "), shQuote(stderr_file))
  if (mem_mb > 0) cmd <- sprintf("ulimit -v %d; %s", as.integer(mem_mb * 1024), cmd)
  sprintf("bash -c %s", shQuote(cmd))
}

fuzz_sanitizer_pattern <- "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer"

# Runs one batch in child processes: after a crash or hang the batch goes on
# with the next call in a new child (at most max_restarts times).
fuzz_batch <- function(seed, batch, n_calls, dir, timeout, mem_mb, max_restarts = 20) {
  trace_file <- file.path(dir, sprintf("trace-%d.txt", batch))
  summary_file <- file.path(dir, sprintf("summary-%d.rds", batch))
  stderr_file <- file.path(dir, sprintf("stderr-%d.txt", batch))
  res <- list(batch = batch, status = 0L, summaries = list(), findings = list(), lost_calls = 0)
  first <- 1
  restarts <- 0
  while (first <= n_calls) {
    unlink(c(trace_file, summary_file, stderr_file))
    child_args <- c("--child", "--seed", seed, "--batch", batch, "--first", first,
                    "--calls", n_calls, "--mem-mb", mem_mb,
                    "--trace", shQuote(trace_file), "--summary", shQuote(summary_file))
    status <- system(fuzz_child_command(child_args, timeout, mem_mb, stderr_file))
    err_lines <- if (file.exists(stderr_file)) readLines(stderr_file, warn = FALSE) else character(0)
    at <- grep(fuzz_sanitizer_pattern, err_lines)
    report <- if (length(at)) head(err_lines[at[1]:length(err_lines)], 30) else tail(err_lines, 30)
    if (status == 0 && file.exists(summary_file)) {
      s <- readRDS(summary_file)
      res$summaries <- c(res$summaries, list(s))
      res$findings <- c(res$findings, s$findings)
      # A sanitizer that does not halt still writes its report to stderr.
      if (length(at))
        res$findings <- c(res$findings, list(list(
          kind = sprintf("sanitizer report(s) in calls %d..%d, which all returned", first, n_calls),
          seed = seed, batch = batch, index = NA, call = NA_character_, stderr = report)))
      break
    }
    res$status <- status
    last <- if (file.exists(trace_file)) tail(readLines(trace_file, warn = FALSE), 1) else character(0)
    index <- if (length(last)) as.integer(strsplit(last, " ")[[1]][2]) else NA_integer_
    kind <- if (status %in% c(124L, 137L)) sprintf("hang (timeout %d s)", as.integer(timeout)) else
      sprintf("crash (exit status %d)", status)
    call <- if (!is.na(index)) fuzz_call_text(fuzz_make_call(seed, batch, index)) else NA_character_
    res$findings <- c(res$findings, list(list(kind = kind, seed = seed, batch = batch, index = index,
                                              call = call, stderr = report)))
    # The calls of the failed child are counted, its tallies are lost.
    res$lost_calls <- res$lost_calls + if (is.na(index)) 0 else index - first + 1
    restarts <- restarts + 1
    if (is.na(index) || restarts > max_restarts) break
    first <- index + 1
  }
  if (!length(res$findings)) unlink(c(trace_file, summary_file, stderr_file))
  res
}

# Runs n_calls calls in batches; returns the totals and the findings.
fuzz_run <- function(calls = 1000, seed = 1, batch_size = 500, jobs = 4, timeout = 120,
                     mem_mb = fuzz_default_mem_mb(), dir = tempfile("quillmere-fuzz-"), harness = NULL,
                     verbose = FALSE) {
  if (!is.null(harness)) fuzz_script_path(harness)
  stopifnot(!is.null(fuzz_script_path()))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  fuzz_state$mem_mb <- mem_mb
  n_batches <- ceiling(calls / batch_size)
  sizes <- c(rep(batch_size, n_batches - 1), calls - batch_size * (n_batches - 1))
  t0 <- proc.time()[[3]]
  one <- function(b) {
    r <- fuzz_batch(seed, b, sizes[b], dir, timeout, mem_mb)
    if (verbose) message(sprintf("batch %d: status %d, %d finding(s)", b, r$status, length(r$findings)))
    r
  }
  results <- if (jobs > 1) parallel::mclapply(seq_len(n_batches), one, mc.cores = jobs,
                                              mc.preschedule = FALSE) else
    lapply(seq_len(n_batches), one)
  per_routine <- NULL
  keys <- numeric(0)
  findings <- list()
  notes <- list()
  calls_done <- 0
  max_seconds <- 0
  for (r in results) {
    if (inherits(r, "try-error")) stop("batch runner failed: ", r)
    findings <- c(findings, r$findings)
    calls_done <- calls_done + r$lost_calls
    for (s in r$summaries) {
      notes <- c(notes, s$notes)
      per_routine <- if (is.null(per_routine)) s$per_routine else per_routine + s$per_routine
      for (k in names(s$keys)) keys[k] <- (if (is.na(keys[k])) 0 else keys[k]) + s$keys[[k]]
      calls_done <- calls_done + sum(s$per_routine[, "calls"])
      max_seconds <- max(max_seconds, s$max_seconds)
    }
  }
  list(calls = calls_done, batches = n_batches, per_routine = per_routine,
       error_kinds = sort(keys, decreasing = TRUE), findings = findings, notes = notes,
       max_call_seconds = max_seconds, elapsed = proc.time()[[3]] - t0, seed = seed, dir = dir,
       mem_mb = mem_mb)
}

fuzz_report <- function(res, top = 25) {
  cat(sprintf("calls: %.0f in %d batches, %.1f s; slowest call %.2f s\n", res$calls, res$batches,
              res$elapsed, res$max_call_seconds))
  if (!is.null(res$per_routine)) {
    pr <- res$per_routine
    cat(sprintf("values: %.0f, R errors: %.0f\n", sum(pr[, "values"]), sum(pr[, "errors"])))
    print(pr)
  }
  if (length(res$error_kinds)) {
    cat(sprintf("\nmost frequent errors (%d kinds):\n", length(res$error_kinds)))
    ek <- head(res$error_kinds, top)
    cat(sprintf("%8.0f  %s", ek, names(ek)), sep = "\n")
  }
  for (f in res$notes)
    cat(sprintf("note: %s: batch %s index %s: %s\n", f$kind, f$batch, f$index, f$call))
  cat(sprintf("\nfindings: %d\n", length(res$findings)))
  if (length(res$findings)) {
    # Findings grouped by kind and the first line of the sanitizer's report.
    cause <- vapply(res$findings, function(f) {
      first <- grep(fuzz_sanitizer_pattern, f$stderr, value = TRUE)
      paste0(sub(" \\(.*", "", f$kind), if (length(first)) paste0(": ", trimws(first[1])) else "")
    }, "")
    tab <- sort(table(cause), decreasing = TRUE)
    cat(sprintf("%6d  %s", as.integer(tab), names(tab)), sep = "\n")
  }
  for (f in res$findings) {
    cat(sprintf("- %s: batch %s index %s: %s\n  replay: Rscript tools/fuzz.R --replay --seed %s --batch %s --index %s --mem-mb %s\n",
                f$kind, f$batch, f$index, f$call, f$seed, f$batch, f$index, res$mem_mb))
    if (length(f$stderr)) cat(paste0("    | ", f$stderr), sep = "\n")
  }
  invisible(res)
}

# Regenerates one call, optionally saves its arguments, prints it and runs it
# in this process.
fuzz_replay <- function(seed, batch, index, dump = NULL, run = TRUE) {
  cl <- fuzz_make_call(seed, batch, index)
  if (!is.null(dump)) saveRDS(cl, dump)
  cat(fuzz_call_text(cl), "\n")
  cat(sprintf("mode %s, warn=2: %s, gctorture: %s\n", cl$mode, cl$warn2, cl$torture))
  if (run) {
    suppressPackageStartupMessages(library(Quillmere))
    res <- fuzz_exec(cl, fuzz_symbols())
    str(res)
  }
  invisible(cl)
}

# Runs one .Call in a fresh child process. Returns list(status, outcome,
# class, message) where outcome is "value", "error" or NA when the child did
# not finish.
fuzz_isolated <- function(routine, args, options = list(), timeout = 60,
                          mem_mb = fuzz_default_mem_mb(),
                          harness = NULL) {
  if (!is.null(harness)) fuzz_script_path(harness)
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  stderr_file <- tempfile(fileext = ".txt")
  on.exit(unlink(c(input, output, stderr_file)))
  saveRDS(list(routine = routine, args = args, options = options), input)
  status <- system(fuzz_child_command(c("--isolated", shQuote(input), shQuote(output)),
                                      timeout, mem_mb, stderr_file))
  if (file.exists(output)) c(list(status = status), readRDS(output)) else
    list(status = status, outcome = NA_character_, class = NA_character_,
         message = paste(tail(readLines(stderr_file, warn = FALSE), 20), collapse = "\n"))
}

fuzz_isolated_child <- function(input, output) {
  suppressPackageStartupMessages(library(Quillmere))
  job <- readRDS(input)
  sym <- fuzz_symbols()[[job$routine]]
  if (length(job$options)) options(job$options)
  res <- tryCatch(list(outcome = "value", value = do.call(.Call, c(list(sym), job$args))),
                  error = function(e) list(outcome = "error", class = class(e),
                                           message = conditionMessage(e)))
  saveRDS(res, output)
}

# ---------------------------------------------------------------------------
# Command line

fuzz_main <- function(argv) {
  opt <- function(name, default) {
    i <- match(name, argv)
    if (is.na(i)) default else argv[i + 1L]
  }
  num <- function(name, default) as.numeric(opt(name, default))
  if ("--isolated" %in% argv) {
    i <- match("--isolated", argv)
    return(invisible(fuzz_isolated_child(argv[i + 1L], argv[i + 2L])))
  }
  fuzz_state$mem_mb <- num("--mem-mb", fuzz_default_mem_mb())
  if ("--child" %in% argv) {
    return(invisible(fuzz_child(num("--seed", 1), num("--batch", 1), num("--first", 1),
                                num("--calls", 100),
                                opt("--trace", NULL), opt("--summary", NULL))))
  }
  if ("--replay" %in% argv) {
    fuzz_replay(num("--seed", 1), num("--batch", 1), num("--index", 1), opt("--dump", NULL))
    return(invisible(0))
  }
  res <- fuzz_run(calls = num("--calls", 10000), seed = num("--seed", 1),
                  batch_size = num("--batch-size", 500), jobs = num("--jobs", 4),
                  timeout = num("--timeout", 120), mem_mb = num("--mem-mb", fuzz_default_mem_mb()),
                  dir = opt("--out", tempfile("quillmere-fuzz-")), verbose = "--verbose" %in% argv)
  fuzz_report(res)
  quit(status = if (length(res$findings)) 1L else 0L)
}

if (sys.nframe() == 0L && !interactive()) fuzz_main(commandArgs(TRUE))
