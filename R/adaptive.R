# The default sampler: the native adaptive-covariance Metropolis segments
# (src/adaptive_sampler.cpp), run for every chain on its own random-number
# stream, and extended after the warm-up until the chains have converged or
# the iteration budget is spent.

# Convergence targets of a run of automatic length: the largest R-hat and
# the smallest bulk and tail effective sample sizes over all chains.
auto_rhat_target <- 1.01
# The ESS target is well above the 100 per chain that the convergence
# warning asks for: at 400, chains that had not yet explored the long tail of
# a weakly informed parameter often stopped with its sd 20 % to 30 % short
# of Stan's (bench/compare_samplers.R); population analyses also need the
# stored draws of many specimens to carry enough independent weight.
auto_ess_target <- 1000

# With automatic length, the first check falls this many rows after the
# warm-up; each later one where the effective sample sizes so far say the
# targets will be met (with a margin), at least `auto_min_growth` and at
# most `auto_max_growth` times the rows after the warm-up so far.
auto_first_segment <- 10000
auto_min_growth <- 1.25
auto_max_growth <- 4
auto_margin <- 1.2

# A tenth of the proposals of the adaptive sampler jump eight times as far
# as the learnt step: on the long tails of some of these posteriors (a
# matrix modulus the data hardly inform) this more than doubles the
# effective draws per iteration, at a cost of about a tenth on posteriors
# close to normal (bench/sampler.R).
jump_prob <- 0.1
jump_factor <- 8

# A fifth of the proposals step on the natural scale of the parameters
# (the offset stays as it is), with the shape the warm-up learns there, the
# acceptance ratio carrying the Jacobian. A ridge that is straight in natural units,
# such as a recruitment onset lower_excess + c * mode_gap that the data fix,
# bends into a long, narrow arm on the log scale as mode_gap goes to 0: log
# steps shaped by the bulk of the posterior enter that arm about once in
# 7e6 rows on a weakly informed 50-point GT fit, where it holds 1 % of the
# mass and a fifth of log mode_gap's variance, and runs came out 6 % to 9 %
# short in its sd. Natural steps cross from the arm to the bulk within a few
# hundred rows instead of some 30 000. Over 12 seeds of 13 cases, a fifth
# rather than a tenth raised the effective draws per row of the weakly
# informed GT fits 1.2 to 1.8 times, and changed those of posteriors close
# to normal by -8 % to +24 %; three tenths gained more on some of them but
# lost on the fit whose recruitment lies beyond the data, and on a long
# load-frame curve.
natural_prob <- 0.2

# After the warm-up, half the proposals of a chain may be independent of its
# current state: multivariate t draws (indep_df degrees of freedom) centred
# on the mean of the warm-up's last window, with the learnt shape. A chain
# uses them only when the acceptance rate they would have, estimated at the
# warm-up's end from indep_probes fresh draws against rows of that window,
# reaches indep_gate. On posteriors close to normal (long or precise curves)
# the rate is 0.4 to 0.75 and such proposals raise the effective draws per
# row 1.5 to 5 times; on the long-tailed ones (weakly informed GT fits) it is
# below 0.25 and the chains keep to the random walk, as the independent
# proposals there buy effective draws that repeated runs do not confirm
# (the spread of the posterior means over 20 to 40 seeds per case). Half,
# not more: at 0.7 that spread already fell short of the reported ESS on a
# 2000-point GT curve, as the random walk alone must cross the tails that
# the t does not cover.
indep_prob <- 0.5
indep_df <- 5
indep_gate <- 0.3
indep_probes <- 256

# Rows per chain kept at most (twice this) when the length is automatic:
# the thinning doubles whenever a chain would keep more.
auto_kept_rows <- 5000

# A check first looks at this many evenly spaced kept rows per chain at
# most, and only when they meet the targets at all of them.
auto_check_rows <- 2000

