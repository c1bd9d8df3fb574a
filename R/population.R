# fit_population(): the population of a study's specimens, by a two-stage
# hierarchical analysis. The per-specimen posteriors (stage one) are reused
# as proposals of a Metropolis-Hastings independence step inside a Gibbs
# sampler for the population mean and covariance (stage two).

#' Population parameters of a study, and group comparisons
#'
#' Fits a hierarchical model to the specimens of a study on the log scale
#' of the parameters: specimen `j` has log parameters
#' \eqn{\theta_j \sim N(\mu_{g(j)}, \Sigma)}, where the population mean
#' follows a regression on the grouping columns of the study,
#' \eqn{\mu_j = B^\top x_j}, with \eqn{x_j} the row of
#' `model.matrix(formula)` of specimen `j` (treatment contrasts, so that
#' the first coefficient is the log population median of the reference
#' group and the others are log ratios of population medians).
#' \eqn{\Sigma} is a full covariance matrix or a diagonal one.
#'
#' @section Method:
#' The two-stage method of Lunn, Barrett, Sweeting and Thompson (2013,
#' Journal of the Royal Statistical Society C 62, 551-572). A Gibbs sampler
#' alternates
#' \itemize{
#'   \item for every specimen (`mh_steps` times per iteration), a
#'     Metropolis-Hastings independence step: the proposal
#'     \eqn{\theta^*} is a random draw of the specimen's stored posterior,
#'     accepted with probability
#'     \eqn{\min(1, [N(\theta^*|\mu_j,\Sigma)/\pi_j(\theta^*)] /
#'     [N(\theta_j|\mu_j,\Sigma)/\pi_j(\theta_j)])}, where \eqn{\pi_j} is
#'     the prior of the specimen's calibration (stored in its fit);
#'   \item \eqn{B} given the \eqn{\theta_j} and \eqn{\Sigma}: normal
#'     (a multivariate regression);
#'   \item \eqn{\Sigma} given the \eqn{\theta_j} and \eqn{B}: inverse
#'     Wishart (full) or one inverse gamma per parameter (diagonal).
#' }
#' The stored posterior of a specimen is its pooled draws after the burn-in,
#' thinned evenly to at most `max_draws`. Results depend only on
#' [set.seed()].
#'
#' Where a specimen's data say little about a parameter compared with the
#' population spread, few of its stored draws fall where the population
#' puts it, so most independence steps are rejected and the chain mixes
#' slowly; hence the many steps per iteration and the long default run.
#' The element `diagnostics` holds the split R-hat, bulk and tail effective
#' sample sizes and Monte Carlo standard errors of every population
#' coefficient and variance of the (one) chain, and a warning of class
#' `quillmere_convergence_warning` says when an R-hat is above 1.01 or an
#' effective sample size below 400 (`options(quillmere.convergence_warnings
#' = FALSE)` turns it off).
#'
#' @section Priors:
#' Set with [population_prior()]; by default, with \eqn{\bar m} and
#' \eqn{\bar s} the averages over the specimens of their calibration
#' priors' means and sds (log scale):
#' \itemize{
#'   \item intercepts (log population medians of the reference group):
#'     independent \eqn{N(\bar m_k, \bar s_k^2)}: the population median is
#'     a priori as uncertain as one specimen's parameter was before its
#'     calibration;
#'   \item other coefficients (log ratios): independent \eqn{N(0, 1)}, a
#'     ratio within a factor of about 7 either way with 95% probability;
#'   \item \eqn{\Sigma} (full): inverse Wishart with \eqn{p + 2} degrees of
#'     freedom and scale \eqn{\mathrm{diag}(\tau^2)}, whose mean is
#'     \eqn{\mathrm{diag}(\tau^2)}, with \eqn{\tau = 0.3} (a specimen-to-
#'     specimen coefficient of variation of about 30%); its heavy tail
#'     leaves room for much larger spreads. Each variance then has the
#'     marginal prior inverse gamma(3/2, \eqn{\tau^2/2}), and that is the
#'     prior of each variance with a diagonal \eqn{\Sigma}.
#' }
#'
#' @section Limits:
#' The method is exact as the stored draws grow, but only where they reach:
#' a specimen can only take values its own posterior has drawn. The
#' population model replaces the calibration prior \eqn{\pi_j}, so the
#' stored posterior must cover the region where the population
#' distribution puts the specimen. This holds when the calibration priors
#' are wide compared with the population spread (then the specimen
#' posterior is close to its likelihood); narrow calibration priors, or
#' priors centered far from the population, leave a few stored draws
#' carrying all the weight. For each specimen the weights
#' \eqn{w_i \propto N(\theta_i|\hat\mu_j, \hat\Sigma)/\pi_j(\theta_i)} of
#' its stored draws at the posterior means of \eqn{\mu_j} and
#' \eqn{\Sigma} give an effective sample size
#' \eqn{(\sum w_i)^2 / \sum w_i^2} (`ess`).
#'
#' The stored draws come from Markov chains, so neighbouring draws repeat
#' much of each other's information: a chain with a bulk effective sample
#' size of 150 in 20 000 stored draws holds about 150 independent draws,
#' and only the share of them in the population's region carries the
#' specimen's weight. `effective_draws` counts those:
#' `ess * draws_ess / draws`, where `draws_ess` is the smallest bulk
#' effective sample size of the specimen's parameters in its calibration
#' (at most `draws`). With few of them the stored posterior is a coarse
#' picture of the specimen's likelihood in exactly the region that decides
#' the population, and the population intervals come out too narrow, most
#' for the parameters the data determine least. A warning names the
#' specimens with fewer than `min_ess`; longer calibration chains (or wider
#' calibration priors) fix it. The number of distinct stored draws the
#' sampler visited is reported too.
#'
#' Measured in the package's simulation benchmark (bench/population.R in
#' the source repository; studies of 20 to 40 specimens with 50-point
#' curves): calibrated with 4 chains of 200 000 rows, whose slowest
#' parameters reach a bulk effective sample size of only 80 to 180 (medians
#' over the specimens of four studies), 8 to 29 independent draws carried
#' a specimen's weight, and over 800 studies the
#' 90% intervals covered the true population quantities at rates of 0.88
#' to 0.91, except the population median of `upper_gap`, at 0.86. Exact
#' specimen posteriors of the same widths and correlations reproduce that
#' shortfall when each is drawn as an autocorrelated sequence with an
#' effective sample size of 165 (12 draws carrying the weight): 0.855 for
#' the population median of `upper_gap`. With 400 (30 carrying the weight)
#' it is 0.875, with 1500 (113) 0.887, and drawn independently 0.890, all
#' within the binomial limits of 400 studies. Calibrated again with 4
#' chains of 10^6 rows (212 of those studies; a median of 116 draws carrying
#' a specimen's weight), the population median of `upper_gap` covered at
#' 0.892 against 0.844 for the same studies at 200 000 rows, and every rate
#' lay within its limits. When the population is the goal, calibrate with
#' long chains (the default chain length of
#' [calibrate()] or more), check the specimens' effective sample sizes
#' first, and heed the warning.
#'
#' @section Load-cell offsets:
#' Specimens calibrated with `offset = "estimate"` carry an offset in their
#' draws. It is a property of the test (the load cell's zero), not of the
#' tissue, so the population model leaves it out: it uses each specimen's
#' draws of the model parameters, which have the offset integrated out, and
#' a message says so.
#'
#' @param x A `quillmere_study` from [calibrate_study()].
#' @param formula A one-sided formula over the grouping columns of the
#'   study, e.g. `~ treatment` or `~ treatment + site`; `~ 1` (the default)
#'   for one population.
#' @param model The model whose draws to use; needed when the study holds
#'   more than one. Every specimen must have a fit of it: one calibrated
#'   with other models only (an override) is an error naming it.
#' @param covariance `"full"` or `"diagonal"` \eqn{\Sigma}.
#' @param prior The stage-two prior, from [population_prior()].
#' @param iter,burn_in Gibbs iterations in all, and the first ones dropped.
#' @param thin Keep every `thin`-th iteration after the burn-in; `NULL` for
#'   about 10 000 kept draws (the chain is strongly autocorrelated, so this
#'   loses little).
#' @param mh_steps Independence steps per specimen and iteration.
#' @param max_draws Stored draws used per specimen, at most.
#' @param min_ess The number of independent stored draws carrying the
#'   population weight (`effective_draws`, see section Limits) below which
#'   a specimen is named in a warning.
#' @return An object of class `quillmere_population` with methods
#'   [print()][print.quillmere_population],
#'   [summary()][summary.quillmere_population],
#'   [as_draws()][as_draws.quillmere_population] and
#'   [plot()][plot.quillmere_population]. Its element `weights` is a data
#'   frame with, per specimen, the effective sample size of the
#'   reweighting (`ess`), the smallest bulk effective sample size of the
#'   stored draws (`draws_ess`), the independent draws carrying the
#'   population weight (`effective_draws`), the distinct draws visited, the
#'   number of stored draws used and the acceptance rate.
#' @seealso [calibrate_study()], [population_prior()],
#'   [summary()][summary.quillmere_population].
#' @examples
#' d <- do.call(rbind, lapply(1:6, function(k) {
#'   cbind(specimen = paste0("S", k), treatment = c("control", "treated")[1 + k %% 2],
#'         tendon_example)
#' }))
#' d$stress <- d$stress * rep(exp(rnorm(6, sd = 0.1)), each = nrow(tendon_example))
#' set.seed(1)
#' st <- calibrate_study(d, groups = "treatment", chain_len = 4000, n_chains = 2)
#' pop <- fit_population(st, ~ treatment, covariance = "diagonal", iter = 4000,
#'                       burn_in = 500)
#' pop
#' summary(pop)$contrasts
#' @export
fit_population <- function(x, formula = ~1, model = NULL,
                           covariance = c("full", "diagonal"), prior = population_prior(),
                           iter = 40000, burn_in = 4000, thin = NULL, mh_steps = 20,
                           max_draws = 20000, min_ess = 50) {
  cl <- match.call()
  if (!inherits(x, "quillmere_study")) {
    input_error("x must be a study from calibrate_study(), not ", show_value(x), ".")
  }
  covariance <- check_choice(covariance, "covariance", c("full", "diagonal"))
  iter <- check_count(iter, "iter", lower = 2, upper = 1e7)
  burn_in <- check_count(burn_in, "burn_in", lower = 0, upper = iter - 1)
  thin <- if (is.null(thin)) {
    max(1, ceiling((iter - burn_in) / population_kept_draws))
  } else {
    check_count(thin, "thin", lower = 1, upper = iter - burn_in)
  }
  mh_steps <- check_count(mh_steps, "mh_steps", lower = 1, upper = 1000)
  max_draws <- check_count(max_draws, "max_draws", lower = 10, upper = 1e7)
  min_ess <- check_number(min_ess, "min_ess", lower = 0)
  if (!inherits(prior, "quillmere_population_prior")) {
    input_error("prior must come from population_prior(), not ", show_value(prior), ".")
  }
  model <- population_model(x, model)
  info <- model_info(model)
  design <- population_design(x, formula, model)
  ids <- design$ids
  stage_one <- lapply(ids, function(id) {
    fit <- x[[id, model = model]]
    kind <- list(model = fit$model, params = names(fit$priors$mean), unit = fit$data_info$unit)
    if (!identical(kind$model, model) || !identical(kind$params, info$params)) return(kind)
    d <- thinned_draws(fit, fit$burn_in, max_draws)$log
    colnames(d) <- info$params
    list(draws = d, draws_ess = stored_draws_ess(fit, info$params, nrow(d)),
         prior_mean = fit$priors$mean[info$params],
         prior_sd = fit$priors$sd[info$params],
         median = apply(pooled_draws(fit, fit$burn_in, "param"), 2, stats::median),
         top = max(fit$data$stretch), model = kind$model, params = kind$params,
         unit = kind$unit)
  })
  names(stage_one) <- ids
  check_population_specimens(stage_one, info)
  with_offset <- ids[vapply(ids, function(id) fit_has_offset(x[[id, model = model]]), logical(1))]
  if (length(with_offset)) {
    message("The load-cell offset estimated for ", length(with_offset), " of the ", length(ids),
            " specimens is left out of the population model: it belongs to the test, not to ",
            "the tissue, and the parameters' draws have it integrated out.")
  }
  draws <- lapply(stage_one, function(s) unname(s$draws[, info$params, drop = FALSE]))
  log_prior <- lapply(stage_one, function(s) {
    specimen_log_prior(s$draws[, info$params, drop = FALSE], s$prior_mean, s$prior_sd)
  })
  pm <- colMeans(do.call(rbind, lapply(stage_one, `[[`, "prior_mean")))
  ps <- colMeans(do.call(rbind, lapply(stage_one, `[[`, "prior_sd")))
  hyper <- resolve_population_prior(prior, design$X, pm, ps)
  out <- population_gibbs(draws, log_prior, design$X, hyper, covariance, iter, mh_steps)
  keep <- seq.int(burn_in + thin, iter, by = thin)
  out$B <- out$B[keep, , , drop = FALSE]
  out$Sigma <- out$Sigma[keep, , , drop = FALSE]
  out$theta <- array(NA_real_, c(length(keep), length(ids), length(info$params)))
  for (j in seq_along(ids)) out$theta[, j, ] <- draws[[j]][out$index[keep, j], ]
  dimnames(out$B) <- list(NULL, colnames(design$X), info$params)
  dimnames(out$Sigma) <- list(NULL, info$params, info$params)
  dimnames(out$theta) <- list(NULL, ids, info$params)
  ess <- reweighting_ess(draws, log_prior, design$X, out)
  visited <- vapply(seq_along(ids), function(j) {
    length(unique(out$index[-seq_len(burn_in), j]))
  }, integer(1))
  n_draws <- vapply(draws, nrow, integer(1))
  draws_ess <- vapply(stage_one, `[[`, numeric(1), "draws_ess")
  weights <- data.frame(specimen = ids, ess = ess, draws_ess = draws_ess,
                        effective_draws = ess * draws_ess / n_draws,
                        distinct_visited = visited, draws = n_draws, acceptance = out$accept,
                        stringsAsFactors = FALSE)
  names(weights)[1] <- x$specimen_column
  res <- structure(list(model = model, formula = formula, covariance = covariance,
                        groups = design$groups, cells = design$cells,
                        cell_X = design$cell_X, X = design$X,
                        specimen_column = x$specimen_column,
                        B = out$B, Sigma = out$Sigma, theta = out$theta,
                        unshrunk = do.call(rbind, lapply(stage_one, `[[`, "median")),
                        prior = hyper, weights = weights, min_ess = min_ess,
                        settings = list(iter = iter, burn_in = burn_in, thin = thin,
                                        mh_steps = mh_steps, max_draws = max_draws),
                        stretch = seq(1, max(vapply(stage_one, `[[`, numeric(1), "top")),
                                      length.out = 101),
                        unit = stage_one[[1]]$unit, call = cl),
                   class = "quillmere_population")
  res$diagnostics <- population_diagnostics(res$B, res$Sigma)
  warn_low_weight(weights, min_ess)
  warn_population_convergence(res)
  res
}

