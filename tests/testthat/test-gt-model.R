# GT model: matrix stress, the three fibril regimes, their selection, and the
# total Cauchy and first Piola-Kirchhoff stresses.

# The closed forms with the same grouping of operations as the library.
gt_shape <- function(p) {
  E <- exp(p[["lE"]]); a <- exp(p[["la"]]) + 1
  g1 <- exp(p[["lg1"]]); g2 <- exp(p[["lg2"]])
  m <- a + g1; b <- m + g2
  list(E = E, a = a, m = m, b = b, D1 = (g1 + g2) * g1, D2 = g1 * g2, D3 = (g1 + g2) * g2)
}
gt_regime1_r <- function(s, x) {
  with(s, (((((-2 * a) * x) * log(x / a) + x * x) - a * a) / D1) * E)
}
gt_regime2_r <- function(s, x) {
  with(s, {
    T1 <- ((2 * a * x) * log(a)) / D1
    T2 <- (m * m) / D2
    T3 <- -(a * a) / D1
    T4 <- -((2 * m * x) * log(m)) / D2
    T5 <- -(x * x) / D3
    T6 <- ((2 * b * x) * log(x)) / D3
    ((((T1 + (T2 + T3)) + T4) + T5) + T6) * E
  })
}
gt_regime3_r <- function(s, x) {
  with(s, {
    U1 <- ((2 * a * x) * log(a)) / D1
    U2 <- ((2 * b * x) * log(b)) / D3
    U3 <- -((2 * m * x) * log(m)) / D2
    E * (U3 + (U2 + (U1 - 1)))
  })
}
gt_fib_r <- function(s, x) {
  vapply(x, function(v) {
    if (isTRUE(s$a <= v && v <= s$m)) gt_regime1_r(s, v)
    else if (isTRUE(s$m < v && v <= s$b)) gt_regime2_r(s, v)
    else if (isTRUE(s$b < v)) gt_regime3_r(s, v)
    else 0
  }, numeric(1))
}
ncm_r <- function(l_mu, x) ((x * x) - (1 / x)) * exp(l_mu)

gt_params <- list(
  typical = c(lmu = log(2), lE = log(500), la = log(0.02), lg1 = log(0.03), lg2 = log(0.05)),
  skewed  = c(lmu = -3, lE = 8, la = log(0.004), lg1 = log(0.15), lg2 = log(0.002)),
  wide    = c(lmu = 1.5, lE = 2, la = 0.3, lg1 = -0.2, lg2 = 0.4)
)

fib <- function(fn, p, x) native(fn, p[["lE"]], p[["la"]], p[["lg1"]], p[["lg2"]], x)
tot <- function(fn, p, x) native(fn, p[["lmu"]], p[["lE"]], p[["la"]], p[["lg1"]], p[["lg2"]], x)

# Stretches around and inside every regime, the limits themselves, and
# values where IEEE rules decide (0, negative, NaN, Inf).
gt_stretches <- function(s) {
  inside <- c(seq(s$a, s$m, length.out = 6), seq(s$m, s$b, length.out = 6),
              s$b + c(1e-3, 0.1, 3))
  sample(c(0.5, 1, 1 + (s$a - 1) / 2, inside, s$a * (1 - 1e-12), 0, -0.7, NaN, Inf))
}

test_that("GT stresses equal the closed forms evaluated in R, bit for bit", {
  set.seed(11)
  for (name in names(gt_params)) {
    p <- gt_params[[name]]
    s <- gt_shape(p)
    x <- gt_stretches(s)
    # Regime functions evaluate their closed form at any stretch (the log of
    # a negative stretch is NaN, in R with a warning).
    for (v in x) suppressWarnings({
      expect_identical(fib("rcpp_calc_gt_fib_cstress1", p, v), gt_regime1_r(s, v), info = name)
      expect_identical(fib("rcpp_calc_gt_fib_cstress2", p, v), gt_regime2_r(s, v), info = name)
      expect_identical(fib("rcpp_calc_gt_fib_cstress3", p, v), gt_regime3_r(s, v), info = name)
    })
    fib_x <- gt_fib_r(s, x)
    ncm_x <- ncm_r(p[["lmu"]], x)
    expect_identical(fib("rcpp_calc_gt_fib_cstress", p, x), matrix(fib_x), info = name)
    expect_identical(native("rcpp_calc_ncm_cstress", p[["lmu"]], x), matrix(ncm_x), info = name)
    expect_identical(tot("rcpp_calc_gt_tot_cstress", p, x), matrix(fib_x + ncm_x), info = name)
    expect_identical(tot("rcpp_calc_gt_tot_1pkstress", p, x), matrix((fib_x + ncm_x) / x),
                     info = name)
  }
})

