# The fit object: the one constructor of a `quillmere_fit`, and the
# accessors of its draws that the methods, plots and comparison share.

# Builds a `quillmere_fit` from the named chains of calibrate() and checks
# that its parts agree, so that every method can rely on its shape. The
# "data_info" attribute of `data` (see stress_data()) becomes a field.
new_quillmere_fit <- function(model, data, chains, init, priors, settings, call) {
  info <- model_info(model)
  data_info <- attr(data, "data_info")
  attr(data, "data_info") <- NULL
  stopifnot(is.data.frame(data), identical(names(data), c("stretch", "stress")),
            length(chains) == settings$n_chains,
            identical(dim(init), c(as.integer(settings$n_chains), length(info$params))),
            identical(names(priors$mean), info$params), identical(names(priors$sd), info$params))
  for (ch in chains) {
    stopifnot(identical(colnames(ch$param_chain), chain_columns(info)),
              nrow(ch$param_chain) == settings$chain_len,
              nrow(ch$log_chain) == settings$chain_len)
  }
  structure(list(model = info$model, data = data, chains = chains,
                 closest_fits = combine_closest(chains, settings$n_fits),
                 init = init, priors = priors, settings = settings,
                 burn_in = if (settings$adapt) settings$adapt_end else 0, call = call,
                 data_info = data_info),
            class = "quillmere_fit")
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

# Rows kept after the burn-in.
kept_rows <- function(fit, burn_in) {
  seq.int(burn_in + 1, fit$settings$chain_len)
}

# Pooled draws of all chains after the burn-in: natural-scale parameters,
# critical stretches and fit error (`which = "param"`) or log-scale
# parameters (`which = "log"`).
pooled_draws <- function(fit, burn_in, which = c("param", "log")) {
  which <- match.arg(which)
  rows <- kept_rows(fit, burn_in)
  do.call(rbind, lapply(fit$chains, function(ch) {
    m <- if (which == "param") ch$param_chain else ch$log_chain
    m[rows, , drop = FALSE]
  }))
}

# Up to n_draws log-scale draws, evenly spaced over the kept draws.
thinned_draws <- function(fit, burn_in, n_draws) {
  lp <- pooled_draws(fit, burn_in, "log")
  idx <- unique(round(seq(1, nrow(lp), length.out = min(n_draws, nrow(lp)))))
  lp[idx, , drop = FALSE]
}

# Fraction of the kept iterations that moved the chain.
acceptance_fraction <- function(chain, rows) {
  lc <- chain$log_chain
  if (length(rows) < 2) return(NA_real_)
  moved <- rowSums(lc[rows[-1], , drop = FALSE] != lc[rows[-length(rows)], , drop = FALSE]) > 0
  mean(moved)
}