#' Stage-two prior of a population fit
#'
#' The conjugate, weakly informative priors of [fit_population()] (see its
#' section on priors). `NULL` values take the defaults described there.
#'
#' @param mean,mean_sd Prior means and sds of the intercepts (log
#'   population medians of the reference group): one number or a vector
#'   named by parameter; `NULL` for the averages of the specimens'
#'   calibration priors.
#' @param coef_sd Prior sd of every other coefficient (log ratios, or log
#'   change per unit of a numeric column).
#' @param spread \eqn{\tau}: the prior mean of the between-specimen sd of
#'   each log parameter (one number or a vector named by parameter).
#' @param df Degrees of freedom of the inverse Wishart, above `p + 1`
#'   (`p` the number of parameters); `NULL` for `p + 2`. With a diagonal
#'   covariance each variance is inverse gamma with shape `(df - p + 1) / 2`.
#' @return An object of class `quillmere_population_prior`.
#' @examples
#' population_prior(spread = 0.2, coef_sd = 0.5)
#' @export
population_prior <- function(mean = NULL, mean_sd = NULL, coef_sd = 1, spread = 0.3,
                             df = NULL) {
  named <- function(v, checked) stats::setNames(checked, names(v))
  if (!is.null(mean)) mean <- named(mean, check_numeric_vector(mean, "mean", min_length = 1))
  if (!is.null(mean_sd)) {
    mean_sd <- named(mean_sd, check_numeric_vector(mean_sd, "mean_sd", min_length = 1,
                                                   positive = TRUE))
  }
  coef_sd <- check_number(coef_sd, "coef_sd", lower = 0, lower_open = TRUE)
  spread <- named(spread, check_numeric_vector(spread, "spread", min_length = 1,
                                               positive = TRUE))
  if (!is.null(df)) df <- check_number(df, "df", lower = 0, lower_open = TRUE)
  structure(list(mean = mean, mean_sd = mean_sd, coef_sd = coef_sd, spread = spread, df = df),
            class = "quillmere_population_prior")
}

