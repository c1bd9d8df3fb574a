# Multivariate t log density and the likelihood ratio of two fits.

kLogPi <- 1.1447298858494002

# Log density for a diagonal scale matrix `s` (its diagonal), formed as the
# library forms it: Armadillo's determinant of a diagonal matrix of size 1
# or more than 4 is the running product of the diagonal (or, when that under-
# or overflows, the sum of the logs), and its inverse is 1/s.
dmvt_diag_r <- function(x, mu, s, nu) {
  p <- length(x)
  h <- (p + nu) * 0.5
  T1 <- c_lgamma(h)
  T2 <- c_lgamma(nu * 0.5)
  T3 <- log(nu) * (p * 0.5)
  T4 <- (p * 0.5) * kLogPi
  D <- seq_prod(s)
  T5 <- 0.5 * (if (D == 0 || is.infinite(D)) seq_sum(log(abs(s))) else log(D))
  d <- x - mu
  q <- two_acc_sum(d * (d * (1 / s)))
  T6 <- h * log(q / nu + 1)
  ((((T1 - T2) - T3) - T4) - T5) - T6
}

random_spd <- function(p) {
  a <- matrix(rnorm(p * p), p)
  crossprod(a) / p + diag(runif(p, 0.5, 2), p)
}

test_that("dmvt of diagonal scale matrices equals the formula formed in R, bit for bit", {
  set.seed(31)
  cases <- list(
    list(p = 1, s = 2.5, nu = 4), list(p = 5, s = runif(5, 0.1, 3), nu = 7.5),
    list(p = 7, s = rep(0.3, 7), nu = 1), list(p = 33, s = runif(33, 0.5, 2), nu = 12),
    list(p = 100, s = rep(1e-4, 100), nu = 6), list(p = 100, s = rep(1e10, 100), nu = 6),
    list(p = 60, s = c(1e-300, 1e-300, runif(58)), nu = 3)
  )
  for (case in cases) {
    x <- rnorm(case$p, sd = sqrt(case$s))
    mu <- rnorm(case$p, sd = 0.1 * sqrt(case$s))
    S <- diag(case$s, case$p)
    expect_identical(native("rcpp_compute_dmvt", x, mu, S, case$nu),
                     dmvt_diag_r(x, mu, case$s, case$nu), info = case$p)
  }
  # The Cauchy density at its centre, and the empty case.
  cauchy <- native("rcpp_compute_dmvt", 0, 0, matrix(1), 1)
  expect_identical(cauchy, ((((c_lgamma(1) - c_lgamma(0.5)) - 0) - 0.5 * kLogPi) - 0) - 0)
  expect_equal(cauchy, log(1 / pi), tolerance = 1e-15)
  expect_identical(native("rcpp_compute_dmvt", numeric(0), numeric(0), matrix(0, 0, 0), 3), 0)
})

test_that("dmvt agrees with mvtnorm::dmvt on random scale matrices of sizes 1 to 50", {
  skip_if_not_installed("mvtnorm")
  set.seed(32)
  for (p in 1:50) {
    S <- random_spd(p)
    mu <- rnorm(p)
    x <- mu + drop(rnorm(p) %*% chol(S))
    nu <- runif(1, 0.5, 30)
    got <- native("rcpp_compute_dmvt", x, mu, S, nu)
    expected <- mvtnorm::dmvt(x, delta = mu, sigma = S, df = nu, log = TRUE)
    expect_lt(abs(got - expected) / abs(expected), 1e-12)
  }
  # x equal to the location: the quadratic term vanishes.
  S <- random_spd(6)
  expect_equal(native("rcpp_compute_dmvt", 1:6, 1:6, S, 5),
               mvtnorm::dmvt(1:6, delta = 1:6, sigma = S, df = 5, log = TRUE), tolerance = 1e-13)
})

test_that("a determinant that under- or overflows still gives the log density", {
  skip_if_not_installed("mvtnorm")
  set.seed(33)
  p <- 100
  mixed <- diag(p) + 0.3 * outer(1:p, 1:p, function(i, j) (abs(i - j) == 1) * 1)
  cases <- list(diag(1e-4, p), diag(1e10, p), 1e-4 * mixed, 1e10 * mixed,
                diag(c(1e-300, 1e-300, rep(1, p - 2))), diag(1e-200, 3), diag(1e200, 2),
                1e-120 * (diag(4) + 0.2), 1e160 * (diag(6) + 0.2))
  for (S in cases) {
    k <- nrow(S)
    x <- rnorm(k, sd = sqrt(S[1, 1]))
    got <- native("rcpp_compute_dmvt", x, numeric(k), S, 4)
    expected <- mvtnorm::dmvt(x, delta = numeric(k), sigma = S, df = 4, log = TRUE)
    expect_true(is.finite(got))
    expect_lt(abs(got - expected) / abs(expected), 1e-12)
  }
  # A negative determinant gives NaN, in range or not, diagonal or not.
  swap <- diag(p)
  swap[1:2, 1:2] <- c(0, 1, 1, 0)
  for (S in list(matrix(-2), diag(c(-1, 1, 1, 1, 1, 1)), diag(c(-1e-4, rep(1e-4, p - 1))),
                 1e10 * swap, 1e-4 * swap)) {
    expect_identical(native("rcpp_compute_dmvt", rep(0.1, nrow(S)), numeric(nrow(S)), S, 3), NaN)
  }
})

