# Starting values: the deterministic search, find_start(), and the starting
# values of each chain.

# The grid of the start search places the shape parameters at these
# fractions of the strain range; the fitted moduli are kept at least this
# many prior sds below their prior medians, so that none is fitted to 0.
start_grid_fractions <- c(0.02, 0.1, 0.25, 0.5)
modulus_floor_sds <- 3
# Nelder-Mead's limit on evaluations and its relative tolerance, per round.
search_max_iter <- 3000L
search_reltol <- 1e-12
moduli <- c("ncm_modulus", "fib_modulus")

# Deterministic search for starting values: a grid over the shape
# parameters (the critical stretches) with the two moduli fitted by
# non-negative least squares at each grid point (the stress is linear in
# them), then Nelder-Mead on the log scale of all parameters, maximising the
# log posterior (the integrated likelihood depends on the fit only through
# the sum of squared residuals).
search_start <- function(data, model, priors, ig_shape, ig_scale) {
  info <- model_info(model)
  r <- strain_range(data, "starting values")
  x <- data$stretch
  y <- data$stress
  floor_mod <- exp(priors$mean[moduli] - modulus_floor_sds * priors$sd[moduli])
  g <- model_stress(model, c(0, 0, rep(0, length(info$params) - 2)), x, "matrix") / x
  grid <- info$start_grid(start_grid_fractions, r)
  objective <- posterior_objective(data, priors, ig_shape, ig_scale)
  log_post <- log_posterior_fn(model, objective = objective)
  best <- NULL
  best_val <- -Inf
  for (k in seq_len(nrow(grid))) {
    shape <- log(unlist(grid[k, ]))
    h <- model_stress(model, c(0, 0, shape), x, "fibril") / x
    mod <- nonneg_ls(g, h, y, floor_mod)
    lp <- c(log(mod), shape)
    # The grid fits the model alone; an offset joins it at its prior mean.
    lp <- c(lp, priors$offset[["mean"]])
    val <- log_post(lp)
    if (val > best_val) {
      best_val <- val
      best <- lp
    }
  }
  offset <- !is.null(priors$offset)
  if (is.null(best)) {
    input_error("no starting values can be found: the posterior cannot be evaluated at any ",
                "point of the start search. At the prior means, ",
                posterior_failure(priors$mean, model, data, priors, ig_shape, ig_scale),
                ". The prior means are logarithms (exp(priors$mean) gives the prior ",
                "medians); check them, or give init.")
  }
  # Nelder-Mead as stats::optim() runs it, on minus the log posterior, in
  # compiled code.
  for (round in 1:2) {
    opt <- native_nelder_mead(info$routines$nelder_mead, objective, as.double(best),
                              search_max_iter, search_reltol)
    if (is.finite(opt$value) && -opt$value >= best_val) {
      best <- opt$par
      best_val <- -opt$value
    }
  }
  out <- from_state(best, length(info$params))
  names(out) <- c(info$params, if (offset) "offset")
  if (!all(is.finite(out)) || !all(out[info$params] > 0)) {
    out[] <- c(exp(priors$mean), if (offset) priors$offset[["mean"]])
  }
  out
}

# The sampler's state of natural-scale values `v` (parameters, then the
# offset when there is one): the log parameters, then the offset as it is;
# from_state() is the inverse.
to_state <- function(v, a) c(log(v[seq_len(a)]), v[-seq_len(a)])
from_state <- function(s, a) c(exp(s[seq_len(a)]), s[-seq_len(a)])

# The offset that maximises the posterior with the parameters held at the
# natural-scale values `v`: the starting offset for starting values given
# without one.
best_offset <- function(v, data, model, priors, ig_shape, ig_scale) {
  lp <- log(unname(v))
  f <- model_stress(model, lp, data$stretch)
  m <- priors$offset[["mean"]]
  s <- priors$offset[["sd"]]
  centre <- mean(data$stress - f)
  log_post <- log_posterior_fn(model, data, priors, ig_shape, ig_scale)
  obj <- function(o) log_post(c(lp, o))
  reach <- max(abs(centre - m), 5 * s)
  stats::optimize(obj, c(m - reach - s, m + reach + s), maximum = TRUE)$maximum
}