# The prior values per parameter: a single number for all, or a vector
# named by parameter (missing ones take the default).
prior_values <- function(v, default, name) {
  if (is.null(v)) return(default)
  if (length(v) == 1 && is.null(names(v))) return(stats::setNames(rep(v, length(default)),
                                                                  names(default)))
  bad <- setdiff(names(v), names(default))
  if (is.null(names(v)) || length(bad)) {
    input_error("prior ", name, " must be one number or a vector named by the parameters ",
                paste(names(default), collapse = ", "), ".")
  }
  default[names(v)] <- v
  default
}

# The hyperparameters: prior means and sds of B (a x p), and the inverse
# Wishart degrees of freedom and scale.
resolve_population_prior <- function(prior, X, pm, ps) {
  p <- length(pm)
  a <- ncol(X)
  m0 <- prior_values(prior$mean, pm, "mean")
  s0 <- prior_values(prior$mean_sd, ps, "mean_sd")
  tau <- prior_values(prior$spread, stats::setNames(rep(0.3, p), names(pm)), "spread")
  df <- if (is.null(prior$df)) p + 2 else prior$df
  if (df <= p + 1) input_error("prior df must be above p + 1 = ", p + 1, ", not ", df, ".")
  B0 <- matrix(0, a, p, dimnames = list(colnames(X), names(pm)))
  V0 <- matrix(prior$coef_sd^2, a, p, dimnames = dimnames(B0))
  B0[1, ] <- m0
  V0[1, ] <- s0^2
  list(B0 = B0, V0 = V0, df = df, S0 = diag(tau^2 * (df - p - 1), p), tau = tau)
}

