# Methods of a `quillmere_population`: the reported quantities as draws,
# their summaries, print and as_draws.

# Natural-scale parameters and critical stretches from a matrix of
# log-scale parameter draws (one row per draw).
natural_with_crit <- function(lp, info) {
  nat <- exp(lp)
  colnames(nat) <- info$params
  crit <- info$crit_stretches(as.list(as.data.frame(nat)))
  cbind(nat, matrix(unname(crit), nrow = nrow(nat), dimnames = list(NULL, info$crit)))
}

# The draws of the reported quantities: per group the population medians
# (parameters and the critical stretches of the median specimen), the
# coefficients of variation of the spread, the ratios of the non-intercept
# coefficients, and the shrunken specimen values.
population_quantities <- function(x) {
  info <- model_info(x$model)
  n <- dim(x$B)[1]
  groups <- lapply(seq_len(nrow(x$cell_X)), function(g) {
    xg <- x$cell_X[g, ]
    lp <- vapply(info$params, function(k) as.vector(matrix(x$B[, , k], n) %*% xg), numeric(n))
    natural_with_crit(matrix(lp, n, dimnames = list(NULL, info$params)), info)
  })
  names(groups) <- rownames(x$cell_X)
  var <- vapply(info$params, function(k) x$Sigma[, k, k], numeric(n))
  cv <- sqrt(exp(matrix(var, n, dimnames = list(NULL, info$params))) - 1)
  coefs <- setdiff(dimnames(x$B)[[2]], "(Intercept)")
  ratios <- lapply(coefs, function(cf) {
    matrix(exp(x$B[, cf, ]), n, dimnames = list(NULL, info$params))
  })
  names(ratios) <- coefs
  specimens <- lapply(dimnames(x$theta)[[2]], function(id) {
    natural_with_crit(matrix(x$theta[, id, ], n, dimnames = list(NULL, info$params)), info)
  })
  names(specimens) <- dimnames(x$theta)[[2]]
  list(groups = groups, cv = cv, ratios = ratios, specimens = specimens)
}

# Median and equal-tailed interval of every column of a draw matrix.
interval_table <- function(m, level) {
  a <- (1 - level) / 2
  q <- apply(m, 2, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE)
  data.frame(quantity = colnames(m), median = q[1, ], lower = q[2, ], upper = q[3, ],
             row.names = NULL, stringsAsFactors = FALSE)
}

# One line on the stage-two chain's convergence.
chain_line <- function(diag) {
  sprintf("Population chain: largest R-hat %.3f, smallest bulk ESS %.0f, smallest tail ESS %.0f",
          max(diag$rhat, na.rm = TRUE), min(diag$ess_bulk, na.rm = TRUE),
          min(diag$ess_tail, na.rm = TRUE))
}

#' Summaries of a population fit
#'
#' The tables a study reports, with equal-tailed intervals of probability
#' `level`:
#' \describe{
#'   \item{`population`}{per group, the population median of each
#'     natural-scale parameter (the exponential of the mean log parameter)
#'     and the critical stretches of the specimen at those medians;}
#'   \item{`spread`}{the between-specimen coefficient of variation of each
#'     parameter, \eqn{\sqrt{\exp(\sigma_k^2) - 1}} for a log-normal
#'     population, and (full covariance) the correlations of the log
#'     parameters (posterior medians);}
#'   \item{`contrasts`}{per non-intercept coefficient of the formula, the
#'     ratio of population medians (e.g. treated over control) with its
#'     interval and the posterior probability that it exceeds 1;}
#'   \item{`specimens`}{the shrunken per-specimen estimates (posterior
#'     medians and intervals under the population model) with the
#'     per-specimen posterior medians of the calibration (`unshrunk`);}
#'   \item{`weights`}{per specimen, the effective sample size of the
#'     reweighting and the independent stored draws carrying the population
#'     weight (see [fit_population()], section Limits);}
#'   \item{`diagnostics`}{R-hat (split), bulk and tail effective sample
#'     sizes and Monte Carlo standard errors of the population
#'     coefficients and variances from the stage-two chain.}
#' }
#'
#' @param object,x A `quillmere_population` from [fit_population()].
#' @param level Probability of the intervals.
#' @param digits Significant digits printed.
#' @param ... Unused.
#' @return `summary()`: an object of class `summary.quillmere_population`,
#'   a list of the data frames above; the print methods return `x`
#'   invisibly.
#' @export
summary.quillmere_population <- function(object, level = 0.95, ...) {
  level <- check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE,
                        upper_open = TRUE)
  q <- population_quantities(object)
  gcols <- setdiff(names(object$cells), "group")
  population <- do.call(rbind, lapply(names(q$groups), function(g) {
    cbind(group = g, interval_table(q$groups[[g]], level), stringsAsFactors = FALSE)
  }))
  spread <- interval_table(q$cv, level)
  names(spread)[1] <- "parameter"
  contrasts <- do.call(rbind, lapply(names(q$ratios), function(cf) {
    r <- q$ratios[[cf]]
    cbind(coefficient = cf, interval_table(r, level), prob_above_1 = colMeans(r > 1),
          stringsAsFactors = FALSE)
  }))
  if (!is.null(contrasts)) {
    names(contrasts)[2] <- "parameter"
    rownames(contrasts) <- NULL
  }
  unshrunk <- object$unshrunk
  specimens <- do.call(rbind, lapply(names(q$specimens), function(id) {
    t <- interval_table(q$specimens[[id]], level)
    t$unshrunk <- unname(unshrunk[id, t$quantity])
    cbind(specimen = id, t, stringsAsFactors = FALSE)
  }))
  names(specimens)[1] <- object$specimen_column
  correlation <- NULL
  if (object$covariance == "full") {
    cors <- apply(object$Sigma, 1, stats::cov2cor)
    correlation <- matrix(apply(cors, 1, stats::median), dim(object$Sigma)[2],
                          dimnames = dimnames(object$Sigma)[2:3])
  }
  rownames(population) <- rownames(spread) <- rownames(specimens) <- NULL
  structure(list(population = population, spread = spread, correlation = correlation,
                 contrasts = contrasts, specimens = specimens, weights = object$weights,
                 diagnostics = object$diagnostics,
                 level = level, model = object$model, min_ess = object$min_ess),
            class = "summary.quillmere_population")
}