# Least squares for y ~ a * g + b * h with a, b at least their floors.
nonneg_ls <- function(g, h, y, floors) {
  sse <- function(ab) sum((y - ab[1] * g - ab[2] * h)^2)
  candidates <- list()
  A <- matrix(c(sum(g * g), sum(g * h), sum(g * h), sum(h * h)), 2)
  ab <- tryCatch(solve(A, c(sum(g * y), sum(h * y))), error = function(e) c(NA, NA))
  if (all(is.finite(ab)) && all(ab >= floors)) candidates[[1]] <- ab
  b_only <- if (sum(h * h) > 0) sum(h * (y - floors[1] * g)) / sum(h * h) else NA
  a_only <- if (sum(g * g) > 0) sum(g * (y - floors[2] * h)) / sum(g * g) else NA
  candidates[[length(candidates) + 1]] <- c(floors[1], max(floors[2], b_only, na.rm = TRUE))
  candidates[[length(candidates) + 1]] <- c(max(floors[1], a_only, na.rm = TRUE), floors[2])
  vals <- vapply(candidates, sse, numeric(1))
  vals[!is.finite(vals)] <- Inf
  unname(candidates[[which.min(vals)]])
}

#' Starting values for a calibration
#'
#' Finds natural-scale starting values by a cheap deterministic search: a
#' small grid over the shape parameters (`lower_excess` and the gaps or the
#' width, as fractions of the stretch range), with the two moduli fitted by
#' non-negative least squares at every grid point, followed by two rounds of
#' Nelder-Mead on the log scale of all parameters (R's own, as
#' [stats::optim()] runs it with `maxit = 3000` and `reltol = 1e-12`, called
#' from compiled code). The criterion is
#' the log posterior: the priors plus the integrated Student t likelihood,
#' which depends on a fit only through its sum of squared residuals. (The
#' average relative error is not used here: it gives the nearly unloaded
#' points, whose stresses are tiny, an outsized weight.) [calibrate()] calls
#' this when `init` is `NULL`.
#'
#' @inheritParams calibrate
#' @return A named numeric vector of starting values (natural scale).
#' @seealso [calibrate()]
#' @examples
#' find_start(tendon_example, model = "gt")
#' @export
find_start <- function(x, y = NULL, data = NULL, model = c("gt", "st"), priors = NULL,
                       ig_shape = 2, ig_scale = NULL, na.action = getOption("na.action")) {
  model <- check_model(model)
  d <- stress_data(x, y, data, na.action)
  pr <- resolve_priors(priors, d, model)
  ig_shape <- check_number(ig_shape, "ig_shape", lower = 0, lower_open = TRUE)
  ig_scale <- if (is.null(ig_scale)) default_ig_scale(d, ig_shape) else
    check_number(ig_scale, "ig_scale", lower = 0, lower_open = TRUE)
  search_start(d, model, pr, ig_shape, ig_scale)
}

# Starting values: list(init, spread). `init` has one row per chain
# (natural scale); `spread` is NULL when the user gave them, and otherwise
# the factor by which each chain moves its copy of the searched start (see
# disperse_start()).
resolve_init <- function(init, n_chains, model, data, priors, ig_shape, ig_scale) {
  info <- model_info(model)
  a <- length(info$params)
  offset <- !is.null(priors$offset)
  spread <- NULL
  if (is.null(init)) {
    start <- search_start(data, model, priors, ig_shape, ig_scale)
    spread <- start_spread(to_state(start, a), data, model, priors, ig_shape, ig_scale)
    rows <- rep(list(start), n_chains)
  } else if (is.list(init) && is.null(names(init))) {
    if (length(init) != n_chains) {
      input_error("init must be one named vector of starting values, or a list of ",
                  n_chains, " (one per chain), not a list of ", length(init), ".")
    }
    rows <- lapply(seq_along(init), function(k) {
      check_params(init[[k]], model, paste0("init[[", k, "]]"))$values
    })
  } else {
    rows <- rep(list(check_params(init, model, "init")$values), n_chains)
  }
  if (offset && !is.null(init)) {
    # Starting values name the parameters only: each chain's offset starts
    # where the posterior is highest given them.
    rows <- lapply(rows, function(v) {
      c(v, offset = best_offset(v, data, model, priors, ig_shape, ig_scale))
    })
  }
  m <- do.call(rbind, rows)
  dimnames(m) <- list(paste0("chain", seq_len(n_chains)), c(info$params, if (offset) "offset"))
  if (!is.null(init)) {
    per_chain <- is.list(init) && is.null(names(init))
    for (k in seq_len(n_chains)) {
      if (!is.finite(log_posterior(to_state(m[k, ], a), model, data, priors, ig_shape,
                                   ig_scale))) {
        input_error("init: the posterior cannot be evaluated at the starting values",
                    if (per_chain) paste0(" of chain ", k), ": ",
                    posterior_failure(log(m[k, seq_len(a)]), model, data, priors, ig_shape,
                                      ig_scale),
                    ". Give starting values of the size the data suggest (find_start() ",
                    "finds some).")
      }
    }
  }
  list(init = m, spread = spread)
}