test_that("dmvt errors come in their order of checking", {
  sub_msg <- "subtraction: incompatible matrix dimensions: 1x2 and 1x3"
  cases <- list(
    list(1:2, 1:3, matrix(1, 2, 3), "std::logic_error", "det(): given matrix must be square sized"),
    list(1:2, 1:3, matrix(0, 3, 3), "std::logic_error", sub_msg),
    list(1:2, 1:3, diag(c(1, 2)), "std::logic_error", sub_msg),
    list(1:2, 1:2, matrix(0, 3, 3), "std::runtime_error", "inv(): matrix is singular"),
    list(1:5, 5:1, diag(c(1, 1, 0, 1, 1)), "std::runtime_error", "inv(): matrix is singular"),
    list(1:2, 1:2, matrix(0, 2, 2), "std::runtime_error", "inv(): matrix is singular"),
    list(rep(1, 100), rep(0, 100), diag(c(0, rep(1e-4, 99))), "std::runtime_error",
         "inv(): matrix is singular"),
    list(1:2, 1:2, diag(3), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3"),
    list(1:2, 1:2, diag(1e10, 200), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 200x200")
  )
  for (case in cases) {
    expect_cpp_error(native("rcpp_compute_dmvt", case[[1]], case[[2]], case[[3]], 3),
                     case[[4]], case[[5]], info = case[[5]])
  }
})

# The likelihood ratio as the dense evaluation forms it: the n x n scale
# matrix c * I and two full log densities.
dense_post_pred <- function(y, fp, fc, shape, scale) {
  S <- diag(length(y)) * (scale / shape)
  lp <- native("rcpp_compute_dmvt", y, fp, S, 2 * shape)
  lc <- native("rcpp_compute_dmvt", y, fc, S, 2 * shape)
  matrix(c(exp(lp - lc), lp, lc))
}

# A value, or the class and message of the error it raised.
outcome <- function(expr) {
  tryCatch(expr, error = function(e) list(class = class(e), message = conditionMessage(e)))
}

test_that("the likelihood ratio equals the dense evaluation bit for bit", {
  set.seed(41)
  fits <- function(n, sd = 0.1) {
    y <- rnorm(n, 5)
    list(y = y, fp = y + rnorm(n, sd = sd), fc = y + rnorm(n, sd = sd))
  }
  hit <- function(f, which, at, value) { f[[which]][at] <- value; f }
  drop_last <- function(f, which) { f[[which]] <- head(f[[which]], -1); f }
  cases <- list()
  add <- function(label, f, shape, scale) {
    cases[[length(cases) + 1]] <<- list(label = label, f = f, shape = shape, scale = scale)
  }
  for (n in c(0:7, 33, 100, 300)) add(paste("n =", n), fits(n), 3, 0.6)
  add("det underflows", fits(100, 0.01), 3, 3e-4)
  add("det overflows", fits(100, 100), 1, 1e4)
  add("equal fits", within(fits(9), fp <- fc), 2, 0.5)
  for (n in c(3, 7)) {
    add(paste("Inf data", n), hit(fits(n), "y", 2, Inf), 3, 0.6)
    add(paste("-Inf prop", n), hit(fits(n), "fp", 1, -Inf), 3, 0.6)
    add(paste("NaN curr", n), hit(fits(n), "fc", n, NaN), 3, 0.6)
    add(paste("several", n), hit(hit(fits(n), "y", c(1, n), c(NaN, Inf)), "fp", 2, Inf), 3, 0.6)
  }
  for (n in c(3, 5, 8)) {
    add(paste("subnormal c", n), fits(n), 1, 1e-310)
    f <- fits(n)
    f$fp[2] <- f$y[2]
    add(paste("subnormal c, one exact residual", n), f, 1, 1e-310)
  }
  add("huge c", fits(6, 1e150), 1e-5, 1e300)
  add("largest c", fits(5, 1e150), 1, 1.7e308)
  for (n in c(3, 4, 5, 6, 100)) add(paste("negative c", n), fits(n), 3, -0.6)
  add("negative c, det underflows", fits(101), 3, -3e-4)
  for (n in c(3, 5)) add(paste("zero scale", n), fits(n), 3, 0)
  add("zero scale, short prop", drop_last(fits(5), "fp"), 3, 0)
  add("NaN scale", fits(5), 3, NaN)
  add("Inf scale", fits(5), 3, Inf)
  add("-Inf scale", fits(6), 3, -Inf)
  for (shape in c(-2, -0.5, 0)) {
    add(paste("shape", shape), fits(5), shape, 0.6)
    add(paste("shape", shape, "n = 3"), fits(3), shape, 0.6)
  }
  add("zero shape and scale", fits(5), 0, 0)
  add("short prop", drop_last(fits(5), "fp"), 3, 0.6)
  add("long curr", hit(fits(5), "fc", 6, 1), 3, 0.6)
  add("short prop, n = 3", drop_last(fits(3), "fp"), 3, 0.6)
  add("empty data, one fit value", list(y = numeric(0), fp = 1, fc = numeric(0)), 3, 0.6)
  add("both fits wrong", drop_last(hit(fits(6), "fp", 7, 1), "fc"), 3, 0.6)

  for (case in cases) {
    f <- case$f
    got <- outcome(native("rcpp_calc_post_pred_rat", f$y, f$fp, f$fc, case$shape, case$scale,
                          1:3, 4:6))
    expected <- outcome(dense_post_pred(f$y, f$fp, f$fc, case$shape, case$scale))
    expect_identical(got, expected, info = case$label)
  }
  # Equal fits: exactly 1.
  f <- fits(12)
  expect_identical(native("rcpp_calc_post_pred_rat", f$y, f$fc, f$fc, 2, 0.5, 0, 0)[1], 1)
})

test_that("the model-scale rows only need equal lengths, checked after both densities", {
  set.seed(43)
  y <- rnorm(6)
  fp <- y + 0.1
  fc <- y - 0.2
  ref <- native("rcpp_calc_post_pred_rat", y, fp, fc, 2, 0.5, numeric(0), numeric(0))
  expect_identical(native("rcpp_calc_post_pred_rat", y, fp, fc, 2, 0.5, rnorm(5), rnorm(5)), ref)
  expect_gt(ref[1], 1)
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, fp, fc, 2, 0.5, 1:2, 1:3),
                   "std::logic_error", "subtraction: incompatible matrix dimensions: 1x2 and 1x3")
  # A fit of the wrong length is reported first, and a singular scale too.
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, fp, fc[-1], 2, 0.5, 1:2, 1:3),
                   "std::logic_error", "subtraction: incompatible matrix dimensions: 1x6 and 1x5")
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, fp, fc, 2, 0, 1:2, 1:3),
                   "std::runtime_error", "inv(): matrix is singular")
})

