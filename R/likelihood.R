# The posterior the sampler targets, in R: the integrated Student t log
# likelihood and the log posterior of a log-scale state (used by the start
# search, the model comparison and the predictive intervals).

# Log of the integrated Student t likelihood of fits with sums of squared
# residuals `sse` to n data points: n-variate t with 2 * ig_shape degrees of
# freedom and scale (ig_scale / ig_shape) times the identity.
t_log_lik <- function(sse, n, ig_shape, ig_scale) {
  k <- t_log_lik_terms(n, ig_shape, ig_scale)
  k$const - k$h * log1p(sse / k$nu_c)
}

# What t_log_lik() needs besides `sse`: its constant, the exponent h and the
# scale nu * c of the sums of squares, in the order of operations it uses.
t_log_lik_terms <- function(n, ig_shape, ig_scale) {
  nu <- 2 * ig_shape
  c <- ig_scale / ig_shape
  h <- (n + nu) / 2
  list(const = lgamma(h) - lgamma(nu / 2) - (n / 2) * log(nu) - (n / 2) * log(pi) -
         (n / 2) * log(c),
       h = h, nu_c = nu * c)
}

# Log posterior (up to a constant) at log-scale parameters `lp`; with an
# offset prior (`priors$offset`), `lp` ends with the offset (natural scale),
# which is added to the model's stresses.
log_posterior <- function(lp, model, data, priors, ig_shape, ig_scale) {
  log_posterior_fn(model, data, priors, ig_shape, ig_scale)(lp)
}

# log_posterior() as a function of `lp` alone, for the many evaluations of a
# search: what does not depend on `lp` is found once, and each value comes
# from one compiled call that forms it as the R expression
# (const - h * log1p(sum((stress - f)^2) / nu_c)) + sum(dnorm(lp, mean, sd,
# log = TRUE)) does, so every value is the same to the bit.
log_posterior_fn <- function(model, data, priors, ig_shape, ig_scale,
                             objective = posterior_objective(data, priors, ig_shape, ig_scale)) {
  routine <- model_info(model)$routines$log_posterior
  function(lp) native_log_posterior(routine, objective, as.double(lp))
}

# What the compiled log posterior reads: the stretch terms, the stresses, the
# prior and the likelihood's constants.
posterior_objective <- function(data, priors, ig_shape, ig_scale) {
  lik <- t_log_lik_terms(nrow(data), ig_shape, ig_scale)
  offset <- priors$offset
  list(terms = native_search_terms(as.double(data$stretch)),
       stress = as.double(data$stress), prior_mean = as.double(priors$mean),
       prior_sd = as.double(priors$sd),
       offset = if (!is.null(offset)) as.double(offset[c("mean", "sd")]),
       const = lik$const, h = lik$h, nu_c = lik$nu_c)
}


# Sum of squared residuals to `data` of every row of the log-scale states
# `lp`. A rejected proposal repeats the previous state, so the model is
# evaluated once per run of equal rows.
states_sse <- function(info, data, lp) {
  n <- nrow(lp)
  if (n == 0) return(numeric(0))
  changed <- c(TRUE, rowSums(lp[-1, , drop = FALSE] != lp[-n, , drop = FALSE]) > 0)
  first <- which(changed)
  routine <- info$routines$pk1
  lp <- unname(lp)
  sse <- vapply(first, function(i) {
    sum((data$stress - as.vector(native_stress(routine, lp[i, ], data$stretch)))^2)
  }, numeric(1))
  sse[cumsum(changed)]
}