# Why the log posterior at log-scale parameters `lp` is not finite, as a
# clause for a message.
posterior_failure <- function(lp, model, data, priors, ig_shape, ig_scale) {
  info <- model_info(model)
  nat <- exp(lp)
  names(nat) <- info$params
  bad <- which(!is.finite(nat) | nat == 0)
  if (length(bad)) {
    p <- info$params[bad[1]]
    return(paste0(p, " is exp(", signif(lp[[bad[1]]], 4), ") = ", nat[[p]],
                  ", beyond the range of double precision"))
  }
  f <- model_stress(model, lp, data$stretch)
  if (!all(is.finite(f))) {
    return(paste0("the model stresses are not finite at ", sum(!is.finite(f)), " of the ",
                  length(f), " stretches"))
  }
  sse <- sum((data$stress - f)^2)
  if (!is.finite(sse)) {
    return(paste0("the model stresses reach ", format(max(abs(f)), digits = 3), " against ",
                  "data of at most ", format(max(abs(data$stress)), digits = 3),
                  ", so the sum of squared residuals overflows"))
  }
  prior <- sum(stats::dnorm(lp, priors$mean, priors$sd, log = TRUE))
  if (!is.finite(prior)) return("the prior density is 0 there")
  paste0("the likelihood underflows (sum of squared residuals ", format(sse, digits = 3), ")")
}

# Chains that start from one point cannot show R-hat that they have not
# mixed, so each chain starts from its own point: the searched optimum
# moved by a normal deviate on the scale of the posterior near it, widened
# by this factor so the starts are overdispersed.
start_overdispersion <- 2

# Lower Cholesky factor of the Laplace approximation to the posterior
# covariance at the log-scale optimum `lp` (the inverse Hessian of the
# negative log posterior), times start_overdispersion. No sd exceeds the
# prior sd of its parameter (the data may not inform a parameter at all);
# where the Hessian is not positive definite, a tenth of the prior sds
# stands in.
start_spread <- function(lp, data, model, priors, ig_shape, ig_scale) {
  log_post <- log_posterior_fn(model, data, priors, ig_shape, ig_scale)
  objective <- function(p) -log_post(p)
  h <- tryCatch(stats::optimHess(lp, objective), error = function(e) NULL)
  cov <- if (!is.null(h) && all(is.finite(h))) {
    tryCatch(chol2inv(chol((h + t(h)) / 2)), error = function(e) NULL)
  }
  sds <- unname(c(priors$sd, priors$offset[["sd"]]))
  if (is.null(cov) || !all(is.finite(cov))) {
    cov <- diag((sds / 10)^2, length(sds))
  } else {
    shrink <- pmin(1, sds / sqrt(diag(cov)))
    cov <- cov * outer(shrink, shrink)
  }
  start_overdispersion * t(chol(cov))
}

# The start of one chain: `center` (natural scale) moved on the log scale by
# spread %*% z, z standard normal by inversion of R's uniforms (so that the
# user's normal.kind plays no part). A start whose log posterior is not
# finite is pulled halfway back, up to ten times, and otherwise replaced by
# the center.
disperse_start <- function(center, spread, data, model, priors, ig_shape, ig_scale) {
  a <- length(priors$mean)
  z <- stats::qnorm(stats::runif(length(center)))
  step <- as.vector(spread %*% z)
  log_post <- log_posterior_fn(model, data, priors, ig_shape, ig_scale)
  for (halving in 0:10) {
    lp <- to_state(center, a) + step / 2^halving
    if (is.finite(log_post(lp))) {
      return(stats::setNames(from_state(lp, a), names(center)))
    }
  }
  center
}