test_that("the closed forms are the average fibril stress over the triangular density", {
  for (name in names(gt_params)) {
    p <- gt_params[[name]]
    s <- gt_shape(p)
    dens <- function(x) {
      ifelse(x <= s$m, 2 * (x - s$a) / ((s$b - s$a) * (s$m - s$a)),
             2 * (s$b - x) / ((s$b - s$a) * (s$b - s$m)))
    }
    by_integral <- function(lambda) {
      f <- function(x) dens(x) * (lambda / x - 1)
      upper <- min(lambda, s$b)
      parts <- if (upper <= s$m) list(c(s$a, upper)) else list(c(s$a, s$m), c(s$m, upper))
      s$E * sum(vapply(parts, function(r) {
        integrate(f, r[1], r[2], rel.tol = 1e-13, abs.tol = 0)$value
      }, numeric(1)))
    }
    lambdas <- c(s$a + 0.4 * (s$m - s$a), s$m + 0.6 * (s$b - s$m), s$b * 1.3)
    closed <- drop(fib("rcpp_calc_gt_fib_cstress", p, lambdas))
    for (k in 1:3) {
      expected <- by_integral(lambdas[k])
      expect_lt(abs(closed[k] - expected) / abs(expected), 1e-8)
    }
  }
})

test_that("regime limits: lower gives 0, mode regime 1, upper regime 2, values continuous", {
  for (name in names(gt_params)) {
    p <- gt_params[[name]]
    s <- gt_shape(p)
    at <- drop(fib("rcpp_calc_gt_fib_cstress", p, c(s$a, s$m, s$b)))
    expect_identical(at[1], 0, info = name)
    expect_identical(at[2], fib("rcpp_calc_gt_fib_cstress1", p, s$m), info = name)
    expect_identical(at[3], fib("rcpp_calc_gt_fib_cstress2", p, s$b), info = name)
    # Neighbouring closed forms meet at the limits.
    expect_equal(fib("rcpp_calc_gt_fib_cstress2", p, s$m), at[2], tolerance = 1e-10)
    expect_equal(fib("rcpp_calc_gt_fib_cstress3", p, s$b), at[3], tolerance = 1e-10)
    # Either side of each limit: the neighbouring regimes, with nearly equal values.
    x <- c(s$m * (1 - 2^-52), s$m * (1 + 2^-52), s$b * (1 - 2^-52), s$b * (1 + 2^-52))
    near <- drop(fib("rcpp_calc_gt_fib_cstress", p, x))
    regimes <- c(1, 2, 2, 3)
    for (k in 1:4) {
      expect_identical(near[k], fib(paste0("rcpp_calc_gt_fib_cstress", regimes[k]), p, x[k]),
                       info = name)
    }
    expect_equal(near[1:2], rep(at[2], 2), tolerance = 1e-10, info = name)
    expect_equal(near[3:4], rep(at[3], 2), tolerance = 1e-10, info = name)
    # Beyond the upper limit the stress is affine in the stretch.
    far <- drop(fib("rcpp_calc_gt_fib_cstress", p, s$b + c(1, 2, 3)))
    expect_equal(far[3] - far[2], far[2] - far[1], tolerance = 1e-9, info = name)
  }
})

test_that("GT edge stretches: below the lower limit, 1, NaN, empty", {
  p <- gt_params$typical
  s <- gt_shape(p)
  below <- c(0.2, 1, s$a - 1e-9)
  expect_identical(fib("rcpp_calc_gt_fib_cstress", p, below), matrix(c(0, 0, 0)))
  expect_identical(tot("rcpp_calc_gt_tot_cstress", p, below),
                   native("rcpp_calc_ncm_cstress", p[["lmu"]], below))
  expect_identical(tot("rcpp_calc_gt_tot_cstress", p, 1), matrix(0))
  expect_identical(tot("rcpp_calc_gt_tot_1pkstress", p, 1), matrix(0))
  expect_identical(fib("rcpp_calc_gt_fib_cstress", p, NaN), matrix(0))
  expect_identical(tot("rcpp_calc_gt_tot_cstress", p, NaN), matrix(NaN))
  expect_identical(tot("rcpp_calc_gt_tot_1pkstress", p, NaN), matrix(NaN))
  for (fn in c("rcpp_calc_gt_fib_cstress", "rcpp_calc_ncm_cstress", "rcpp_calc_gt_tot_cstress",
               "rcpp_calc_gt_tot_1pkstress")) {
    out <- if (fn == "rcpp_calc_gt_fib_cstress") fib(fn, p, numeric(0))
           else if (fn == "rcpp_calc_ncm_cstress") native(fn, 0, numeric(0))
           else tot(fn, p, numeric(0))
    expect_identical(out, matrix(numeric(0), 0, 1), info = fn)
  }
  # A zero stretch: infinite matrix stress and a non-finite 1PK stress.
  expect_identical(native("rcpp_calc_ncm_cstress", 0, 0), matrix(-Inf))
  expect_false(is.finite(tot("rcpp_calc_gt_tot_1pkstress", p, 0)))
  # A NaN limit makes every comparison false: the fibrils carry nothing.
  q <- replace(p, "la", NaN)
  expect_identical(fib("rcpp_calc_gt_fib_cstress", q, c(1.1, 2)), matrix(c(0, 0)))
})
