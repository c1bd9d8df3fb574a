# calibrate(): the outline of a calibration (take the data, resolve the
# settings, run the chains, build the fit) and the checks of its settings.

#' Calibrate a tendon model to stress-stretch data
#'
#' Runs the adaptive random-walk Metropolis sampler for the GT or ST model
#' against measured first Piola-Kirchhoff (nominal) stresses. The chain moves
#' on the log scale of the parameters, with independent normal priors; the
#' measurement noise is normal with a common variance that has an
#' inverse-gamma prior and is integrated out, so the likelihood is a
#' multivariate Student t density with `2 * ig_shape` degrees of freedom,
#' centred on the model stresses, with scale `ig_scale / ig_shape` times the
#' identity.
#'
#' @section Data:
#' The data are sorted by stretch. The average relative error that ranks the
#' closest fits leaves out the point with the smallest stretch (normally the
#' unloaded reference point, whose stress is 0); any other point with a
#' stress of exactly 0 makes that error infinite, and a warning says so.
#'
#' Data whose stretch turns back in the order given (a load-unload curve)
#' are refused, with a pointer to [prepare_tensile()], which keeps one
#' loading branch; data whose stretch only falls (an unloading curve, or rows
#' in reverse) are sorted with a warning, and data merely out of order are
#' sorted with a message.
#' With fewer points than parameters a warning comes before sampling.
#'
#' Raw load-frame data belong in [prepare_tensile()] first; its result is
#' taken as `x`, and its account kept in the fit. Data that look like strain
#' are refused, data that look unprepared are warned about, and formulas
#' are read as in [stats::lm()]: see the section "Checks of the data" in
#' [prepare_tensile()].
#'
#' @section Samplers:
#' The default, `sampler = "adaptive"`, is random-walk Metropolis on the log
#' scale whose proposal is learnt during a warm-up of `adapt_end` rows and
#' then kept fixed, so that every draw after the warm-up comes from one
#' time-homogeneous Metropolis kernel. The proposal starts from the Laplace
#' approximation at the searched optimum, scaled by \eqn{2.38/\sqrt{d}}.
#' In the first tenth of the warm-up only its scale adapts; the rest is cut
#' into three windows of lengths 1 : 2 : 4, in each of which the running
#' mean and co-moments of the chain's rows (Welford's updates, no stored
#' rows) give the covariance, blended at every batch boundary with the one
#' the previous window ended with. The variances are regularised relative
#' to themselves (times \eqn{1 + 10^{-5}}). The log scale follows
#' Robbins-Monro steps \eqn{(i + 1)^{-0.6}(\alpha_i - \alpha^*)}, with
#' \eqn{\alpha_i} the acceptance probability of proposal `i` and
#' \eqn{\alpha^*} the mean of `target_rates` (default 0.2: lower than the
#' 0.23 to 0.3 that suit a normal posterior, because these posteriors have
#' long, curved tails that larger steps cross better; `bench/sampler.R`
#' measured 3.5 times fewer rows to convergence on the example data for a
#' loss of a few percent on near-normal posteriors). A tenth of the
#' proposals jump eight times as far, which lets the chains cross the long
#' tails that some of these posteriors have.
#'
#' A fifth of the proposals step on the natural scale of the parameters
#' (the offset keeps its own scale): the state's natural values plus a
#' normal step whose covariance is that of the chain's natural values,
#' learnt in the same windows, times \eqn{2.38^2 / d}; steps that leave the positive
#' values are refused, and the acceptance ratio carries the Jacobian of the
#' log transform. A ridge that is straight in natural units (a recruitment
#' onset `lower_excess + c * mode_gap` that the data fix) bends on the log
#' scale into a long, narrow arm as `mode_gap` goes to 0, which log-scale
#' steps shaped by the bulk of the posterior enter about once in several
#' million rows. On a weakly informed 50-point GT fit that arm holds 1 % of
#' the mass and a fifth of the variance of log `mode_gap`; natural steps
#' cross between it and the bulk within a few hundred rows, and the sd's
#' average shortfall over 24 seeds fell from 8 % to within 2 %, with a
#' sixth of the rows or fewer.
#'
#' At the warm-up's end each chain also forms an independent proposal: a
#' multivariate t with 5 degrees of freedom, centred on the mean of the
#' warm-up's last window, with the learnt shape as its scale matrix. It
#' estimates the acceptance rate that proposal would have, from 256 draws
#' of it against rows of that window, and when the rate is at least 0.3,
#' half of the chain's proposals after the warm-up are such draws (with
#' the Metropolis-Hastings correction for the proposal density) and half
#' are random-walk steps. Each part leaves the posterior invariant, and the
#' choice is made once, before any kept row, so the kept draws still come
#' from one fixed kernel. On posteriors close to normal (long or precise
#' curves, with rates of 0.4 to 0.75) this raises the effective draws per
#' row 1.5 to 5 times; on long-tailed ones (rates below 0.25) the chain
#' keeps to the random walk. `print()` says how many chains used them.
#'
#' With `chain_len = NULL` (default) the length is automatic: after the
#' warm-up the chains run 10 000 rows, and are then extended in segments
#' under the fixed kernel until the largest R-hat is at most 1.01 and the
#' smallest bulk and tail effective sample sizes (over all chains) at least
#' 1000, or until `max_chain_len` rows. Each check falls at a row decided by
#' the previous checks alone, so the result depends on [set.seed()] only,
#' not on the machine or `cores`. The fit records in `settings` how long the
#' chains ran, why they stopped (`stop_reason`) and the checks made;
#' `print()` says so, and a run that stopped at the budget gives the
#' convergence warning. The warm-up starts over at most twice, each time for
#' `adapt_end` rows from where the chains stand, with the shape of all
#' chains' rows since the last warm-up (centred on each chain's mean) and
#' only the scale adapting; the rows before become warm-up, and `print()`
#' says after which rows. It does so when a check finds the smallest ESS
#' below 400 (the learnt shape has missed the posterior's), and once more
#' when, after at least 100 000 rows per chain under the fixed kernel, the
#' smallest ESS is still below 500: on long-tailed posteriors the warm-up
#' sees too little of the tails, and so many rows describe them far better.
#' On weakly informed GT fits this cut the rows to convergence up to three
#' times. Stopping as soon as the targets are met would favour runs that
#' have not yet made their rare excursions into a long tail (they report a
#' high ESS), and leave the sd of a weakly informed parameter short: so
#' when the kept draws have long tails (a 1 % or 99 % quantile more than
#' 1.3 times as far from the median, relative to the quartile, as a
#' normal's), the first check that meets the targets does not stop the
#' run. It goes on to three times its rows after the warm-up (at most
#' 200 000 more) and must meet them there again; `print()` says so. On
#' weakly informed ST fits this cut the sd's average shortfall over 40
#' seeds from 8 % to 10 % to 2 % to 4 %. With automatic length the
#' thinning doubles whenever a chain would keep more than 10 000 rows after
#' the warm-up, so that the memory held grows with the kept rows, not with
#' the chain. An explicit `chain_len` runs exactly that long.
#'
#' `sampler = "classic"` is the reference algorithm: at every `batch_len`-th
#' iteration the batch acceptance rate is recorded; while adapting
#' (iterations up to `adapt_end`) the proposal covariance is then replaced
#' by the empirical covariance of the chain so far (or of its last
#' `window_len` rows), plus \eqn{10^{-5}} on the diagonal, times a running
#' scale factor that is multiplied by `scale_step^2` when the rate was below
#' `min(target_rates)` and by `(2 - scale_step)^2` when above
#' `max(target_rates)`. The first proposal covariance is 0.2 times the
#' diagonal matrix of the prior sds. It holds its whole chain while it runs.
#'
#' For both, the adaptation phase is also the burn-in:
#' [summary()][summary.quillmere_fit], [predict()][predict.quillmere_fit] and
#' the plots leave out the first `adapt_end` chain rows by default.
#'
#' @section Load-cell offset:
#' A load cell rarely reads exactly zero at zero load, and the models carry
#' no stress at stretch 1, so an offset of the stresses moves the
#' parameters, above all the matrix modulus and the lower critical
#' stretch. `offset = "estimate"` estimates an additive offset \eqn{c}
#' with the parameters: the data are the model stress plus \eqn{c} plus
#' noise, and \eqn{c} is one more coordinate of the sampler's state, on the
#' natural scale (the data's unit), with a normal prior, by default of mean
#' 0 and an sd from the stresses at the lowest stretches (see
#' [default_priors()]; give another as `priors = list(offset = c(mean = ,
#' sd = ))`). The intervals of every parameter then include the
#' uncertainty of the zero instead of resting on a plug-in tare. The
#' offset is reported as a quantity of the fit (`summary()`, `coef()`,
#' `as_draws()`, the trace and density plots); the fit plot shows the data
#' with its posterior median removed, and `predict()` gives the tissue's
#' stress (`offset = TRUE` adds the offset).
#'
#' By default (`offset = NULL`) the offset is estimated for data prepared
#' with `prepare_tensile(offset = "auto")`, whose tare leaves a remainder of
#' the size of its own uncertainty, and for data whose lowest points lie
#' below zero by more than the noise explains (the warning about an
#' apparent offset); otherwise it is not (`"none"`): the fit of data taken
#' as exact at zero stays as it was. Estimate it whenever the zero of the
#' load cell was not checked, the toe is short or noisy, or the matrix
#' modulus and the lower critical stretch matter; it costs one dimension
#' more (a somewhat lower effective sample size per second, see
#' bench/offset.R). The classic sampler cannot estimate it: its state
#' holds the model parameters only, and `offset = "estimate"` with
#' `sampler = "classic"` is an error.
#'
#' @section Noise prior:
#' The default `ig_shape = 2` with `ig_scale = ig_shape * (0.005 * R)^2`,
#' `R` the range of the stresses, makes `ig_scale / ig_shape` the square of
#' 0.5% of the stress range: the noise prior is worth `2 * ig_shape = 4`
#' pseudo-observations with a noise sd of 0.5% of the range, a plausible
#' level for a tensile test. Given the parameters, the noise variance has the
#' posterior mean (ig_scale + SSE/2) / (ig_shape + n/2 - 1) for n points with
#' sum of squared residuals SSE, so the data outweigh the prior once their
#' residual sd exceeds about `0.005 * R * 2 / sqrt(n)` (0.14% of the range for
#' 50 points). Noisier data are thus left to speak for themselves, while for
#' very clean data the prior keeps the noise level from collapsing to zero
#' and widens the intervals a little. A larger fraction (a few percent) would
#' dominate typical data of a few dozen points and inflate the intervals; a
#' much smaller one makes the likelihood nearly proportional to
#' SSE^(-n/2), the usual non-informative limit.
#'
#' @section Several chains:
#' One integer is drawn from R's generator ([sample.int()]), and from it one
#' L'Ecuyer-CMRG stream per chain ([parallel::nextRNGStream()]); chain `k`
#' always runs on stream `k`, which also moves its starting point (see
#' `init`). The results therefore depend on [set.seed()] only, not on
#' `cores`. Afterwards the random-number kind and state are those after that
#' one draw, also when the run fails or is interrupted. The default sampler
#' runs its chains on up to `cores` threads of the R process, each drawing
#' from its own stream in compiled code exactly as R's generator would;
#' when progress is shown (and with `sampler = "classic"`, with `cores >
#' 1` or progress shown), they run in forked processes
#' ([parallel::mcparallel()]), at most `cores` at a time, and each sends back
#' only the rows the fit keeps. Either way the draws are the same, the
#' calling session waits responsively, and an interrupt (Ctrl-C) stops every
#' chain at once. Where forking is unavailable (Windows) the classic
#' sampler's chains run one after the other.
#'
#' @section Convergence:
#' The fit carries the diagnostics of [summary()][summary.quillmere_fit]
#' (R-hat, bulk and tail effective sample sizes, from the \pkg{posterior}
#' package), and `calibrate()` warns once, naming the parameters, when R-hat
#' exceeds 1.01, an effective sample size is below 100 per chain, or the
#' acceptance rate of a chain after adaptation is below 0.02 (stuck) or above
#' 0.9 (accepting nearly everything). The warning has class
#' `quillmere_convergence_warning`; `options(quillmere.convergence_warnings =
#' FALSE)` turns it off, for instance for many short exploratory runs.
#'
#' @section Limits and memory:
#' At most 65535 data points (the likelihood's limit); every count below
#' \eqn{2^{32}}. The adaptive sampler holds only the rows it stores (about
#' 128 bytes each for GT), so four chains of \eqn{10^7} iterations with the
#' default thinning need a few megabytes. The classic sampler holds the
#' whole chain for a moment, about `3 * 8 * 14 * chain_len` bytes for GT (11
#' in place of 14 for ST: 336 MB per million rows) on each core in use, and
#' its parameter chain (`chain_len` times 9 values for GT, 7 for ST) must
#' have fewer than \eqn{2^{32}} elements. The sum must fit in the
#' tightest of the memory the system has available, the process's
#' address-space limit (`ulimit -v`, which applies to each process) and the
#' memory limit of its control group (containers, batch schedulers). Calls
#' beyond these limits are refused before sampling, with the size needed
#' and the limit that refused them.
#'
#' @param x The data: a numeric vector of stretches (with the stresses in
#'   `y`), a data frame with columns `stretch` and `stress` (other names can be
#'   given in `y`, e.g. `y = c("lambda", "P")`, stretch first), a formula
#'   `stress ~ stretch` whose variables are taken from `data`, or the result
#'   of [prepare_tensile()] (a read of an export, from [read_tensile()], is
#'   prepared by [prepare_tensile()] with its defaults). Arguments the chosen form does not use (`y`
#'   with a formula, `data` without one) are errors.
#' @param y The stresses (first Piola-Kirchhoff), when `x` is a vector; or the
#'   two column names when `x` is a data frame.
#' @param data A data frame for the formula interface.
#' @param na.action What to do with rows that have NA in the stretch or the
#'   stress: a function or its name, as in [stats::lm()]. The default, the
#'   option `na.action` (normally [stats::na.omit()]), leaves them out with a
#'   message that counts them; [stats::na.fail()] stops. The fit records
#'   the rows left out in `data_info$na_action`.
#' @param model `"gt"` (general triangle, five parameters) or `"st"`
#'   (symmetric triangle, four parameters).
#' @param chain_len Number of chain rows per chain, the starting state
#'   included, or `NULL` (default): with the adaptive sampler, run until the
#'   chains have converged (see the section on samplers); with the classic
#'   one, 1e6.
#' @param n_chains Number of independent chains (4 by default, as is usual:
#'   R-hat compares the chains, each started from its own point).
#' @param cores Number of threads or processes to run the chains on; `NULL`
#'   (default) takes one per chain, up to the number of cores of the machine.
#' @param init Starting values on the natural scale: a named vector or list
#'   ([tendon_stress()] lists the names), used for every chain, or an unnamed
#'   list of such vectors, one per chain. `NULL` (default) finds one point
#'   with [find_start()] and starts every chain from its own point near it:
#'   the optimum moved on the log scale by a normal deviate on twice the
#'   scale of the posterior there (the Laplace approximation, each sd at
#'   most the prior sd), drawn from the chain's own random-number stream.
#'   Starting points spread this way let R-hat detect chains that have not
#'   mixed.
#' @param priors Normal priors of the log parameters: a list with named
#'   vectors `mean` and `sd`, as returned by [default_priors()]. Parameters
#'   left out keep their defaults.
#' @param offset `"none"`, `"estimate"` (an additive load-cell offset
#'   estimated with the parameters; adaptive sampler only) or `NULL`
#'   (default: `"estimate"` for data tared by `prepare_tensile(offset =
#'   "auto")` or with an apparent offset, otherwise `"none"`); see the
#'   section on the load-cell offset.
#' @param sampler `"adaptive"` (default) or `"classic"`, the reference
#'   algorithm; see the section on samplers.
#' @param max_chain_len The iteration budget of a run of automatic length:
#'   the longest the chains may grow before the run stops without having
#'   converged. The default, 10 million rows, takes about 4 s on 4 cores
#'   for a 50-point curve; weakly informed parameters (a matrix modulus
#'   beside an estimated offset, recruitment beyond the data) can need most
#'   of it.
#' @param batch_len Batch length: acceptance rates are recorded, and the
#'   proposal adapted, every `batch_len` iterations. At least 3 when
#'   adapting (the empirical covariance needs at least two rows).
#' @param adapt_end Last iteration at which the proposal adapts (the
#'   warm-up); also the default burn-in. Default: 10 000 with automatic
#'   length, otherwise a fifth of `chain_len`, at least `batch_len`.
#' @param scale_step Factor of the classic sampler's scale adaptation, in
#'   (0, 1].
#' @param target_rates Target acceptance rates: the adaptive sampler aims at
#'   their mean (default 0.2); the classic one (default `c(0.25, 0.35)`)
#'   shrinks its scale when a batch's rate is below their minimum and grows
#'   it when above their maximum.
#' @param window_len Classic sampler: adapt with the covariance of the last `window_len` chain
#'   rows (at least 2; default 20000), or `NULL` for the whole chain so far.
#'   A window keeps the cost of a run linear in its length (the whole chain
#'   makes every adaptation longer than the one before) and lets the
#'   proposal forget the chain's first steps from a dispersed start.
#' @param adapt `TRUE` to adapt the proposal up to `adapt_end`.
#' @param ig_shape,ig_scale Shape and scale of the inverse-gamma prior of the
#'   noise variance; see the section on the noise prior. `ig_scale = NULL`
#'   takes the default relative to the stress range.
#' @param thin Keep every `thin`-th chain row (of the adaptation phase, for
#'   the traces, and after it, for the posterior); `NULL` (default) keeps
#'   about 10000 rows per chain after the adaptation phase (with automatic
#'   length: every row at first, doubling the thinning as the chains grow).
#'   The adaptive sampler stores only the kept rows; the classic one thins
#'   as each chain finishes. Acceptance rates are still counted over every
#'   iteration.
#' @param n_fits Number of closest fits (smallest average relative error)
#'   kept per chain.
#' @param verbose Progress: `NULL` (default) shows it when the run is
#'   expected to take more than a few seconds, `TRUE` always, `FALSE` never.
#'   Interactively it is one line that updates (chains done, iterations done
#'   of the total, elapsed and remaining time); otherwise a few plain lines
#'   (messages). A whole number instead prints the sampler's own lines
#'   ("iteration: N") at that interval, from every chain.
#' @return An object of class `quillmere_fit`, a list with
#'   \describe{
#'     \item{`model`}{`"gt"` or `"st"`.}
#'     \item{`data`}{the data, sorted by stretch.}
#'     \item{`chains`}{one list per chain with the stored rows (see
#'       `thin`): `param_chain` (natural-scale parameters, critical
#'       stretches and `fit_error`, the average relative error, per row),
#'       `log_chain` (log-scale parameters), `rows` (the chain row of each
#'       stored row, the starting state being row 1), `sse` (sum of squared
#'       residuals of each stored row), `moves` (the number of moves of the
#'       chain up to each stored row), `init` (its starting values),
#'       `accept_rates` (one per completed batch), `prop_cov` (final proposal
#'       covariance, log scale) and `closest_fits` (data frame: `iteration`,
#'       `fit_error`, parameters). With an estimated offset, `log_chain`,
#'       `param_chain` and `closest_fits` end with a column `offset`
#'       (natural scale, the data's unit), and `sse` and `fit_error` are
#'       those of the model stress plus the offset.}
#'     \item{`closest_fits`}{the closest fits of all chains, best first, with
#'       a `chain` column.}
#'     \item{`init`}{matrix of the starting values, one row per chain.}
#'     \item{`priors`, `settings`}{the priors (with element `offset`,
#'       `c(mean = , sd = )`, when the offset was estimated) and sampler
#'       settings used (`offset`: `"none"` or `"estimate"`);
#'       for the adaptive sampler `settings` also holds `chain_len` (the rows
#'       the chains ran), `adapt_end` (the warm-up, longer when a second
#'       warm-up was needed), `stop_reason` (`"converged"`, `"budget"` or
#'       `"fixed length"`) and `checks` (one row per convergence check: the
#'       rows run, the warm-up, the largest R-hat, the smallest ESS, and
#'       `long_tails`, whether the check met the targets on long-tailed
#'       draws and the run went on to confirm them).}
#'     \item{`data_info`}{a list: `unit` (the stress unit) and `account`
#'       (what was done to the data) from [prepare_tensile()], `NULL` for
#'       other data; `na_action`, the rows left out for NA, or `NULL`.}
#'     \item{`burn_in`}{number of leading chain rows left out by default.}
#'     \item{`acceptance`, `diagnostics`}{acceptance rate of each chain and
#'       the convergence diagnostics, at the default burn-in.}
#'     \item{`adequacy`}{the model-adequacy check of the residuals and the
#'       posterior-to-prior sd of each parameter ([model_adequacy]), which
#'       `calibrate()` warns from.}
#'     \item{`call`}{the call.}
#'   }
#'   Methods: `print()`,
#'   [summary()][summary.quillmere_fit], [coef()][coef.quillmere_fit],
#'   [predict()][predict.quillmere_fit], [plot()][plot.quillmere_fit],
#'   [fitted()][fitted.quillmere_fit], [residuals()][fitted.quillmere_fit],
#'   [nobs()][nobs.quillmere_fit], [logLik()][nobs.quillmere_fit],
#'   [vcov()][nobs.quillmere_fit],
#'   [as.mcmc()][as.mcmc.quillmere_fit],
#'   [as_draws()][as_draws.quillmere_fit]; [compare_fits()] compares fits.
#' @seealso [prepare_tensile()], [default_priors()], [find_start()],
#'   [compare_fits()], [tendon_example].
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, model = "gt", chain_len = 4000)
#' fit
#' summary(fit)
#'
#' # Other ways to give the data
#' fit_st <- calibrate(stress ~ stretch, data = tendon_example, model = "st",
#'                     chain_len = 4000)
#' fit_v <- calibrate(tendon_example$stretch, tendon_example$stress,
#'                    chain_len = 2000, n_chains = 2)
#' @export
calibrate <- function(x, y = NULL, data = NULL, model = c("gt", "st"),
                      na.action = getOption("na.action"),
                      chain_len = NULL, n_chains = 4, cores = NULL, init = NULL,
                      priors = NULL, sampler = c("adaptive", "classic"), max_chain_len = 1e7,
                      batch_len = 50, adapt_end = NULL, scale_step = 0.9,
                      target_rates = NULL, window_len = 20000, adapt = TRUE,
                      ig_shape = 2, ig_scale = NULL, thin = NULL, n_fits = 10,
                      verbose = NULL, offset = NULL) {
  cl <- match.call()
  # Asked to estimate the offset, calibrate() does not warn about one.
  d <- stress_data(x, y, data, na.action, warn = TRUE,
                   offset_warning = !identical(offset, "estimate"))
  info <- model_info(model)
  run <- resolve_settings(d, chain_len = chain_len, n_chains = n_chains, cores = cores,
                          sampler = sampler, max_chain_len = max_chain_len,
                          batch_len = batch_len, adapt_end = adapt_end,
                          scale_step = scale_step, target_rates = target_rates,
                          window_len = window_len, adapt = adapt, ig_shape = ig_shape,
                          ig_scale = ig_scale, thin = thin, n_fits = n_fits,
                          verbose = verbose)
  s <- run$settings
  check_settings_storage(s, info, cores = run$cores)
  pr <- resolve_priors(priors, d, info$model)
  warn_few_points(d, info)
  s$offset <- resolve_offset(offset, d, s$sampler)
  if (s$offset == "estimate") {
    pr$offset <- if (is.list(priors) && !is.null(priors$offset)) {
      check_offset_prior(priors$offset)
    } else offset_prior_default(d)
  }
  starts <- resolve_init(init, s$n_chains, info$model, d, pr, s$ig_shape, s$ig_scale)
  warn_zero_stress(d)
  known <- NULL
  if (s$sampler == "classic") {
    chains <- sample_chains(info, d, starts, pr, s, run$cores, run$verbose)
  } else {
    starts$shape <- proposal_shape(starts, d, info$model, pr, s$ig_shape, s$ig_scale)
    out <- sample_adaptive(info, d, starts, pr, s, run$cores, run$verbose)
    chains <- out$chains
    known <- out$diagnostics
    s <- finish_settings(s, out)
  }
  fit <- new_quillmere_fit(info$model, d, chains, pr, s, cl, known, threads = run$cores)
  warn_convergence(fit)
  warn_adequacy(fit)
  fit
}

