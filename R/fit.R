# The fit object: the one constructor of a `quillmere_fit`, and the
# accessors of its draws that the methods, plots and comparison share.

# Builds a `quillmere_fit` from the condensed chains of calibrate() (each
# with its starting values) and checks
# that its parts agree, so that every method can rely on its shape. The
# "data_info" attribute of `data` (see stress_data()) becomes a field.
# `known_diagnostics`: rows of the convergence table already computed on the
# kept draws (by the adaptive run's last check), or NULL; the rest are
# computed on up to `threads` threads.
new_quillmere_fit <- function(model, data, chains, priors, settings, call,
                              known_diagnostics = NULL, threads = 1) {
  info <- model_info(model)
  data_info <- attr(data, "data_info")
  attr(data, "data_info") <- NULL
  init <- do.call(rbind, lapply(chains, function(ch) ch$init[info$params]))
  dimnames(init) <- list(paste0("chain", seq_along(chains)), info$params)
  stopifnot(is.data.frame(data), identical(names(data), c("stretch", "stress")),
            length(chains) == settings$n_chains,
            identical(dim(init), c(as.integer(settings$n_chains), length(info$params))),
            identical(names(priors$mean), info$params), identical(names(priors$sd), info$params))
  for (ch in chains) {
    stopifnot(identical(colnames(ch$param_chain), chain_columns(info, !is.null(priors$offset))),
              nrow(ch$param_chain) == length(ch$rows), nrow(ch$log_chain) == length(ch$rows),
              length(ch$sse) == length(ch$rows), length(ch$moves) == length(ch$rows),
              identical(ch$rows, chains[[1]]$rows))
  }
  fit <- structure(list(model = info$model, data = data, chains = chains,
                        closest_fits = combine_closest(chains, settings$n_fits),
                        init = init, priors = priors, settings = settings,
                        burn_in = warmup_rows(settings), call = call,
                        data_info = data_info),
                   class = "quillmere_fit")
  # Diagnostics at the default burn-in, computed once: calibrate() warns
  # from them and summary() reports them.
  rows <- kept_rows(fit, fit$burn_in)
  fit$acceptance <- vapply(chains, acceptance_fraction, numeric(1), rows = rows)
  fit$diagnostics <- convergence_table(fit, fit$burn_in, fit_quantities(fit), known_diagnostics,
                                       threads)
  fit$adequacy <- fit_adequacy(fit)
  fit
}

# The closest fits of all chains, best first, with a `chain` column.
combine_closest <- function(chains, n_fits) {
  all <- do.call(rbind, lapply(seq_along(chains), function(k) {
    cf <- chains[[k]]$closest_fits
    if (!nrow(cf)) return(NULL)
    cbind(chain = k, cf)
  }))
  all <- all[order(all$fit_error, all$chain, all$iteration), , drop = FALSE]
  rownames(all) <- NULL
  utils::head(all, n_fits)
}

check_burn_in <- function(burn_in, fit) {
  check_count(burn_in, "burn_in", lower = 0, upper = fit$settings$chain_len - 2)
}

# The stored rows that lie after the burn-in (indices into the stored rows;
# every chain stores the same rows).
kept_rows <- function(fit, burn_in) {
  which(fit$chains[[1]]$rows > burn_in)
}

# Pooled draws of all chains after the burn-in: natural-scale parameters,
# critical stretches and fit error (`which = "param"`), log-scale
# parameters (`which = "log"`), or the sums of squared residuals
# (`which = "sse"`, a vector).
pooled_draws <- function(fit, burn_in, which = c("param", "log", "sse")) {
  which <- match.arg(which)
  rows <- kept_rows(fit, burn_in)
  if (which == "sse") return(unlist(lapply(fit$chains, function(ch) ch$sse[rows])))
  do.call(rbind, lapply(fit$chains, function(ch) {
    m <- if (which == "param") ch$param_chain else ch$log_chain
    m[rows, , drop = FALSE]
  }))
}

# Up to n_draws kept draws, evenly spaced over the pooled draws: their
# log-scale parameters, sums of squared residuals and (0 without one) offsets.
thinned_draws <- function(fit, burn_in, n_draws) {
  rows <- kept_rows(fit, burn_in)
  n_rows <- length(rows)
  total <- n_rows * length(fit$chains)
  idx <- unique(round(seq(1, total, length.out = min(n_draws, total))))
  # Positions among the pooled draws, as chain and row.
  chain <- (idx - 1) %/% n_rows + 1
  at <- rows[(idx - 1) %% n_rows + 1]
  pick <- function(get, join) {
    do.call(join, lapply(seq_along(fit$chains), function(k) get(fit$chains[[k]], at[chain == k])))
  }
  lp <- pick(function(ch, r) ch$log_chain[r, , drop = FALSE], rbind)
  a <- length(model_info(fit$model)$params)
  offset <- if (fit_has_offset(fit)) lp[, a + 1] else rep(0, length(idx))
  list(log = lp[, seq_len(a), drop = FALSE], sse = pick(function(ch, r) ch$sse[r], c),
       offset = unname(offset))
}

# The posterior median of a fit's offset, 0 when it has none.
offset_median <- function(fit, burn_in = fit$burn_in) {
  if (!fit_has_offset(fit)) return(0)
  stats::median(pooled_draws(fit, burn_in)[, "offset"])
}

# Fraction of the iterations between the first and the last of the stored
# rows `rows` that moved the chain, from the running count of moves.
acceptance_fraction <- function(chain, rows) {
  if (length(rows) < 2) return(NA_real_)
  first <- rows[1]
  last <- rows[length(rows)]
  (chain$moves[last] - chain$moves[first]) / (chain$rows[last] - chain$rows[first])
}
