# Base-graphics plots of a calibration.

chain_colours <- function(n) {
  base <- c("#1b6ca8", "#d1495b", "#2e933c", "#edae49", "#66468f", "#00798c")
  rep_len(base, n)
}

#' Plot a calibration
#'
#' @param x A `quillmere_fit` from [calibrate()].
#' @param type What to show:
#'   \describe{
#'     \item{`"fit"`}{the data with the posterior median curve of the first
#'       Piola-Kirchhoff stress, its credible band and the posterior-predictive
#'       band (see [predict()][predict.quillmere_fit]), and the posterior
#'       median critical stretches as dotted lines;}
#'     \item{`"trace"`}{the chains of each quantity in `pars`, burn-in
#'       included (the dashed line marks its end);}
#'     \item{`"density"`}{posterior densities after the burn-in, with the
#'       prior density of each parameter dashed;}
#'     \item{`"acceptance"`}{the batch acceptance rates of every chain, with
#'       the target rates (dashed) and the end of adaptation (dotted).}
#'   }
#' @param pars Quantities for `"trace"` and `"density"`: names among the
#'   parameters, critical stretches and `"fit_error"`. Default: the
#'   parameters.
#' @param burn_in Number of leading chain rows to leave out (or to mark, for
#'   traces).
#' @param level Probability of the bands of the `"fit"` plot.
#' @param n_draws Posterior draws used for the bands.
#' @param residuals For `"fit"`: `TRUE` to add a panel of the residuals from
#'   the median curve, with the bands drawn relative to it.
#' @param ... Further graphical parameters for the `"fit"` plot (e.g.
#'   `main`, `xlab`, `ylab`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' plot(fit)
#' plot(fit, type = "trace")
#' plot(fit, type = "density", pars = c("crit_lower", "crit_mode", "crit_upper"))
#' plot(fit, type = "acceptance")
#' @export
plot.quillmere_fit <- function(x, type = c("fit", "trace", "density", "acceptance"),
                               pars = NULL, burn_in = x$burn_in, level = 0.95,
                               n_draws = 500, residuals = TRUE, ...) {
  type <- check_choice(type, "type", c("fit", "trace", "density", "acceptance"))
  burn_in <- check_burn_in(burn_in, x)
  residuals <- check_flag(residuals, "residuals")
  info <- model_info(x$model)
  all_pars <- chain_columns(info)
  if (is.null(pars)) pars <- info$params
  if (!is.character(pars) || !length(pars) || length(setdiff(pars, all_pars))) {
    input_error("pars must name quantities among ", paste(all_pars, collapse = ", "), ".")
  }
  switch(type,
         fit = plot_fit(x, burn_in, level, n_draws, residuals, ...),
         trace = plot_traces(x, pars, burn_in),
         density = plot_densities(x, pars, burn_in),
         acceptance = plot_acceptance(x))
  invisible(x)
}

plot_fit <- function(x, burn_in, level, n_draws, residuals, ...) {
  info <- model_info(x$model)
  d <- x$data
  grid <- sort(unique(c(seq(min(d$stretch), max(d$stretch), length.out = 200), d$stretch)))
  pr <- predict.quillmere_fit(x, grid, level = level, n_draws = n_draws, burn_in = burn_in)
  crit <- apply(pooled_draws(x, burn_in)[, info$crit, drop = FALSE], 2, stats::median)
  band_col <- grDevices::adjustcolor("#1b6ca8", 0.35)
  if (residuals) {
    old <- graphics::par(no.readonly = TRUE)
    on.exit(graphics::par(old))
    graphics::layout(matrix(1:2), heights = c(3, 1.4))
    graphics::par(mar = c(0.5, 4.5, 3, 1), oma = c(3.5, 0, 0, 0))
  }
  args <- list(...)
  defaults <- list(x = d$stretch, y = d$stress, type = "n",
                   xlab = if (residuals) "" else "Stretch",
                   ylab = "First Piola-Kirchhoff stress",
                   main = paste(info$label, "model fit"),
                   ylim = range(d$stress, pr$pred_lower, pr$pred_upper))
  if (residuals) defaults$xaxt <- "n"
  do.call(graphics::plot, utils::modifyList(defaults, args))
  graphics::polygon(c(grid, rev(grid)), c(pr$pred_lower, rev(pr$pred_upper)),
                    col = "grey85", border = NA)
  graphics::polygon(c(grid, rev(grid)), c(pr$lower, rev(pr$upper)), col = band_col,
                    border = NA)
  graphics::abline(v = crit, lty = 3, col = "grey40")
  graphics::lines(grid, pr$median, col = "#1b6ca8", lwd = 2)
  graphics::points(d$stretch, d$stress, pch = 16, cex = 0.7)
  pct <- paste0(format(100 * level), "%")
  graphics::legend("topleft", bty = "n",
                   legend = c("data", "posterior median", paste(pct, "credible band"),
                              paste(pct, "predictive band"), "critical stretches (median)"),
                   pch = c(16, NA, 15, 15, NA), lty = c(NA, 1, NA, NA, 3),
                   lwd = c(NA, 2, NA, NA, 1), pt.cex = c(0.7, 1, 2, 2, 1),
                   col = c("black", "#1b6ca8", band_col, "grey85", "grey40"))
  if (!residuals) return(invisible())
  # Residuals from the median curve, with both bands relative to it.
  at_data <- match(d$stretch, grid)
  res <- d$stress - pr$median[at_data]
  graphics::par(mar = c(0.5, 4.5, 0.5, 1))
  graphics::plot(d$stretch, res, type = "n", xlab = "", ylab = "Residual",
                 ylim = range(res, pr$pred_lower - pr$median, pr$pred_upper - pr$median))
  graphics::polygon(c(grid, rev(grid)), c(pr$pred_lower - pr$median,
                                          rev(pr$pred_upper - pr$median)),
                    col = "grey85", border = NA)
  graphics::polygon(c(grid, rev(grid)), c(pr$lower - pr$median, rev(pr$upper - pr$median)),
                    col = band_col, border = NA)
  graphics::abline(h = 0, col = "#1b6ca8", lwd = 2)
  graphics::abline(v = crit, lty = 3, col = "grey40")
  graphics::points(d$stretch, res, pch = 16, cex = 0.7)
  graphics::mtext("Stretch", side = 1, line = 2.3)
}