# Whether calibrate() estimates the offset: as asked, or by default for data
# prepared with prepare_tensile(offset = "auto") (a tare that leaves an
# uncertain remainder) and for data whose start lies below zero by more
# than the noise explains (the warning about an apparent offset), with the
# adaptive sampler only.
resolve_offset <- function(offset, data, sampler) {
  if (is.null(offset)) {
    if (sampler == "classic") return("none")
    low <- start_offset(data)
    apparent <- !is.null(low) && low$z < -offset_z_limit
    return(if (isTRUE(attr(data, "data_info")$offset_auto) || apparent) "estimate" else "none")
  }
  offset <- check_choice(offset, "offset", c("none", "estimate"))
  if (offset == "estimate" && sampler == "classic") {
    input_error("offset = \"estimate\" needs sampler = \"adaptive\": the classic sampler is ",
                "the reference algorithm, whose state holds the model parameters only, so it ",
                "cannot estimate an offset with them. Use the default sampler, or tare the ",
                "data (prepare_tensile(offset = )) and set offset = \"none\".")
  }
  offset
}

# The settings of an adaptive run once it has ended: its length, final
# thinning, why it stopped and the checks it made.
finish_settings <- function(s, out) {
  s$chain_len <- out$rows
  s$adapt_end <- out$warmup
  s$thin <- out$thin
  s$stop_reason <- out$reason
  s$checks <- out$checks
  s$independent_chains <- out$independent
  s
}