# The specimens of one population share the model, its parameters and the
# stress unit; an error names the specimens of each kind.
check_population_specimens <- function(stage_one, info) {
  differ <- function(what, labels, hint) {
    if (length(unique(labels)) < 2) return(invisible())
    by_kind <- split(names(stage_one), factor(labels, levels = unique(labels)))
    shown <- vapply(names(by_kind), function(k) {
      ids <- by_kind[[k]]
      paste0(k, " (", paste(utils::head(ids, 3), collapse = ", "),
             if (length(ids) > 3) paste0(" and ", length(ids) - 3, " more"), ")")
    }, character(1))
    input_error("the specimens of a population must share ", what, ", but they have ",
                paste(shown, collapse = ", "), "; ", hint, ".")
  }
  differ("the model", vapply(stage_one, function(s) {
    tryCatch(model_info(s$model)$label, error = function(e) paste(s$model, collapse = " "))
  }, character(1)),
         "calibrate them with one model")
  differ("the parameters of the model",
         vapply(stage_one, function(s) paste(s$params, collapse = ", "), character(1)),
         paste0("calibrate them again with this version of Quillmere (", info$label,
                " parameters ", paste(info$params, collapse = ", "), ")"))
  differ("the stress unit", vapply(stage_one, function(s) {
    if (is.null(s$unit)) "no unit" else as.character(s$unit)[1]
  }, character(1)), "convert the stresses to one unit (e.g. prepare_tensile()) and calibrate again")
  invisible()
}