# A fixed kernel that mixes this badly at the first check (smallest ESS
# below auto_rewarm_ess) has not learnt the posterior's shape from its own
# chain: the rows so far become warm-up, the proposal takes the shape of
# the rows after the first warm-up of all chains together, and the chains
# adapt its scale again from where they stand, for as long as the first
# warm-up, once.
# At 100, a 62 500-point GT curve kept its first kernel in 6 of 7 seeds
# (smallest ESS 130 to 220 at the first check) and ran on at 0.002 to 0.008
# effective draws per row; starting over gave 0.21 to 0.23 in all 7, and
# no posterior of the sampler bench lost by it.
auto_rewarm_ess <- 400

# On a long-tailed posterior the warm-up sees too little of the tails, and
# its shape stays narrower than the posterior's. When, after at least
# auto_reshape_rows rows per chain under the fixed kernel, the smallest ESS
# is still below auto_reshape_ess, those rows describe the tails far better:
# the warm-up starts again once more, as above, with the shape of all of
# them. On weakly informed GT fits this cut the rows to convergence up to
# three times and brought the spread of the posterior means over 40 seeds
# closer to the reported ESS; starting over after fewer rows (2e4, 3e4) gave
# a poorer shape and helped less. Posteriors close to normal converge long
# before the rule can apply. On a strongly curved posterior the shape of
# all the rows can suit local steps less than the learnt one did: of 23
# measured ligament curves, one took 1.4 times as many rows over 6 seeds,
# while over the four most affected the rows fell by a quarter and the
# budget stops from 5 to 2.
auto_reshape_rows <- 1e5
auto_reshape_ess <- 500

# Stopping when the targets are first met favours runs that have not yet
# made their rare long excursions into a long tail: such runs report a high
# ESS and stop, the others go on. On weakly informed ST fits the sd of the
# weakest log parameter then fell 8 % to 10 % short on average over 40 seeds
# (runs of the same rows at a fixed length were not short). So when the
# kept draws have long tails, a check that meets the targets does not stop
# the run: it goes on to auto_tail_growth times its rows after the warm-up
# (at most auto_tail_max_rows more) and must meet them there again, which
# brought the shortfall to 2 % to 4 %. A tail is long when the 1 % (or
# 99 %) quantile lies more than auto_tail_index times as far from the
# median, relative to the quartile, as a normal's does (tail_stretch());
# posteriors close to normal stay below 1.25 and are not extended. Since
# the natural-scale steps the shortfall is within 2 % with or without the
# extension (24 seeds on six weakly informed cases); the extension still
# spreads the fixed costs of a fit over 1.5 to 2 times the effective draws.
auto_tail_index <- 1.3
auto_tail_growth <- 3
auto_tail_max_rows <- 2e5

# The proposal of a new chain starts with the Laplace shape times this
# factor squared (the classic 2.38 / sqrt(d) scaling of a Gaussian target).
initial_log_scale <- function(n_params) log(2.38 / sqrt(n_params))