# The rows one chain stores, for the memory guard: with automatic length at
# most twice auto_kept_rows after the warm-up, plus the warm-up's rows: every
# row of up to two warm-ups with their first segments, and when the warm-up
# starts over after long rows, those rows (kept as after a warm-up) with a
# third.
settings_stored_rows <- function(s) {
  if (isTRUE(s$auto_length)) {
    warm <- 3 * s$adapt_end + 2 * auto_first_segment + 2 * auto_kept_rows
    return(min(s$chain_len, warm + 2 * auto_kept_rows))
  }
  length(stored_rows(s$chain_len, warmup_rows(s), s$thin))
}

# calibrate()'s memory guard for settings `s`: the classic sampler holds its
# whole chain while it runs, the adaptive one only the rows it stores.
check_settings_storage <- function(s, info, cores, available = memory_limits()) {
  kept <- settings_stored_rows(s)
  native <- if (s$sampler == "classic") s$chain_len else kept
  check_chain_storage(s$chain_len, length(info$params), length(info$crit) + 1, s$n_chains,
                      s$n_fits, cores = cores, stored_rows = kept, native_rows = native,
                      available = available)
}

# The sampler settings of calibrate(), checked and completed with their
# defaults. Returns list(settings, cores, verbose); `settings` is what the
# fit stores (window_len NULL when the whole chain is used).
resolve_settings <- function(data, chain_len, n_chains, cores, batch_len, adapt_end,
                             scale_step, target_rates, window_len, adapt, ig_shape, ig_scale,
                             thin, n_fits, verbose, sampler = "classic", max_chain_len = 1e7) {
  sampler <- check_choice(sampler, "sampler", c("adaptive", "classic"))
  classic <- sampler == "classic"
  auto_length <- !classic && is.null(chain_len)
  if (!classic) {
    max_chain_len <- check_count(max_chain_len, "max_chain_len", lower = 3)
  }
  if (is.null(chain_len)) {
    chain_len <- if (classic) default_classic_chain_len else max_chain_len
  }
  chain_len <- check_count(chain_len, "chain_len", lower = 2)
  n_chains <- check_count(n_chains, "n_chains", lower = 1, upper = 100000)
  cores <- if (is.null(cores)) default_cores(n_chains) else
    check_count(cores, "cores", lower = 1, upper = 1024)
  adapt <- check_flag(adapt, "adapt")
  batch_len <- check_count(batch_len, "batch_len", lower = 1)
  if (classic && adapt && batch_len < 3) {
    input_error("batch_len must be at least 3 when adapt = TRUE (every adaptation takes the ",
                "covariance of the chain rows since the start, at least two of them), not ",
                batch_len, ".")
  }
  if (is.null(adapt_end)) {
    adapt_end <- if (auto_length) min(default_warmup, floor(chain_len / 2)) else
      max(batch_len, floor(chain_len * default_adapt_fraction))
  }
  adapt_end <- check_count(adapt_end, "adapt_end")
  scale_step <- check_number(scale_step, "scale_step", lower = 0, upper = 1, lower_open = TRUE)
  if (is.null(target_rates)) target_rates <- if (classic) c(0.25, 0.35) else 0.2
  target_rates <- check_numeric_vector(target_rates, "target_rates", min_length = 1)
  if (any(target_rates <= 0 | target_rates >= 1)) {
    input_error("target_rates must lie between 0 and 1 (exclusive), not ",
                show_value(target_rates), ".")
  }
  if (!is.null(window_len)) {
    window_len <- check_count(window_len, "window_len", lower = 0)
    if (window_len < 2) {
      input_error("window_len must be at least 2 (the covariance of a window needs two rows), ",
                  "not ", window_len, "; use window_len = NULL to adapt without a window.")
    }
  }
  ig_shape <- check_number(ig_shape, "ig_shape", lower = 0, lower_open = TRUE)
  ig_scale <- if (is.null(ig_scale)) default_ig_scale(data, ig_shape) else
    check_number(ig_scale, "ig_scale", lower = 0, lower_open = TRUE)
  warmup <- if (adapt) adapt_end else 0
  thin <- if (!is.null(thin)) {
    check_count(thin, "thin", lower = 1, upper = max(1, chain_len - warmup))
  } else if (auto_length) {
    1
  } else max(1, round((chain_len - warmup) / default_kept_rows))
  n_fits <- check_count(n_fits, "n_fits", lower = 1)
  verbose <- check_verbose(verbose)
  if (adapt) check_adaptation_fits(chain_len, batch_len, adapt_end)
  settings <- list(chain_len = chain_len, n_chains = n_chains, batch_len = batch_len,
                   adapt = adapt, adapt_end = adapt_end, scale_step = scale_step,
                   target_rates = target_rates, window_len = window_len,
                   ig_shape = ig_shape, ig_scale = ig_scale, thin = thin,
                   n_fits = min(n_fits, chain_len))
  settings$sampler <- sampler
  if (!classic) {
    settings$auto_length <- auto_length
    settings$max_chain_len <- if (auto_length) max_chain_len else chain_len
    if (!adapt) settings$adapt_end <- 0
  }
  list(settings = settings, cores = cores, verbose = verbose)
}