with_panels <- function(n) {
  old <- graphics::par(mfrow = grDevices::n2mfrow(n), mar = c(4, 4, 2, 1))
  old
}

plot_traces <- function(x, pars, burn_in) {
  old <- with_panels(length(pars))
  on.exit(graphics::par(old))
  cols <- chain_colours(length(x$chains))
  for (p in pars) {
    shown <- display_index(length(x$chains[[1]]$rows))
    m <- vapply(x$chains, function(ch) ch$param_chain[shown, p], numeric(length(shown)))
    m <- matrix(m, ncol = length(x$chains))
    graphics::matplot(x$chains[[1]]$rows[shown], m, type = "l", lty = 1, col = cols,
                      xlab = "Iteration", ylab = p, main = p)
    if (burn_in > 0) graphics::abline(v = burn_in, lty = 2, col = "grey40")
  }
}

plot_densities <- function(x, pars, burn_in) {
  old <- with_panels(length(pars))
  on.exit(graphics::par(old))
  draws <- pooled_draws(x, burn_in)
  for (p in pars) {
    v <- draws[, p]
    if (length(unique(v)) < 2) {
      graphics::plot(v[1], 0, type = "n", xlab = p, ylab = "Density", main = p)
      graphics::abline(v = v[1], col = "#1b6ca8", lwd = 2)
      next
    }
    dens <- stats::density(v)
    prior <- NULL
    if (p %in% names(x$priors$mean)) {
      prior <- stats::dlnorm(dens$x, x$priors$mean[[p]], x$priors$sd[[p]])
    }
    graphics::plot(dens, main = p, xlab = p, col = "#1b6ca8", lwd = 2,
                   ylim = c(0, max(dens$y, prior)))
    if (!is.null(prior)) graphics::lines(dens$x, prior, lty = 2, col = "grey40")
  }
}

# Lines with more points than a figure can show take long to draw and show
# no more: a plot draws at most this many points per line.
max_line_points <- 2000

# Every k-th index of 1..n, k chosen so that at most max_line_points remain.
display_index <- function(n) seq.int(1, n, by = max(1, ceiling(n / max_line_points)))

plot_acceptance <- function(x) {
  s <- x$settings
  cols <- chain_colours(length(x$chains))
  rates <- lapply(x$chains, `[[`, "accept_rates")
  n <- max(lengths(rates))
  # Many batches are shown as means over consecutive groups of batches.
  per_point <- max(1, ceiling(n / max_line_points))
  if (per_point > 1) {
    rates <- lapply(rates, function(r) {
      g <- (seq_along(r) - 1) %/% per_point
      as.vector(tapply(r, g, mean))
    })
  }
  if (n == 0) {
    graphics::plot.new()
    graphics::title(main = "No completed batch")
    return(invisible())
  }
  graphics::plot(NA, xlim = c(1, n * s$batch_len), ylim = c(0, 1), xlab = "Iteration",
                 ylab = if (per_point > 1) {
                   paste("Acceptance rate (means of", per_point, "batches)")
                 } else "Batch acceptance rate", main = "Acceptance rates")
  step <- s$batch_len * per_point
  for (k in seq_along(rates)) {
    if (length(rates[[k]])) {
      graphics::lines(step * seq_along(rates[[k]]), rates[[k]], col = cols[k])
    }
  }
  graphics::abline(h = range(s$target_rates), lty = 2, col = "grey40")
  if (s$adapt) graphics::abline(v = s$adapt_end, lty = 3, col = "grey40")
  if (length(rates) > 1) {
    graphics::legend("topright", legend = paste("chain", seq_along(rates)), col = cols,
                     lty = 1, bty = "n", ncol = min(4, length(rates)))
  }
}