# Runs the adaptive sampler for every chain. Returns the condensed chains
# (as sample_chains() does) and the run's account: total rows, why it
# stopped, and the checks made.
sample_adaptive <- function(info, data, init, priors, settings, cores, verbose) {
  s <- settings
  n_chains <- s$n_chains
  a <- length(info$params)
  # An estimated offset is one more coordinate of the state, the last.
  offset_prior <- if (!is.null(priors$offset)) unname(priors$offset[c("mean", "sd")])
  n_state <- a + !is.null(offset_prior)
  info$offset <- !is.null(offset_prior)
  warmup <- s$adapt_end
  auto <- isTRUE(s$auto_length)
  thin <- s$thin
  shape <- init$shape
  routine <- info$routines$adaptive
  fixed <- list(stretch = data$stretch, data_stress = data$stress,
                prior_means = unname(priors$mean), prior_sds = unname(priors$sd),
                ig_shape = s$ig_shape, ig_scale = s$ig_scale, batch_len = s$batch_len,
                target_rate = mean(s$target_rates), n_fits = s$n_fits)
  first_len <- if (auto) min(s$max_chain_len, warmup + auto_first_segment) else s$chain_len

  rng <- chain_streams(n_chains)
  on.exit(rng$restore(), add = TRUE)
  streams <- rng$streams
  states <- vector("list", n_chains)
  chains <- vector("list", n_chains)

  # A new chain's state, drawn on its stream (start_values, named, is for
  # the fit; the native sampler reads the others).
  new_state <- function(k) {
    start <- init$init[k, ]
    if (!is.null(init$spread)) {
      start <- disperse_start(start, init$spread, data, info$model, priors, s$ig_shape,
                              s$ig_scale)
    }
    list(params = to_state(unname(start), a), start = unname(start), prop_cov = shape,
         log_scale = initial_log_scale(n_state), rows_done = 0, jump_prob = jump_prob,
         jump_factor = jump_factor, natural_prob = natural_prob,
         indep_prob = indep_prob, indep_df = indep_df, indep_gate = indep_gate,
         indep_probes = indep_probes,
         offset_prior = offset_prior, start_values = start)
  }
  segment <- function(n_rows, label) {
    show <- wants_progress(verbose, n_rows, n_chains, cores, nrow(data))
    print_every <- if (is.numeric(verbose)) verbose else
      if (show) max(1, floor(n_rows / 100)) else 2^31
    args <- c(fixed, list(warmup = warmup, n_rows = n_rows, thin = thin,
                          print_every = print_every))
    if (show || is.numeric(verbose)) {
      # Progress comes from the chains' own output, so they run as processes.
      run_one <- function(k) {
        st <- if (is.null(states[[k]])) new_state(k) else states[[k]]
        res <- native_adaptive(routine, c(args, list(state = st)))
        res$start <- st$start_values
        res
      }
      out <- run_on_streams(streams, cores, run_one, progress = if (show) n_rows,
                            label = label)
      streams <<- lapply(out, attr, "rng_state")
    } else {
      # Otherwise on threads, each chain on its own stream as in a process
      # of its own, and so with the same draws.
      sts <- lapply(seq_len(n_chains), function(k) {
        if (!is.null(states[[k]])) return(states[[k]])
        assign(".Random.seed", streams[[k]], envir = globalenv())
        st <- new_state(k)
        streams[[k]] <<- get(".Random.seed", envir = globalenv())
        st
      })
      run <- native_adaptive_chains(info$routines$adaptive_chains, args, sts, streams, cores)
      streams <<- run$seeds
      out <- lapply(seq_len(n_chains), function(k) {
        res <- run$results[[k]]
        res$start <- sts[[k]]$start_values
        res
      })
    }
    for (k in seq_len(n_chains)) {
      res <- out[[k]]
      states[[k]] <<- c(res$state, list(start_values = res$start,
                                        proposal_cov = res$proposal_cov))
      chains[[k]] <<- append_segment(chains[[k]], res, info)
    }
  }

  segment(first_len, "warm-up and first rows")
  rows_done <- first_len
  checks <- NULL
  known <- NULL
  reason <- "fixed length"
  # The warm-up starts again at most twice: once early (rewarm), once after
  # long rows (reshape), never a rewarm after a reshape.
  rewarmed <- FALSE
  reshaped <- FALSE
  tails_confirmed <- FALSE
  restart_warmup <- function(shape, label) {
    natural <- if (!is.null(shape)) pooled_shape(chains, warmup, natural = a)
    for (k in seq_len(n_chains)) {
      states[[k]]$warmup_start <<- rows_done
      states[[k]][c("indep_mean", "indep_shape", "indep_rate")] <<- NULL
      if (!is.null(shape)) {
        states[[k]]$prop_cov <<- shape
        states[[k]]$learn_shape <<- FALSE
        if (!is.null(natural)) states[[k]]$natural_cov <<- natural
      }
    }
    warmup <<- rows_done + s$adapt_end
    target <- warmup + auto_first_segment
    segment(target - rows_done, label)
    rows_done <<- target
  }
  # Runs the chains on to `rows` (rounded up to whole batches, within the
  # budget), doubling the thinning while they would keep too many rows.
  extend_to <- function(rows) {
    target <- min(s$max_chain_len, warmup + ceiling((rows - warmup) / s$batch_len) * s$batch_len)
    if ((target - warmup) / thin > 2 * auto_kept_rows) {
      before <- thin
      while ((target - warmup) / thin > 2 * auto_kept_rows) thin <<- thin * 2
      chains <<- lapply(chains, rethin_chain, warmup = warmup, thin = thin,
                        factor = thin / before)
    }
    segment(target - rows_done, "extension")
    rows_done <<- target
  }
  if (auto) {
    repeat {
      d <- segment_diagnostics(chains, info, warmup, auto_check_rows, cores)
      if (d$converged && is.null(d$table)) {
        d <- segment_diagnostics(chains, info, warmup, threads = cores)
      }
      # Met, but with long tails: once, the run goes on to confirm.
      long_tails <- d$converged && !tails_confirmed && rows_done < s$max_chain_len &&
        max_tail_stretch(chains, warmup) > auto_tail_index
      checks <- rbind(checks, data.frame(rows = rows_done, warmup = warmup,
                                         max_rhat = d$max_rhat, min_ess = d$min_ess,
                                         long_tails = long_tails))
      if (long_tails) {
        tails_confirmed <- TRUE
        post <- rows_done - warmup
        extend_to(warmup + post + min(post * (auto_tail_growth - 1), auto_tail_max_rows))
        next
      }
      if (d$converged) {
        reason <- "converged"
        known <- d$table
        break
      }
      if (rows_done >= s$max_chain_len) {
        reason <- "budget"
        break
      }
      post <- rows_done - warmup
      room <- rows_done + s$adapt_end + auto_first_segment <= s$max_chain_len
      if (room && !rewarmed && !reshaped && thin == 1 && d$min_ess < auto_rewarm_ess) {
        rewarmed <- TRUE
        restart_warmup(pooled_shape(chains, warmup), "second warm-up")
        next
      }
      if (room && !reshaped && post >= auto_reshape_rows && d$min_ess < auto_reshape_ess) {
        shape <- pooled_shape(chains, warmup)
        if (!is.null(shape)) {
          reshaped <- TRUE
          restart_warmup(shape, if (rewarmed) "third warm-up" else "second warm-up")
          next
        }
      }
      need <- if (is.finite(d$min_ess) && d$min_ess > 0) {
        post * auto_margin * auto_ess_target / d$min_ess
      } else post * auto_max_growth
      need <- min(max(need, post * auto_min_growth), post * auto_max_growth)
      extend_to(warmup + need)
    }
  }
  chains <- lapply(seq_len(n_chains), function(k) {
    finish_adaptive_chain(chains[[k]], states[[k]], info)
  })
  independent <- sum(vapply(chains, function(ch) ch$independent[["used"]] == 1, TRUE))
  list(chains = chains, rows = rows_done, warmup = warmup, thin = thin, reason = reason,
       checks = checks, diagnostics = known, independent = independent)
}

