# ST model: symmetric triangular distribution of critical stretches.

st_shape <- function(p) {
  E <- exp(p[["lE"]]); e <- exp(p[["la"]]); a <- e + 1; w <- exp(p[["lw"]])
  list(E = E, e = e, a = a, w = w, lw = p[["lw"]],
       m = w * 0.5 + a, M = (2 * e + 2) + w, B = a + w,
       lower = e + 1, mode = w * 0.5 + (e + 1), upper = w * 0.5 + (w * 0.5 + (e + 1)))
}
st_regime1_r <- function(s, x) {
  with(s, ((((-a) * x) * log(x / a) + (x * x) * 0.5) - (a * a) * 0.5) * E)
}
st_regime2_r <- function(s, x) {
  with(s, {
    V1 <- (a * x) * log(a)
    V2 <- (a * a) * 0.5
    V3 <- 0.5 * (x * x)
    V4 <- (B * x) * log(x)
    V5 <- ((-M) * x) * log(m)
    V6 <- (M * M) * 0.25
    (((((V1 - V2) - V3) + V4) + V5) + V6) * E
  })
}
st_regime3_r <- function(s, x) {
  with(s, {
    W1 <- ((-M) * x) * log(m)
    W2 <- (a * x) * log(a)
    W3 <- (B * x) * log(B)
    W4 <- -0.25 * exp(lw + lw)
    (((W1 + W2) + W3) + W4) * E
  })
}
st_fib_r <- function(s, x) {
  work <- vapply(x, function(v) {
    if (isTRUE(s$lower <= v && v <= s$mode)) st_regime1_r(s, v)
    else if (isTRUE(s$mode < v && v <= s$upper)) st_regime2_r(s, v)
    else if (isTRUE(s$upper < v)) st_regime3_r(s, v)
    else 0
  }, numeric(1))
  (4 * work) * exp(-2 * s$lw)
}

# The unnormalised regime values cancel to about w^2 of their terms, so a
# narrower triangle than these loses digits against the exact average.
st_params <- list(
  typical = c(lmu = log(2), lE = log(500), la = log(0.02), lw = log(0.08)),
  narrow  = c(lmu = -3, lE = 8, la = log(0.004), lw = log(0.03)),
  wide    = c(lmu = 1.5, lE = 2, la = 0.3, lw = 0.7)
)

st_fib <- function(p, x) native("rcpp_calc_st_fib_cstress", p[["lE"]], p[["la"]], p[["lw"]], x)
st_tot <- function(fn, p, x) native(fn, p[["lmu"]], p[["lE"]], p[["la"]], p[["lw"]], x)
st_regime <- function(k, p, x) {
  if (k == 1) native("rcpp_calc_st_fib_cstress1", p[["lE"]], p[["la"]], x)
  else native(paste0("rcpp_calc_st_fib_cstress", k), p[["lE"]], p[["la"]], p[["lw"]], x)
}

test_that("ST stresses equal the closed forms evaluated in R, bit for bit", {
  set.seed(12)
  for (name in names(st_params)) {
    p <- st_params[[name]]
    s <- st_shape(p)
    x <- sample(c(0.5, 1, s$a * (1 - 1e-12), seq(s$lower, s$mode, length.out = 6),
                  seq(s$mode, s$upper, length.out = 6), s$upper + c(1e-3, 0.2, 4),
                  0, -0.7, NaN, Inf))
    for (v in x) suppressWarnings({
      expect_identical(st_regime(1, p, v), st_regime1_r(s, v), info = name)
      expect_identical(st_regime(2, p, v), st_regime2_r(s, v), info = name)
      expect_identical(st_regime(3, p, v), st_regime3_r(s, v), info = name)
    })
    fib_x <- st_fib_r(s, x)
    ncm_x <- ((x * x) - (1 / x)) * exp(p[["lmu"]])
    expect_identical(st_fib(p, x), matrix(fib_x), info = name)
    expect_identical(st_tot("rcpp_calc_st_tot_cstress", p, x), matrix(fib_x + ncm_x), info = name)
    expect_identical(st_tot("rcpp_calc_st_tot_1pkstress", p, x), matrix((fib_x + ncm_x) / x),
                     info = name)
  }
})