# The model whose draws a population fit uses: the study's only model, or
# the one named.
population_model <- function(x, model) {
  if (is.null(model)) {
    if (length(x$models) > 1) {
      input_error("the study holds the ", paste(vapply(x$models, function(m)
        model_info(m)$label, ""), collapse = " and "), " models; say which draws to use with ",
        "model = \"", x$models[1], "\".")
    }
    return(x$models)
  }
  model <- check_model(model)
  if (!model %in% x$models) {
    input_error("the study holds no ", model_info(model)$label, " fits (model = \"", model,
                "\"); its models: ", paste(x$models, collapse = ", "), ".")
  }
  model
}

# The specimens done with the model, their grouping rows, the design
# matrix (one row per specimen) and the groups (distinct rows of the
# grouping variables) with their design rows.
population_design <- function(x, formula, model) {
  if (!inherits(formula, "formula") || length(formula) != 2) {
    input_error("formula must be a one-sided formula over the grouping columns, such as ",
                "~ treatment, not ", show_value(formula), ".")
  }
  vars <- all.vars(formula)
  cols <- setdiff(names(x$groups), x$specimen_column)
  miss <- setdiff(vars, cols)
  if (length(miss)) {
    input_error("formula uses ", paste(miss, collapse = ", "), ", which ",
                if (length(miss) > 1) "are not grouping columns" else "is not a grouping column",
                " of the study; ", if (length(cols)) paste0("its grouping columns are ",
                paste(cols, collapse = ", ")) else "it has none (give groups = to calibrate_study())",
                ".")
  }
  sp <- x$specimens
  # A specimen calibrated with other models only (a per-specimen override)
  # would otherwise drop out unseen.
  key <- sp[[x$specimen_column]]
  other <- setdiff(key, key[sp$model == model])
  if (length(other)) {
    has <- vapply(other, function(id) {
      paste(vapply(sp$model[key == id], function(m) model_info(m)$label, ""), collapse = " and ")
    }, character(1))
    input_error("the specimens of a population must share the model, but ", length(other),
                " specimen", if (length(other) > 1) "s", " of the study ",
                if (length(other) > 1) "have" else "has", " no ", model_info(model)$label,
                " fit: ", paste(utils::head(paste0(other, " (", has, ")"), 5), collapse = ", "),
                if (length(other) > 5) ", ...", "; leave ", if (length(other) > 1) "them" else
                  "it", " out with x[...], or calibrate ", if (length(other) > 1) "them" else "it",
                " with the ", model_info(model)$label, " model too.")
  }
  ok <- sp$model == model & sp$status == "done"
  ids <- sp[[x$specimen_column]][ok]
  failed <- setdiff(sp[[x$specimen_column]][sp$model == model], ids)
  if (length(failed)) {
    warning(length(failed), " specimen", if (length(failed) > 1) "s", " failed and ",
            if (length(failed) > 1) "are" else "is", " left out: ",
            paste(utils::head(failed, 5), collapse = ", "), if (length(failed) > 5) ", ...",
            call. = FALSE)
  }
  if (length(ids) < 2) {
    input_error("a population needs at least two calibrated specimens; the study has ",
                length(ids), " done with the ", model_info(model)$label, " model.")
  }
  g <- x$groups[match(ids, x$groups[[x$specimen_column]]), , drop = FALSE]
  rownames(g) <- NULL
  for (v in vars) {
    if (anyNA(g[[v]])) input_error("the grouping column ", v, " has missing values.")
    if (is.character(g[[v]]) || is.logical(g[[v]])) g[[v]] <- factor(g[[v]])
    if (is.factor(g[[v]]) && nlevels(droplevels(g[[v]])) < 2) {
      input_error("the grouping column ", v, " has a single value over the specimens, so ",
                  "there is no group to compare; leave it out of formula.")
    }
  }
  mf <- stats::model.frame(formula, g)
  X <- stats::model.matrix(formula, mf)
  attr(X, "assign") <- attr(X, "contrasts") <- NULL
  rownames(X) <- ids
  if (qr(X)$rank < ncol(X)) {
    input_error("the design of formula ", deparse(formula), " is rank deficient over the ",
                "specimens (a group without specimens, or columns that confound each other).")
  }
  if (length(ids) <= ncol(X)) {
    input_error("formula ", deparse(formula), " has ", ncol(X), " coefficients but there are ",
                "only ", length(ids), " specimens; a population needs more specimens than ",
                "coefficients.")
  }
  key <- if (length(vars)) do.call(paste, c(g[vars], sep = ":")) else rep("all", length(ids))
  first <- which(!duplicated(key))
  if (length(vars)) first <- first[do.call(order, unname(as.list(g[first, vars, drop = FALSE])))]
  cells <- g[first, vars, drop = FALSE]
  rownames(cells) <- NULL
  cells$group <- key[first]
  cell_X <- X[first, , drop = FALSE]
  rownames(cell_X) <- cells$group
  list(ids = ids, groups = g, X = X, cells = cells, cell_X = cell_X)
}