test_that("a huge scale gives a finite likelihood ratio and a probability below 1", {
  set.seed(44)
  n <- 200
  y <- rnorm(n, sd = 1e5)
  fc <- y + rnorm(n, sd = 1e5)
  fp <- y + rnorm(n, sd = 1.5e5)
  shape <- 1
  scale <- 1e10
  res <- drop(native("rcpp_calc_post_pred_rat", y, fp, fc, shape, scale, 0, 0))
  nu <- 2 * shape
  h <- (n + nu) / 2
  cc <- scale / shape
  q_p <- sum((y - fp)^2) / cc
  q_c <- sum((y - fc)^2) / cc
  log_ratio <- h * (log(1 + q_c / nu) - log(1 + q_p / nu))
  expect_true(all(is.finite(res)))
  expect_lt(abs((res[2] - res[3]) - log_ratio) / abs(log_ratio), 1e-10)
  expect_lt(res[1], 1)
  tp <- drop(native("rcpp_compute_trans_prob", rep(0, 5), rep(0, 5), rep(0, 5), rep(1, 5),
                    y, fp, fc, shape, scale, 0, 0))
  expect_identical(tp, c(res[1], 1, res))
  expect_lt(tp[1], 1)
})

test_that("the likelihood ratio of 60000 data points needs no dense matrix", {
  set.seed(45)
  n <- 60000
  y <- rnorm(n, 10)
  fc <- y + rnorm(n, sd = 0.05)
  fp <- fc + rnorm(n, sd = 1e-4)
  shape <- 2
  scale <- 0.005
  res <- drop(native("rcpp_calc_post_pred_rat", y, fp, fc, shape, scale, 0, 0))
  cc <- scale / shape
  nu <- 2 * shape
  h <- (n + nu) / 2
  log_lik <- function(f) {
    lgamma(h) - lgamma(nu / 2) - (n / 2) * log(nu) - (n / 2) * log(pi) - (n / 2) * log(cc) -
      h * log(1 + sum((y - f)^2) / cc / nu)
  }
  expect_equal(res[2:3], c(log_lik(fp), log_lik(fc)), tolerance = 1e-10)
  expect_true(is.finite(res[1]) && res[1] > 0)
  expect_equal(log(res[1]), log_lik(fp) - log_lik(fc), tolerance = 1e-6)
})

test_that("65536 data points exceed the 32-bit element count of the scale matrix", {
  n <- 65536
  y <- rep(1, n)
  too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, y, y, 2, 1, 0, 0),
                   "std::logic_error", too_large)
  # Reported before a mismatched fit, and for a non-finite scale as well.
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, y[-1], y, 2, 1, 0, 0),
                   "std::logic_error", too_large)
  expect_cpp_error(native("rcpp_calc_post_pred_rat", y, y, y, 0, 1, 0, 0),
                   "std::logic_error", too_large)
  # 65535 is still representable (and computed without the dense matrix).
  expect_true(is.finite(native("rcpp_calc_post_pred_rat", y[-1], y[-1], y[-1], 2, 1, 0, 0)[2]))
})