test_that("the ST closed forms are the average fibril stress over the symmetric triangle", {
  for (name in names(st_params)) {
    p <- st_params[[name]]
    s <- st_shape(p)
    mid <- s$a + s$w / 2
    dens <- function(x) ifelse(x <= mid, 4 * (x - s$a), 4 * (s$a + s$w - x)) / s$w^2
    by_integral <- function(lambda) {
      f <- function(x) dens(x) * (lambda / x - 1)
      upper <- min(lambda, s$a + s$w)
      parts <- if (upper <= mid) list(c(s$a, upper)) else list(c(s$a, mid), c(mid, upper))
      s$E * sum(vapply(parts, function(r) {
        integrate(f, r[1], r[2], rel.tol = 1e-13, abs.tol = 0)$value
      }, numeric(1)))
    }
    lambdas <- c(s$a + 0.3 * s$w, s$a + 0.8 * s$w, s$a + 1.7 * s$w)
    closed <- drop(st_fib(p, lambdas))
    for (k in 1:3) {
      expected <- by_integral(lambdas[k])
      expect_lt(abs(closed[k] - expected) / abs(expected), 1e-8)
    }
  }
})

test_that("ST regime limits, and regime functions are w^2/4 times the fibril stress", {
  for (name in names(st_params)) {
    p <- st_params[[name]]
    s <- st_shape(p)
    at <- drop(st_fib(p, c(s$lower, s$mode, s$upper)))
    expect_identical(at[1], 0, info = name)
    expect_identical(at[2], (4 * st_regime(1, p, s$mode)) * exp(-2 * s$lw), info = name)
    expect_identical(at[3], (4 * st_regime(2, p, s$upper)) * exp(-2 * s$lw), info = name)
    expect_equal((4 * st_regime(2, p, s$mode)) * exp(-2 * s$lw), at[2], tolerance = 1e-8)
    expect_equal((4 * st_regime(3, p, s$upper)) * exp(-2 * s$lw), at[3], tolerance = 1e-8)
    # Either side of each limit: the neighbouring regimes.
    x <- c(s$mode * (1 - 2^-52), s$mode * (1 + 2^-52), s$upper * (1 - 2^-52),
           s$upper * (1 + 2^-52))
    near <- drop(st_fib(p, x))
    regimes <- c(1, 2, 2, 3)
    for (k in 1:4) {
      expect_identical(near[k], (4 * st_regime(regimes[k], p, x[k])) * exp(-2 * s$lw),
                       info = name)
    }
    x <- c(s$a + 0.2 * s$w, s$a + 0.7 * s$w, s$a + 2 * s$w)
    vec <- drop(st_fib(p, x))
    for (k in 1:3) {
      expect_equal(st_regime(k, p, x[k]), s$w^2 / 4 * vec[k], tolerance = 1e-14, info = name)
    }
  }
})

test_that("ST with width w agrees with GT with mode and upper gaps of w/2", {
  for (name in names(st_params)) {
    p <- st_params[[name]]
    s <- st_shape(p)
    x <- c(0.9, 1, seq(s$a, s$a + 1.5 * s$w, length.out = 40))
    half <- p[["lw"]] - log(2)
    gt <- native("rcpp_calc_gt_tot_cstress", p[["lmu"]], p[["lE"]], p[["la"]], half, half, x)
    st <- st_tot("rcpp_calc_st_tot_cstress", p, x)
    expect_equal(st, gt, tolerance = 1e-9, info = name)
    gt_fib <- native("rcpp_calc_gt_fib_cstress", p[["lE"]], p[["la"]], half, half, x)
    st_f <- st_fib(p, x)
    scale_ref <- max(abs(gt_fib))
    expect_lt(max(abs(st_f - gt_fib)) / scale_ref, 1e-9)
  }
})

test_that("ST edge stretches and an overflowing normalisation", {
  p <- st_params$typical
  s <- st_shape(p)
  expect_identical(st_fib(p, c(0.3, 1, s$a - 1e-9, NaN)), matrix(c(0, 0, 0, 0)))
  expect_identical(st_tot("rcpp_calc_st_tot_cstress", p, c(1, NaN)), matrix(c(0, NaN)))
  expect_identical(st_tot("rcpp_calc_st_tot_1pkstress", p, c(1, NaN)), matrix(c(0, NaN)))
  expect_identical(st_fib(p, numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(st_tot("rcpp_calc_st_tot_cstress", p, numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(st_tot("rcpp_calc_st_tot_1pkstress", p, numeric(0)), matrix(numeric(0), 0, 1))
  # exp(-2 log_width) overflows: the zero elements become 0 * Inf = NaN.
  expect_identical(native("rcpp_calc_st_fib_cstress", 0, log(0.02), -400, c(0.9, 1)),
                   matrix(c(NaN, NaN)))
})
