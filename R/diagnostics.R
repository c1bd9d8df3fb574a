# Convergence diagnostics of a fit, computed on the kept draws with the
# definitions of the posterior package: rank-normalised split R-hat, bulk
# and tail effective sample sizes and Monte Carlo standard errors (Vehtari
# et al. 2021), and the warnings calibrate() gives when they, or the
# acceptance rates, say that the chains cannot be trusted.

# Thresholds of the warnings: R-hat above this, an ESS below this many per
# chain, an acceptance rate after the adaptation phase outside this range.
rhat_limit <- 1.01
ess_per_chain_limit <- 100
acceptance_limits <- c(0.02, 0.9)

# The stored `rows` (indices) of the parameter-chain columns `cols` of every
# chain, as an iterations x chains x quantities array; `get_rows` reads them
# from one chain.
chains_array <- function(chains, rows, cols,
                         get_rows = function(ch, rows, cols) ch$param_chain[rows, cols, drop = FALSE]) {
  arr <- array(0, c(length(rows), length(chains), length(cols)),
               dimnames = list(NULL, NULL, cols))
  for (k in seq_along(chains)) arr[, k, ] <- get_rows(chains[[k]], rows, cols)
  arr
}

# The kept draws of `cols` as a posterior draws_array (iterations x chains x
# variables).
fit_draws_array <- function(fit, burn_in, cols) {
  posterior::as_draws_array(chains_array(fit$chains, kept_rows(fit, burn_in), cols))
}

# rhat, ess_bulk, ess_tail, mcse_mean and mcse_sd of one quantity from its
# draws (iterations x chains); NA for a quantity that never moved. Compiled,
# with the posterior package's definitions. Of an iterations x chains x
# quantities array, a matrix with a row per quantity (named by the array's
# third dimnames), the quantities shared among up to `threads` threads.
# Without `mcse` (a stopping check), the MCSEs are left NA.
draw_diagnostics <- function(x, threads = 1, mcse = TRUE) {
  stats <- c("rhat", "ess_bulk", "ess_tail", "mcse_mean", "mcse_sd")
  out <- native_draw_diagnostics(x, threads, mcse)
  if (is.matrix(out)) {
    dimnames(out) <- list(dimnames(x)[[3]], stats)
    out
  } else stats::setNames(out, stats)
}

# One row per quantity in `cols`: rhat, ess_bulk, ess_tail, mcse_mean,
# mcse_sd. Rows of `known` (a matrix of the same columns, rows named by
# quantity, computed on the same draws) are taken as they are.
convergence_table <- function(fit, burn_in, cols, known = NULL, threads = 1) {
  tab <- matrix(NA_real_, length(cols), 5, dimnames = list(cols, c(
    "rhat", "ess_bulk", "ess_tail", "mcse_mean", "mcse_sd")))
  done <- intersect(cols, rownames(known))
  tab[done, ] <- known[done, colnames(tab)]
  todo <- setdiff(cols, done)
  if (length(todo)) {
    tab[todo, ] <- draw_diagnostics(unclass(fit_draws_array(fit, burn_in, todo)), threads)
  }
  as.data.frame(tab)
}

# The problems the diagnostics show, as sentences (empty when there are
# none): R-hat and ESS of the parameters, acceptance of every chain.
convergence_problems <- function(diag, acceptance, n_chains,
                                 min_ess = ess_per_chain_limit * n_chains) {
  out <- character(0)
  bad_rhat <- rownames(diag)[is.na(diag$rhat) | diag$rhat > rhat_limit]
  if (length(bad_rhat)) {
    out <- c(out, paste0("R-hat is above ", rhat_limit, " (or not defined) for ",
                         paste(bad_rhat, collapse = ", ")))
  }
  low_ess <- rownames(diag)[is.na(diag$ess_bulk) | is.na(diag$ess_tail) |
                              diag$ess_bulk < min_ess | diag$ess_tail < min_ess]
  if (length(low_ess)) {
    out <- c(out, paste0("the bulk or tail effective sample size is below ", min_ess,
                         if (min_ess == ess_per_chain_limit * n_chains) {
                           paste0(" (", ess_per_chain_limit, " per chain)")
                         },
                         " for ",
                         paste(low_ess, collapse = ", ")))
  }
  stuck <- which(is.na(acceptance) | acceptance < acceptance_limits[1])
  if (length(stuck)) {
    out <- c(out, paste0("the acceptance rate after adaptation is below ",
                         acceptance_limits[1], " in chain ", paste(stuck, collapse = ", "),
                         " (the chain hardly moves)"))
  }
  eager <- which(acceptance > acceptance_limits[2])
  if (length(eager)) {
    out <- c(out, paste0("the acceptance rate after adaptation is above ",
                         acceptance_limits[2], " in chain ", paste(eager, collapse = ", "),
                         " (it accepts nearly everything, so the posterior is flat or ",
                         "cannot be evaluated where it moves)"))
  }
  out
}

# One warning listing every problem of a fit's diagnostics, with what to do
# (class quillmere_convergence_warning); options(quillmere.convergence_warnings
# = FALSE) turns it off, e.g. for many short exploratory runs.
warn_convergence <- function(fit) {
  if (!isTRUE(getOption("quillmere.convergence_warnings", TRUE))) return(invisible(FALSE))
  diag <- fit$diagnostics[fit_params(fit), , drop = FALSE]
  problems <- convergence_problems(diag, fit$acceptance, length(fit$chains))
  # A run of automatic length that spent its budget missed its own targets,
  # which are stricter than the limits above.
  s <- fit$settings
  if (identical(s$stop_reason, "budget") &&
      !length(convergence_problems(diag, NULL, length(fit$chains)))) {
    last <- s$checks[nrow(s$checks), ]
    short <- c(if (!isTRUE(last$max_rhat <= auto_rhat_target)) "R-hat",
               if (!isTRUE(last$min_ess >= auto_ess_target)) "the ESS")
    problems <- c(paste0(paste(short, collapse = " and "), " fell short of the run's ",
                         if (length(short) > 1) "targets" else "target", " (largest R-hat ",
                         format(round(last$max_rhat, 3), nsmall = 3), ", target ",
                         auto_rhat_target, "; smallest bulk or tail ESS ",
                         round(last$min_ess), ", target ", auto_ess_target, ")"),
                  problems)
  }
  if (!length(problems)) return(invisible(FALSE))
  msg <- paste0("the chains may not represent the posterior: ",
                paste(problems, collapse = "; "), ". ", convergence_advice(fit$settings),
                " summary() shows the diagnostics.")
  warning(structure(class = c("quillmere_convergence_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
  invisible(TRUE)
}

# What helps when the chains have not converged, for the sampler used.
convergence_advice <- function(s) {
  if (!identical(s$sampler, "adaptive")) {
    return(paste0("Run longer chains (chain_len), adapt from a window of recent rows ",
                  "(window_len), use the default sampler (sampler = \"adaptive\"), or check ",
                  "the priors and the data;"))
  }
  if (identical(s$stop_reason, "budget")) {
    return(paste0("The iteration budget ran out first: raise max_chain_len (now ",
                  format(s$max_chain_len, scientific = FALSE), "), or check the priors ",
                  "and the data (a parameter the data do not inform mixes slowly);"))
  }
  if (isTRUE(s$auto_length)) return("Check the priors and the data;")
  paste0("Leave chain_len = NULL to run until the chains have converged, or give a longer ",
         "chain_len or a longer warm-up (adapt_end);")
}

fit_params <- function(fit) model_info(fit$model)$params