# log pi_j at the rows of a draw matrix: independent normal prior densities.
specimen_log_prior <- function(d, mean, sd) {
  z <- sweep(sweep(d, 2, mean), 2, sd, "/")
  -0.5 * rowSums(z^2) - sum(log(sd)) - 0.5 * ncol(d) * log(2 * pi)
}

# Inverse of a symmetric positive definite matrix through its Cholesky
# factor.
chol_inverse <- function(S) chol2inv(chol(S))

# The Gibbs sampler of the two-stage model. `draws`: list of n_j x p
# matrices of stored log-scale draws; `log_prior`: list of log pi_j at those
# draws; `X`: J x a design; `hyper`: B0, V0 (a x p), df, S0. With
# `fixed_sigma` the covariance stays at that matrix. Returns the draws of
# B (iter x a x p), Sigma (iter x p x p), the stored draw index of every
# specimen per iteration and the acceptance rates.
population_gibbs <- function(draws, log_prior, X, hyper, covariance, iter, mh_steps,
                             fixed_sigma = NULL) {
  J <- length(draws)
  p <- ncol(draws[[1]])
  a <- ncol(X)
  n <- vapply(draws, nrow, integer(1))
  offset <- c(0L, cumsum(n)[-J])
  all_draws <- do.call(rbind, draws)
  all_lp <- unlist(log_prior, use.names = FALSE)
  # Start every specimen at the stored draw nearest its posterior mean.
  idx <- vapply(seq_len(J), function(j) {
    d <- draws[[j]]
    which.min(rowSums(sweep(d, 2, colMeans(d))^2))
  }, integer(1))
  theta <- all_draws[offset + idx, , drop = FALSE]
  Sigma <- if (is.null(fixed_sigma)) diag(hyper$tau^2, p) else fixed_sigma
  U <- chol(Sigma)
  XtX <- crossprod(X)
  prior_prec <- 1 / as.vector(hyper$V0)
  prior_lin <- as.vector(hyper$B0) * prior_prec
  out_B <- array(NA_real_, c(iter, a, p))
  out_S <- array(NA_real_, c(iter, p, p))
  out_idx <- matrix(0L, iter, J)
  n_acc <- numeric(J)
  B <- matrix(hyper$B0, a, p)
  n_prop <- J * mh_steps
  prop_mean_rows <- rep(seq_len(J), mh_steps)
  for (it in seq_len(iter)) {
    # B | theta, Sigma: vec(B) normal with precision Sigma^-1 (x) X'X + V0^-1.
    Sinv <- chol2inv(U)
    prec <- kronecker(Sinv, XtX)
    diag(prec) <- diag(prec) + prior_prec
    lin <- as.vector(crossprod(X, theta) %*% Sinv) + prior_lin
    R <- chol(prec)
    mean_b <- backsolve(R, forwardsolve(t(R), lin))
    B <- matrix(mean_b + backsolve(R, stats::rnorm(a * p)), a, p)
    M <- X %*% B
    # Sigma | theta, B.
    if (is.null(fixed_sigma)) {
      E <- theta - M
      if (covariance == "full") {
        W <- stats::rWishart(1, hyper$df + J, chol_inverse(hyper$S0 + crossprod(E)))[, , 1]
        Sigma <- chol_inverse(W)
      } else {
        shape <- (hyper$df - p + 1) / 2 + J / 2
        rate <- diag(hyper$S0) / 2 + colSums(E^2) / 2
        Sigma <- diag(1 / stats::rgamma(p, shape, rate), p)
      }
      U <- chol(Sigma)
    }
    # theta_j: independence steps proposing stored draws. Mu and Sigma are
    # fixed within the iteration, so every proposal's log weight is computed
    # in one product and only the accept/reject sequence is a loop.
    U_inv <- backsolve(U, diag(p))
    log_weight <- function(rows, mean) {
      z <- (all_draws[rows, , drop = FALSE] - mean) %*% U_inv
      -0.5 * .rowSums(z * z, length(rows), p) - all_lp[rows]
    }
    prop_rows <- offset + 1L + as.integer(floor(stats::runif(n_prop) * n))
    new <- matrix(log_weight(prop_rows, M[prop_mean_rows, , drop = FALSE]), J)
    prop_rows <- matrix(prop_rows, J)
    log_u <- matrix(log(stats::runif(n_prop)), J)
    cur <- log_weight(offset + idx, M)
    for (s in seq_len(mh_steps)) {
      acc <- log_u[, s] < new[, s] - cur
      idx[acc] <- prop_rows[acc, s] - offset[acc]
      cur[acc] <- new[acc, s]
      n_acc <- n_acc + acc
    }
    theta <- all_draws[offset + idx, , drop = FALSE]
    out_B[it, , ] <- B
    out_S[it, , ] <- Sigma
    out_idx[it, ] <- idx
  }
  list(B = out_B, Sigma = out_S, index = out_idx,
       accept = n_acc / (iter * mh_steps))
}