# A chain's stored log-scale rows after the warm-up (a chain kept in parts).
post_warmup_log_rows <- function(chain, warmup) {
  chain_rows(chain, which(chain$rows > warmup), seq_along(chain$log_names), "log_chain")
}

# The covariance of the log-scale rows after the warm-up of all chains
# together, each chain centred on its own mean (so that chains in different
# places do not inflate it), regularised as the native warm-up does; NULL
# when it is not positive definite. With `natural` = a, that of the rows on
# the natural scale (the first a columns exponentiated).
pooled_shape <- function(chains, warmup, natural = 0) {
  parts <- lapply(chains, function(ch) {
    x <- post_warmup_log_rows(ch, warmup)
    if (natural > 0) x[, seq_len(natural)] <- exp(x[, seq_len(natural)])
    sweep(x, 2, colMeans(x))
  })
  x <- do.call(rbind, parts)
  shape <- crossprod(x) / (nrow(x) - length(chains))
  diag(shape) <- pmax(diag(shape), 1e-14) * (1 + 1e-5)
  dimnames(shape) <- NULL
  ok <- all(is.finite(shape)) && !inherits(try(chol(shape), silent = TRUE), "try-error")
  if (ok) shape else NULL
}

# How long the longest tail of the log-scale rows after the warm-up is
# (all chains together; tail_stretch() of each column).
max_tail_stretch <- function(chains, warmup) {
  x <- do.call(rbind, lapply(chains, post_warmup_log_rows, warmup = warmup))
  stretch <- apply(x, 2, tail_stretch)
  if (all(is.na(stretch))) 0 else max(stretch, na.rm = TRUE)
}