# By default the chains run on as many cores as there are chains, up to the
# cores the machine has.
default_cores <- function(n_chains) {
  have <- parallel::detectCores()
  if (is.na(have)) have <- 1
  min(n_chains, have)
}

# The classic sampler's chain length when none is given.
default_classic_chain_len <- 1e6
# The adaptive sampler's warm-up when the length is automatic (at most half
# the iteration budget).
default_warmup <- 10000

# The default adaptation phase (and burn-in): this fraction of the chain.
default_adapt_fraction <- 1 / 5
# With the default thinning, about this many rows per chain are kept after
# the adaptation phase.
default_kept_rows <- 10000

# An adapting run must adapt at least once and keep draws after adapting.
check_adaptation_fits <- function(chain_len, batch_len, adapt_end) {
  if (chain_len <= batch_len) {
    input_error("chain_len (", chain_len, ") must be greater than batch_len (", batch_len,
                ") for the proposal to adapt at least once; lengthen the chain, shorten ",
                "the batches or set adapt = FALSE.")
  }
  if (adapt_end < batch_len) {
    input_error("adapt_end (", adapt_end, ") is shorter than one batch (batch_len = ",
                batch_len, "), so the proposal would never adapt; raise adapt_end or set ",
                "adapt = FALSE.")
  }
  if (adapt_end > chain_len - 2) {
    input_error("adapt_end (", format(adapt_end, scientific = FALSE),
                ") must be at most chain_len - 2 (", format(chain_len - 2, scientific = FALSE),
                ") so that draws remain after the adaptation phase; lengthen the chain or ",
                "lower adapt_end.")
  }
}

# verbose: NULL (progress when the run is long), TRUE, FALSE, or a whole
# number (the interval of the sampler's raw progress lines).
check_verbose <- function(verbose) {
  if (is.null(verbose) || (is.logical(verbose) && length(verbose) == 1 && !is.na(verbose))) {
    return(verbose)
  }
  if (is.numeric(verbose) && length(verbose) == 1) {
    return(check_count(verbose, "verbose", lower = 1))
  }
  input_error("verbose must be NULL, TRUE, FALSE or a whole number (the interval of the ",
              "sampler's progress lines), not ", show_value(verbose), ".")
}