# Effective sample size of each specimen's reweighting: the stored draws
# weighted by N(theta | mu_j, Sigma) / pi_j(theta) at the posterior means of
# mu_j and Sigma.
reweighting_ess <- function(draws, log_prior, X, out) {
  B_hat <- apply(out$B, c(2, 3), mean)
  S_hat <- apply(out$Sigma, c(2, 3), mean)
  U_inv <- backsolve(chol(S_hat), diag(ncol(S_hat)))
  M <- X %*% B_hat
  vapply(seq_along(draws), function(j) {
    z <- sweep(draws[[j]], 2, M[j, ]) %*% U_inv
    lw <- -0.5 * rowSums(z^2) - log_prior[[j]]
    w <- exp(lw - max(lw))
    sum(w)^2 / sum(w^2)
  }, numeric(1))
}

# The effective sample size of a specimen's stored draws: the smallest bulk
# ESS of its parameters in the calibration, at most the number of draws
# used. A quantity that never moved counts as one draw.
stored_draws_ess <- function(fit, params, n_draws) {
  ess <- fit$diagnostics[params, "ess_bulk"]
  ess[is.na(ess)] <- 1
  min(ess, n_draws)
}

# Draws kept by default: enough for intervals and diagnostics, while the
# specimen draws of a large study stay small (200 specimens: about 80 MB).
population_kept_draws <- 10000

