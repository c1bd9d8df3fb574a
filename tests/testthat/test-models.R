# GT and ST models: matrix stress, the three fibril regimes, their selection,
# and the total Cauchy and first Piola-Kirchhoff stresses. Cases that hold
# for both models run as tables over `models`.

# The closed forms with the same grouping of operations as the library.
# Every shape carries the regime limits as the vector function forms them
# (lower, mode, upper).
gt_shape <- function(p) {
  E <- exp(p[["lE"]]); a <- exp(p[["la"]]) + 1
  g1 <- exp(p[["lg1"]]); g2 <- exp(p[["lg2"]])
  m <- a + g1; b <- m + g2
  list(E = E, a = a, m = m, b = b, D1 = (g1 + g2) * g1, D2 = g1 * g2, D3 = (g1 + g2) * g2,
       lower = a, mode = m, upper = b)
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

ncm_r <- function(l_mu, x) ((x * x) - (1 / x)) * exp(l_mu)

# One entry per model:
#   params        named parameter sets (log scale; lmu first, then the
#                 fibril parameters in the routines' order)
#   shape         derived quantities, as above
#   regime_r      the three closed forms in R
#   to_fib(s, v)  a regime value as the vector function scales it: GT
#                 unchanged, ST times 4 exp(-2 log_width)
#   regime(k, p, x), fib(p, x), tot(fn, p, x)   the routines
#   corners(s)    lower limit, mode and upper limit of the density as the
#                 closed forms define it, and dens(s) that density
#   inside(s)     a stretch in the lower half, one in the upper half and one
#                 beyond the upper limit
# The ST closed forms cancel to about w^2 of their terms, so a narrower
# triangle than these loses digits against the exact average.
models <- list(
  gt = list(
    params = list(
      typical = c(lmu = log(2), lE = log(500), la = log(0.02), lg1 = log(0.03), lg2 = log(0.05)),
      skewed  = c(lmu = -3, lE = 8, la = log(0.004), lg1 = log(0.15), lg2 = log(0.002)),
      wide    = c(lmu = 1.5, lE = 2, la = 0.3, lg1 = -0.2, lg2 = 0.4)),
    shape = gt_shape,
    regime_r = list(gt_regime1_r, gt_regime2_r, gt_regime3_r),
    to_fib = function(s, v) v,
    regime = function(k, p, x) {
      native(paste0("rcpp_calc_gt_fib_cstress", k), p[["lE"]], p[["la"]], p[["lg1"]],
             p[["lg2"]], x)
    },
    fib = function(p, x) {
      native("rcpp_calc_gt_fib_cstress", p[["lE"]], p[["la"]], p[["lg1"]], p[["lg2"]], x)
    },
    tot = function(fn, p, x) {
      native(paste0("rcpp_calc_gt_tot_", fn), p[["lmu"]], p[["lE"]], p[["la"]], p[["lg1"]],
             p[["lg2"]], x)
    },
    corners = function(s) c(s$a, s$m, s$b),
    dens = function(s) {
      function(x) {
        ifelse(x <= s$m, 2 * (x - s$a) / ((s$b - s$a) * (s$m - s$a)),
               2 * (s$b - x) / ((s$b - s$a) * (s$b - s$m)))
      }
    },
    inside = function(s) c(s$a + 0.4 * (s$m - s$a), s$m + 0.6 * (s$b - s$m), s$b * 1.3)),
  st = list(
    params = list(
      typical = c(lmu = log(2), lE = log(500), la = log(0.02), lw = log(0.08)),
      narrow  = c(lmu = -3, lE = 8, la = log(0.004), lw = log(0.03)),
      wide    = c(lmu = 1.5, lE = 2, la = 0.3, lw = 0.7)),
    shape = st_shape,
    regime_r = list(st_regime1_r, st_regime2_r, st_regime3_r),
    to_fib = function(s, v) (4 * v) * exp(-2 * s$lw),
    regime = function(k, p, x) {
      if (k == 1) native("rcpp_calc_st_fib_cstress1", p[["lE"]], p[["la"]], x)
      else native(paste0("rcpp_calc_st_fib_cstress", k), p[["lE"]], p[["la"]], p[["lw"]], x)
    },
    fib = function(p, x) native("rcpp_calc_st_fib_cstress", p[["lE"]], p[["la"]], p[["lw"]], x),
    tot = function(fn, p, x) {
      native(paste0("rcpp_calc_st_tot_", fn), p[["lmu"]], p[["lE"]], p[["la"]], p[["lw"]], x)
    },
    corners = function(s) c(s$a, s$a + s$w / 2, s$a + s$w),
    dens = function(s) {
      mid <- s$a + s$w / 2
      function(x) ifelse(x <= mid, 4 * (x - s$a), 4 * (s$a + s$w - x)) / s$w^2
    },
    inside = function(s) c(s$a + 0.3 * s$w, s$a + 0.8 * s$w, s$a + 1.7 * s$w))
)

# The vector function's regime selection, in R.
fib_r <- function(md, s, x) {
  work <- vapply(x, function(v) {
    k <- if (isTRUE(s$lower <= v && v <= s$mode)) 1
         else if (isTRUE(s$mode < v && v <= s$upper)) 2
         else if (isTRUE(s$upper < v)) 3
         else 0
    if (k == 0) 0 else md$regime_r[[k]](s, v)
  }, numeric(1))
  md$to_fib(s, work)
}

# Every model and parameter set, with its shape.
for_cases <- function(f) {
  for (model in names(models)) {
    md <- models[[model]]
    for (name in names(md$params)) {
      p <- md$params[[name]]
      f(md, p, md$shape(p), paste(model, name))
    }
  }
}

test_that("stresses equal the closed forms evaluated in R, bit for bit", {
  set.seed(11)
  for_cases(function(md, p, s, info) {
    # Stretches around and inside every regime, the limits themselves, and
    # values where IEEE rules decide (0, negative, NaN, Inf).
    x <- sample(c(0.5, 1, 1 + (s$a - 1) / 2, s$a * (1 - 1e-12),
                  seq(s$lower, s$mode, length.out = 6), seq(s$mode, s$upper, length.out = 6),
                  s$upper + c(1e-3, 0.1, 0.2, 3, 4), 0, -0.7, NaN, Inf))
    # Regime functions evaluate their closed form at any stretch (the log of
    # a negative stretch is NaN, in R with a warning).
    suppressWarnings(for (k in 1:3) {
      expect_identical(vapply(x, function(v) md$regime(k, p, v), numeric(1)),
                       vapply(x, function(v) md$regime_r[[k]](s, v), numeric(1)), info = info)
    })
    fib_x <- fib_r(md, s, x)
    ncm_x <- ncm_r(p[["lmu"]], x)
    expect_identical(md$fib(p, x), matrix(fib_x), info = info)
    expect_identical(native("rcpp_calc_ncm_cstress", p[["lmu"]], x), matrix(ncm_x), info = info)
    expect_identical(md$tot("cstress", p, x), matrix(fib_x + ncm_x), info = info)
    expect_identical(md$tot("1pkstress", p, x), matrix((fib_x + ncm_x) / x), info = info)
  })
})

test_that("the closed forms are the average fibril stress over the triangular density", {
  for_cases(function(md, p, s, info) {
    corner <- md$corners(s)
    dens <- md$dens(s)
    by_integral <- function(lambda) {
      f <- function(x) dens(x) * (lambda / x - 1)
      upper <- min(lambda, corner[3])
      parts <- if (upper <= corner[2]) list(c(corner[1], upper))
               else list(c(corner[1], corner[2]), c(corner[2], upper))
      s$E * sum(vapply(parts, function(r) {
        integrate(f, r[1], r[2], rel.tol = 1e-13, abs.tol = 0)$value
      }, numeric(1)))
    }
    lambdas <- md$inside(s)
    closed <- drop(md$fib(p, lambdas))
    for (k in 1:3) {
      expected <- by_integral(lambdas[k])
      expect_lt(abs(closed[k] - expected) / abs(expected), 1e-8, label = info)
    }
  })
})

test_that("regime limits: lower gives 0, mode regime 1, upper regime 2, values continuous", {
  for_cases(function(md, p, s, info) {
    as_fib <- function(k, x) md$to_fib(s, md$regime(k, p, x))
    at <- drop(md$fib(p, c(s$lower, s$mode, s$upper)))
    expect_identical(at[1], 0, info = info)
    expect_identical(at[2], as_fib(1, s$mode), info = info)
    expect_identical(at[3], as_fib(2, s$upper), info = info)
    # Neighbouring closed forms meet at the limits.
    expect_equal(as_fib(2, s$mode), at[2], tolerance = 1e-8, info = info)
    expect_equal(as_fib(3, s$upper), at[3], tolerance = 1e-8, info = info)
    # Either side of each limit: the neighbouring regimes, with nearly equal values.
    x <- c(s$mode * (1 - 2^-52), s$mode * (1 + 2^-52), s$upper * (1 - 2^-52),
           s$upper * (1 + 2^-52))
    near <- drop(md$fib(p, x))
    regimes <- c(1, 2, 2, 3)
    for (k in 1:4) expect_identical(near[k], as_fib(regimes[k], x[k]), info = info)
    expect_equal(near[1:2], rep(at[2], 2), tolerance = 1e-8, info = info)
    expect_equal(near[3:4], rep(at[3], 2), tolerance = 1e-8, info = info)
    # Beyond the upper limit the stress is affine in the stretch.
    far <- drop(md$fib(p, s$upper + c(1, 2, 3)))
    expect_equal(far[3] - far[2], far[2] - far[1], tolerance = 1e-9, info = info)
  })
  # The tighter tolerances at the GT limits.
  for (name in names(models$gt$params)) {
    p <- models$gt$params[[name]]
    s <- gt_shape(p)
    expect_equal(models$gt$regime(2, p, s$m), models$gt$regime(1, p, s$m), tolerance = 1e-10)
    expect_equal(models$gt$regime(3, p, s$b), models$gt$regime(2, p, s$b), tolerance = 1e-10)
    x <- c(s$m * (1 - 2^-52), s$m * (1 + 2^-52), s$b * (1 - 2^-52), s$b * (1 + 2^-52))
    near <- drop(models$gt$fib(p, x))
    expect_equal(near[1:2], rep(models$gt$regime(1, p, s$m), 2), tolerance = 1e-10, info = name)
    expect_equal(near[3:4], rep(models$gt$regime(2, p, s$b), 2), tolerance = 1e-10, info = name)
  }
})

test_that("ST regime functions are w^2/4 times the fibril stress; regime 1 takes no width", {
  for (name in names(models$st$params)) {
    p <- models$st$params[[name]]
    s <- st_shape(p)
    x <- c(s$a + 0.2 * s$w, s$a + 0.7 * s$w, s$a + 2 * s$w)
    vec <- drop(models$st$fib(p, x))
    for (k in 1:3) {
      expect_equal(models$st$regime(k, p, x[k]), s$w^2 / 4 * vec[k], tolerance = 1e-14,
                   info = name)
    }
    # Regime 1 of another width: the same value.
    q <- replace(p, "lw", p[["lw"]] + 1)
    expect_identical(models$st$regime(1, q, x[1]), models$st$regime(1, p, x[1]))
  }
})

test_that("edge stretches: below the lower limit, 1, NaN, empty", {
  for (model in names(models)) {
    md <- models[[model]]
    p <- md$params$typical
    s <- md$shape(p)
    below <- c(0.2, 0.3, 1, s$a - 1e-9, NaN)
    expect_identical(md$fib(p, below), matrix(rep(0, 5)), info = model)
    expect_identical(md$tot("cstress", p, below[1:4]),
                     native("rcpp_calc_ncm_cstress", p[["lmu"]], below[1:4]), info = model)
    for (fn in c("cstress", "1pkstress")) {
      expect_identical(md$tot(fn, p, c(1, NaN)), matrix(c(0, NaN)), info = model)
      expect_identical(md$tot(fn, p, numeric(0)), matrix(numeric(0), 0, 1), info = model)
    }
    expect_identical(md$fib(p, numeric(0)), matrix(numeric(0), 0, 1), info = model)
    # A zero stretch: infinite matrix stress and a non-finite 1PK stress.
    expect_false(is.finite(md$tot("1pkstress", p, 0)), info = model)
  }
  expect_identical(native("rcpp_calc_ncm_cstress", 0, numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(native("rcpp_calc_ncm_cstress", 0, 0), matrix(-Inf))
})

test_that("model-specific limits: a NaN GT limit, an overflowing ST normalisation", {
  # A NaN limit makes every comparison false: the fibrils carry nothing.
  q <- replace(models$gt$params$typical, "la", NaN)
  expect_identical(models$gt$fib(q, c(1.1, 2)), matrix(c(0, 0)))
  # exp(-2 log_width) overflows: the zero elements become 0 * Inf = NaN.
  expect_identical(native("rcpp_calc_st_fib_cstress", 0, log(0.02), -400, c(0.9, 1)),
                   matrix(c(NaN, NaN)))
})

test_that("ST with width w agrees with GT with mode and upper gaps of w/2", {
  for (name in names(models$st$params)) {
    p <- models$st$params[[name]]
    s <- st_shape(p)
    x <- c(0.9, 1, seq(s$a, s$a + 1.5 * s$w, length.out = 40))
    half <- p[["lw"]] - log(2)
    q <- c(p[c("lmu", "lE", "la")], lg1 = half, lg2 = half)
    expect_equal(models$st$tot("cstress", p, x), models$gt$tot("cstress", q, x),
                 tolerance = 1e-9, info = name)
    gt_fib <- models$gt$fib(q, x)
    scale_ref <- max(abs(gt_fib))
    expect_lt(max(abs(models$st$fib(p, x) - gt_fib)) / scale_ref, 1e-9)
  }
})

# Narrow recruitment ranges: where the closed forms cancel, the vector
# functions evaluate the same integral another way. The reference integrates
# E p(x) (lambda / x - 1) over the triangle with corners a, a + g1 and
# a + g1 + g2, the gaps added exactly: each half in the offset from its own
# corner, scaled to [0, 1].
recruitment_ref <- function(E, a, g1, g2, lambda) {
  s <- lambda - a
  if (!(s > 0)) return(0)
  half <- function(f, h) {
    h * integrate(function(t) f(h * t), 0, 1, rel.tol = 1e-12, abs.tol = 0)$value
  }
  lower <- half(function(t) 2 * t / ((g1 + g2) * g1) * (s - t) / (a + t), min(g1, s))
  s2 <- s - g1
  upper <- if (s2 > 0) {
    half(function(t) 2 * (g2 - t) / ((g1 + g2) * g2) * (s2 - t) / (a + g1 + t), min(g2, s2))
  } else 0
  E * (lower + upper)
}

# Log-scale parameters of a model with gaps g1 and g2 (ST: width g1 + g2),
# and the gaps as the model forms them from those.
narrow_params <- function(model, g1, g2, la = log(0.02)) {
  if (model == "gt") {
    p <- c(lmu = log(2), lE = log(800), la = la, lg1 = log(g1), lg2 = log(g2))
    list(p = p, g1 = exp(p[["lg1"]]), g2 = exp(p[["lg2"]]))
  } else {
    p <- c(lmu = log(2), lE = log(800), la = la, lw = log(g1 + g2))
    list(p = p, g1 = exp(p[["lw"]]) * 0.5, g2 = exp(p[["lw"]]) * 0.5)
  }
}

test_that("fibril stresses stay within 1e-7 of the recruitment integral for any gap", {
  grid <- rbind(
    data.frame(model = "gt", g1 = 10^(-12:0), g2 = 10^(-12:0)),
    data.frame(model = "st", g1 = 10^(-12:0) / 2, g2 = 10^(-12:0) / 2),
    data.frame(model = "gt", g1 = c(1e-9, 0.03, 1e-12, 1), g2 = c(0.03, 1e-9, 1, 1e-12)))
  for (k in seq_len(nrow(grid))) {
    md <- models[[grid$model[k]]]
    np <- narrow_params(grid$model[k], grid$g1[k], grid$g2[k])
    p <- np$p
    E <- exp(p[["lE"]]); a <- exp(p[["la"]]) + 1; g1 <- np$g1; g2 <- np$g2
    info <- sprintf("%s %g %g", grid$model[k], g1, g2)
    # Just above the lower limit, inside each half, at the mode and the upper
    # limit, and beyond; below the lower limit.
    x <- c(a + c(0, 1e-3 * g1, 0.5 * g1, g1, g1 + 0.5 * g2, g1 + g2, 2 * (g1 + g2)),
           1.03, 1.5, 0.99)
    fib <- drop(md$fib(p, x))
    exact <- vapply(x, function(v) recruitment_ref(E, a, g1, g2, v), numeric(1))
    expect_true(all(abs(fib - exact) <= 1e-7 * (abs(exact) + E * (g1 + g2))), info = info)
    expect_identical(fib[c(1, 10)], c(0, 0), info = info)
    # The totals carry the same fibril stress; the regime functions keep
    # their closed forms.
    ncm <- ncm_r(p[["lmu"]], x)
    expect_identical(md$tot("cstress", p, x), matrix(fib + ncm), info = info)
    expect_identical(md$tot("1pkstress", p, x), matrix((fib + ncm) / x), info = info)
    s <- md$shape(p)
    for (r in 1:3) expect_identical(md$regime(r, p, x[9]), md$regime_r[[r]](s, x[9]), info = info)
  }
})

test_that("the stresses that the closed forms got wrong at narrow ranges", {
  # Stretch 1.03 beyond narrow ranges above a lower limit of 1.02, where the
  # exact stress is 7.843: formerly 8.203, 6400 and -409600 (GT gaps of 1e-7,
  # 1e-9, 1e-10), 7.088 and -11902 (ST widths of 1e-6, 1e-9).
  cases <- data.frame(model = c("gt", "gt", "gt", "st", "st"),
                      gap = c(1e-7, 1e-9, 1e-10, 0.5e-6, 0.5e-9))
  for (k in seq_len(nrow(cases))) {
    np <- narrow_params(cases$model[k], cases$gap[k], cases$gap[k])
    fib <- drop(models[[cases$model[k]]]$fib(np$p, 1.03))
    exact <- recruitment_ref(800, 1.02, np$g1, np$g2, 1.03)
    expect_lt(abs(fib - exact), 1e-7 * (exact + 800 * (np$g1 + np$g2)))
    expect_equal(fib, 7.843, tolerance = 1e-4)
  }
  # tendon_stress() evaluates the same routines.
  gt <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02, mode_gap = 1e-9,
          upper_gap = 1e-9)
  expect_equal(tendon_stress(1.03, gt, type = "fibril"), 7.843, tolerance = 1e-4)
})

test_that("gaps and widths of 1e-2 and more keep the closed forms bit for bit", {
  gaps <- c(1e-2, 0.03, 0.3, 1)
  cases <- rbind(
    expand.grid(model = "gt", g1 = gaps, g2 = gaps, la = log(c(0.02, 1)),
                stringsAsFactors = FALSE),
    data.frame(model = "st", g1 = gaps / 2, g2 = gaps / 2, la = log(0.02)),
    data.frame(model = "st", g1 = gaps / 2, g2 = gaps / 2, la = log(1)))
  for (k in seq_len(nrow(cases))) {
    md <- models[[cases$model[k]]]
    p <- narrow_params(cases$model[k], cases$g1[k], cases$g2[k], cases$la[k])$p
    s <- md$shape(p)
    x <- c(s$lower + (s$upper - s$lower) * c(0, 0.01, 0.3, 0.5, 0.7, 1, 1.5), s$upper + 0.3, 0.9)
    fib_x <- fib_r(md, s, x)
    ncm_x <- ncm_r(p[["lmu"]], x)
    info <- paste(cases[k, ], collapse = " ")
    expect_identical(md$fib(p, x), matrix(fib_x), info = info)
    expect_identical(md$tot("1pkstress", p, x), matrix((fib_x + ncm_x) / x), info = info)
  }
})