# The distance of the 1 % and of the 99 % quantile from the median, each
# over the distance of the quartile on its side, the larger of the two,
# relative to a normal's (qnorm(0.99) / qnorm(0.75)): 1 for a normal, and
# log(50) / log(2) / 3.4525 = 1.635 for a Laplace distribution. NA for
# draws without spread.
tail_stretch <- function(x) {
  q <- stats::quantile(x, c(0.01, 0.25, 0.5, 0.75, 0.99), names = FALSE)
  lower <- (q[3] - q[1]) / (q[3] - q[2])
  upper <- (q[5] - q[3]) / (q[4] - q[3])
  ratio <- max(lower, upper) / (stats::qnorm(0.99) / stats::qnorm(0.75))
  if (is.finite(ratio)) ratio else NA_real_
}

# Columns of the log chain: the log parameters, then the offset (natural
# scale) when it is estimated.
state_columns <- function(info) {
  c(paste0("log_", info$params), if (isTRUE(info$offset)) "offset")
}

# Adds one native segment's stored rows to a chain. During the run a chain
# keeps its segments apart (`parts`, unnamed as the sampler returns them),
# with the numbers of all its stored rows in `rows`: binding them at every
# segment would copy the whole chain each time. bind_chain() joins and
# names them when the run ends.
append_segment <- function(chain, res, info) {
  if (is.null(chain)) {
    chain <- list(parts = list(), rows = numeric(0), total_moves = 0,
                  log_names = state_columns(info),
                  param_names = chain_columns(info, isTRUE(info$offset)))
  }
  moves_before <- chain$total_moves
  part <- list(log_chain = res$log_chain, param_chain = res$param_chain, rows = res$rows,
               sse = res$sse, moves = moves_before + res$moves, accept_rates = res$accept_rates)
  chain$parts[[length(chain$parts) + 1]] <- part
  chain$rows <- c(chain$rows, part$rows)
  chain$total_moves <- moves_before + res$n_moves
  chain
}

# A chain kept in parts as one.
bind_chain <- function(chain) {
  field <- function(name, join) do.call(join, lapply(chain$parts, `[[`, name))
  log_chain <- field("log_chain", rbind)
  colnames(log_chain) <- chain$log_names
  param_chain <- field("param_chain", rbind)
  colnames(param_chain) <- chain$param_names
  list(log_chain = log_chain, param_chain = param_chain, rows = chain$rows,
       sse = field("sse", c), moves = field("moves", c),
       accept_rates = field("accept_rates", c), total_moves = chain$total_moves)
}

# Columns `cols` (names, or positions) of the stored rows at positions `idx`
# of a chain kept in parts, from its natural-scale rows or (`field =
# "log_chain"`) its log-scale ones.
chain_rows <- function(chain, idx, cols, field = "param_chain") {
  sizes <- vapply(chain$parts, function(p) length(p$rows), 0)
  starts <- cumsum(c(0, sizes))
  part <- findInterval(idx - 1, starts)
  col_names <- if (field == "log_chain") chain$log_names else chain$param_names
  at_cols <- if (is.character(cols)) match(cols, col_names) else cols
  out <- matrix(0, length(idx), length(cols))
  for (j in unique(part)) {
    at <- which(part == j)
    out[at, ] <- chain$parts[[j]][[field]][idx[at] - starts[j], at_cols, drop = FALSE]
  }
  out
}