# The one stage-two chain should give at least this many effective draws of
# every population quantity, enough for the tails of 95% intervals.
population_min_ess <- 400

# Diagnostics of the stage-two chain (one row per quantity, as for a
# calibration): every coefficient of B and each between-specimen variance,
# named as in as_draws() (the coefficient of variation is a monotone
# function of the variance, so their ranks, and diagnostics, agree).
population_diagnostics <- function(B, Sigma) {
  n <- dim(B)[1]
  coefs <- dimnames(B)[[2]]
  pars <- dimnames(B)[[3]]
  draws <- cbind(matrix(B, n), vapply(seq_along(pars), function(k) Sigma[, k, k], numeric(n)))
  rows <- c(paste0("B[", rep(coefs, length(pars)), ",", rep(pars, each = length(coefs)), "]"),
            paste0("cv[", pars, "]"))
  tab <- draw_diagnostics(array(draws, c(n, 1, ncol(draws))))
  data.frame(tab, row.names = rows)
}

warn_population_convergence <- function(x) {
  if (!isTRUE(getOption("quillmere.convergence_warnings", TRUE))) return(invisible(FALSE))
  problems <- convergence_problems(x$diagnostics, NULL, 1, population_min_ess)
  if (!length(problems)) return(invisible(FALSE))
  warning(structure(class = c("quillmere_convergence_warning", "warning", "condition"), list(
    message = paste0("the population chain may not represent the posterior: ",
                     paste(problems, collapse = "; "), ". Run more iterations (iter) or more ",
                     "independence steps per iteration (mh_steps); summary() shows the ",
                     "diagnostics."),
    call = NULL)))
  invisible(TRUE)
}

warn_low_weight <- function(weights, min_ess) {
  low <- weights$effective_draws < min_ess
  if (!any(low)) return(invisible())
  ids <- weights[[1]][low]
  warning("for ", sum(low), " specimen", if (sum(low) > 1) "s", " (",
          paste(utils::head(paste0(ids, ": ", round(weights$effective_draws[low], 1)), 8),
                collapse = ", "),
          if (sum(low) > 8) ", ...", ") fewer than ", min_ess, " independent stored draws ",
          "carry the population weight: too few to trust their shrunken estimates, and the ",
          "population intervals come out too narrow. Calibrate ",
          if (sum(low) > 1) "them" else "it", " with longer chains (a larger effective ",
          "sample size, and a larger max_draws), or with wider priors, so that the stored ",
          "posterior covers the population; see ?fit_population, section Limits.",
          call. = FALSE)
}