#' @rdname summary.quillmere_population
#' @export
print.summary.quillmere_population <- function(x, digits = 4, ...) {
  pct <- paste0(format(100 * x$level), "%")
  cat(model_info(x$model)$label, " model population: medians with ", pct, " intervals\n",
      sep = "")
  show <- function(tab, cols) {
    # Each number to its own significant digits, never in e-notation beside
    # plain ones.
    tab[cols] <- lapply(tab[cols], function(v) formatC(v, digits = digits, format = "fg"))
    print(tab, row.names = FALSE, right = TRUE)
  }
  show(x$population, c("median", "lower", "upper"))
  cat("\nBetween-specimen coefficient of variation\n")
  show(x$spread, c("median", "lower", "upper"))
  if (!is.null(x$contrasts)) {
    cat("\nRatios of population medians\n")
    tab <- x$contrasts
    tab$prob_above_1 <- round(tab$prob_above_1, 3)
    show(tab, c("median", "lower", "upper"))
  }
  cat("\n", chain_line(x$diagnostics), "\n", sep = "")
  low <- x$weights$effective_draws < x$min_ess
  cat("Stored draws carrying the population weight: fewest ",
      format(min(x$weights$effective_draws), digits = 3), " independent",
      if (any(low)) paste0(" (", sum(low), " specimens below ", x$min_ess, ")"), "\n", sep = "")
  cat("Shrunken specimen estimates: $specimens\n")
  invisible(x)
}

#' @rdname summary.quillmere_population
#' @export
print.quillmere_population <- function(x, ...) {
  J <- dim(x$theta)[2]
  cat("Population of ", J, " specimens, ", model_info(x$model)$label, " model, ",
      x$covariance, " covariance\n", sep = "")
  cat("Formula: ", deparse(x$formula), "; groups: ", paste(rownames(x$cell_X), collapse = ", "),
      "\n", sep = "")
  st <- x$settings
  cat(st$iter, " Gibbs iterations, ", st$burn_in, " dropped", if (st$thin > 1) {
    paste0(", every ", ordinal(st$thin), " kept")
  }, ": ", dim(x$B)[1], " draws; ", st$mh_steps,
  " independence steps per specimen and iteration\n", sep = "")
  q <- population_quantities(x)
  tab <- t(vapply(q$groups, function(m) apply(m, 2, stats::median), numeric(ncol(q$groups[[1]]))))
  cat("\nPopulation medians per group:\n")
  print(signif(tab, 4))
  cat("\nCoefficient of variation between specimens:\n")
  print(signif(apply(q$cv, 2, stats::median), 3))
  cat("\n", chain_line(x$diagnostics), "\n", sep = "")
  low <- x$weights$effective_draws < x$min_ess
  if (any(low)) {
    cat("Too few independent stored draws carry the weight of: ",
        paste(x$weights[[1]][low], collapse = ", "), "\n", sep = "")
  }
  cat("summary() for intervals, contrasts and the shrunken specimens\n")
  invisible(x)
}

#' Draws of a population fit
#'
#' The Gibbs draws after the burn-in as a [posterior::draws_df]: the log
#' population coefficients `B[coefficient,parameter]`, the covariance
#' `Sigma[k,l]`, per group the population medians
#' `median[group,quantity]` (parameters and critical stretches), the
#' coefficients of variation `cv[parameter]`, the ratios
#' `ratio[coefficient,parameter]` and, with `specimens = TRUE`, the shrunken
#' specimen values `theta[specimen,quantity]` (natural scale).
#'
#' @param x A `quillmere_population`.
#' @param specimens `TRUE` to include the specimens.
#' @param ... Unused.
#' @return A `draws_df` with one chain.
#' @importFrom posterior as_draws
#' @method as_draws quillmere_population
#' @export
as_draws.quillmere_population <- function(x, specimens = FALSE, ...) {
  specimens <- check_flag(specimens, "specimens")
  q <- population_quantities(x)
  n <- dim(x$B)[1]
  flat <- function(prefix, arr_list) {
    do.call(cbind, lapply(names(arr_list), function(nm) {
      m <- arr_list[[nm]]
      colnames(m) <- paste0(prefix, "[", nm, ",", colnames(m), "]")
      m
    }))
  }
  B <- matrix(x$B, n)
  colnames(B) <- paste0("B[", rep(dimnames(x$B)[[2]], dim(x$B)[3]), ",",
                        rep(dimnames(x$B)[[3]], each = dim(x$B)[2]), "]")
  S <- matrix(x$Sigma, n)
  pn <- dimnames(x$Sigma)[[2]]
  colnames(S) <- paste0("Sigma[", rep(pn, length(pn)), ",", rep(pn, each = length(pn)), "]")
  cv <- q$cv
  colnames(cv) <- paste0("cv[", colnames(cv), "]")
  parts <- list(B, S, flat("median", q$groups), cv)
  if (length(q$ratios)) parts <- c(parts, list(flat("ratio", q$ratios)))
  if (specimens) parts <- c(parts, list(flat("theta", q$specimens)))
  posterior::as_draws_df(do.call(cbind, parts))
}