# Keeps the stored rows of a chain kept in parts that a thinning of `thin`
# (`factor` times the one they were stored at) stores: after the warm-up,
# every thin-th row counted from its end; of the warm-up, every factor-th of
# its stored rows. For a warm-up stored from row 1 on, that is every
# thin-th row from row 1, as the native sampler stores them; when the
# warm-up started over after long rows, the rows of the earlier kernel,
# stored at their own offset, are thinned alike and leave no gap.
rethin_chain <- function(chain, warmup, thin, factor) {
  warm <- chain$rows <= warmup
  keep <- (chain$rows - warmup) %% thin == 0
  keep[warm] <- (seq_len(sum(warm)) - 1) %% factor == 0
  if (all(keep)) return(chain)
  sizes <- vapply(chain$parts, function(p) length(p$rows), 0)
  part_of <- rep(seq_along(chain$parts), sizes)
  chain$parts <- lapply(seq_along(chain$parts), function(j) {
    p <- chain$parts[[j]]
    k <- keep[part_of == j]
    if (all(k)) return(p)
    p$log_chain <- p$log_chain[k, , drop = FALSE]
    p$param_chain <- p$param_chain[k, , drop = FALSE]
    p$rows <- p$rows[k]
    p$sse <- p$sse[k]
    p$moves <- p$moves[k]
    p
  })
  chain$rows <- chain$rows[keep]
  chain
}

# R-hat and effective sample sizes of the parameters over the rows after
# the warm-up (at most `max_rows` of them per chain, evenly spaced), against
# the targets, computed on up to `threads` threads. Over all rows, `table`
# holds every diagnostic of each parameter and of the critical stretches,
# which the fit then need not compute again.
segment_diagnostics <- function(chains, info, warmup, max_rows = Inf, threads = 1) {
  rows <- which(chains[[1]]$rows > warmup)
  all_rows <- length(rows) <= max_rows
  if (!all_rows) rows <- rows[unique(round(seq(1, length(rows), length.out = max_rows)))]
  cols <- c(info$params, if (isTRUE(info$offset)) "offset")
  quantities <- if (all_rows) c(cols, info$crit) else cols
  # Only a table for the fit needs the MCSEs.
  full <- draw_diagnostics(chains_array(chains, rows, quantities, chain_rows), threads,
                           mcse = all_rows)
  tab <- full[cols, , drop = FALSE]
  max_rhat <- if (anyNA(tab[, "rhat"])) Inf else max(tab[, "rhat"])
  min_ess <- if (anyNA(tab[, c("ess_bulk", "ess_tail")])) 0 else min(tab[, c("ess_bulk", "ess_tail")])
  list(max_rhat = max_rhat, min_ess = min_ess,
       converged = max_rhat <= auto_rhat_target && min_ess >= auto_ess_target,
       table = if (all_rows) full)
}

# A chain in the form of the classic sampler's condensed chains.
finish_adaptive_chain <- function(chain, state, info) {
  chain <- bind_chain(chain)
  log_names <- state_columns(info)
  prop_cov <- state$proposal_cov
  dimnames(prop_cov) <- list(log_names, log_names)
  cf <- state$closest_fits
  empty <- apply(cf == empty_fit_slot, 1, all)
  cf <- as.data.frame(cf[!empty, , drop = FALSE])
  names(cf) <- c("iteration", "fit_error", info$params, if (isTRUE(info$offset)) "offset")
  list(param_chain = chain$param_chain, log_chain = chain$log_chain,
       accept_rates = chain$accept_rates, prop_cov = prop_cov, closest_fits = cf,
       moves = chain$moves, rows = chain$rows, sse = chain$sse, init = state$start_values,
       independent = c(rate = if (is.null(state$indep_rate)) NA_real_ else state$indep_rate,
                       used = !is.null(state$indep_mean)))
}

# The starting shape of the proposal: the Laplace approximation at the
# searched optimum (the spread of the dispersed starts, without their
# overdispersion), or at the given starting values; where it cannot be
# formed, a hundredth of the prior variances.
proposal_shape <- function(init, data, model, priors, ig_shape, ig_scale) {
  spread <- init$spread
  if (is.null(spread)) {
    spread <- start_spread(to_state(init$init[1, ], length(priors$mean)), data, model, priors,
                           ig_shape, ig_scale)
  }
  shape <- (spread %*% t(spread)) / start_overdispersion^2
  dimnames(shape) <- NULL
  shape
}
