# Base-graphics plots of a calibration, styled for print: labels with the
# stress unit, the user's labels and symbols honoured, curves and bands
# drawn over dense data, and legends placed where they cover the least.

chain_colours <- function(n) {
  base <- c("#1b6ca8", "#d1495b", "#2e933c", "#edae49", "#66468f", "#00798c")
  rep_len(base, n)
}

curve_colour <- "#1b6ca8"
credible_colour <- grDevices::adjustcolor("#1b6ca8", 0.35)
predictive_colour <- grDevices::adjustcolor("grey40", 0.25)
guide_colour <- "grey40"

#' Plot a calibration
#'
#' Figures meant to go into a paper as they are: the stress axis and the
#' moduli carry the stress unit of the data (see [prepare_tensile()]), the
#' labels, symbols, colours and line widths can be set, and the legends are
#' placed in the corner where they cover the fewest data points (the plot
#' gains headroom when every corner is occupied).
#'
#' @param x A `quillmere_fit` from [calibrate()].
#' @param type What to show:
#'   \describe{
#'     \item{`"fit"`}{the data with the posterior median curve of the
#'       nominal (first Piola-Kirchhoff) stress, its credible band and the posterior-predictive
#'       band (see [predict()][predict.quillmere_fit]), and the posterior
#'       median critical stretches as dotted lines. The bands (translucent)
#'       and the curve are drawn over the data, so that they stay visible on
#'       dense curves; dense data are drawn smaller and lighter by default;}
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
#' @param xlab,ylab Axis labels (character strings or expressions). For
#'   `"fit"`, `ylab` may hold two labels: the stress panel's and the residual
#'   panel's. For the panels of `"trace"` and `"density"`, one label is used
#'   for every panel, or give one per panel.
#' @param main The title. For several panels, one title goes over all of them
#'   (each panel keeps the name of its quantity), or give one per panel;
#'   `""` for none.
#' @param pch,cex,col The symbols, their size and their colours: of the data
#'   points for `"fit"` (both panels); for the other types `col` colours the
#'   chains (`"trace"`, `"acceptance"`) or the posterior density, and
#'   `pch`, when given, adds symbols to the lines, sized by `cex`.
#' @param lwd Line width: of the median curve (`"fit"`), the chains or the
#'   densities.
#' @param ... Further graphical parameters for the plotting region and axes,
#'   such as `xlim`, `ylim`, `las`, `cex.axis`, `cex.lab` or `font.main`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' plot(fit)
#' plot(fit, xlab = "Stretch of the fascicle", pch = 1, col = "grey30", main = "")
#' plot(fit, type = "trace")
#' plot(fit, type = "density", pars = c("crit_lower", "crit_mode", "crit_upper"),
#'      main = "Critical stretches")
#' plot(fit, type = "acceptance", lwd = 2)
#' @export
plot.quillmere_fit <- function(x, type = c("fit", "trace", "density", "acceptance"),
                               pars = NULL, burn_in = x$burn_in, level = 0.95,
                               n_draws = 500, residuals = TRUE, xlab = NULL, ylab = NULL,
                               main = NULL, pch = NULL, cex = NULL, col = NULL, lwd = NULL,
                               ...) {
  type <- check_choice(type, "type", c("fit", "trace", "density", "acceptance"))
  burn_in <- check_burn_in(burn_in, x)
  residuals <- check_flag(residuals, "residuals")
  info <- model_info(x$model)
  all_pars <- chain_columns(info, fit_has_offset(x))
  if (is.null(pars)) pars <- c(info$params, if (fit_has_offset(x)) "offset")
  if (!is.character(pars) || !length(pars) || length(setdiff(pars, all_pars))) {
    input_error("pars must name quantities among ", paste(all_pars, collapse = ", "), ".")
  }
  style <- check_plot_style(list(xlab = xlab, ylab = ylab, main = main, pch = pch, cex = cex,
                                 col = col, lwd = lwd), list(...))
  switch(type,
         fit = plot_fit(x, burn_in, level, n_draws, residuals, style),
         trace = plot_traces(x, pars, burn_in, style),
         density = plot_densities(x, pars, burn_in, style),
         acceptance = plot_acceptance(x, style))
  invisible(x)
}

# The user's labels and symbols, checked; `dots` the further graphical
# parameters, with xlim and ylim taken out.
check_plot_style <- function(s, dots) {
  for (nm in c("xlab", "ylab", "main")) {
    v <- s[[nm]]
    if (!is.null(v) && !((is.character(v) || is.expression(v)) && length(v) >= 1)) {
      input_error(nm, " must be a character string or an expression, not ", show_value(v), ".")
    }
  }
  if (!is.null(s$pch) && !((is.numeric(s$pch) || is.character(s$pch)) && length(s$pch) &&
                           !anyNA(s$pch))) {
    input_error("pch must give plotting symbols (numbers or characters), not ",
                show_value(s$pch), ".")
  }
  for (nm in c("cex", "lwd")) {
    if (!is.null(s[[nm]])) {
      v <- check_numeric_vector(s[[nm]], nm, min_length = 1)
      if (any(v <= 0)) input_error(nm, " must be positive, not ", show_value(v), ".")
    }
  }
  if (!is.null(s$col)) {
    ok <- length(s$col) > 0 && !anyNA(s$col) &&
      !is.null(tryCatch(grDevices::col2rgb(s$col), error = function(e) NULL))
    if (!ok) input_error("col must give colours, not ", show_value(s$col), ".")
  }
  s$xlim <- dots$xlim
  s$ylim <- dots$ylim
  s$dots <- dots[setdiff(names(dots), c("xlim", "ylim"))]
  s
}

# The user's value when given, else the default; for several panels, the
# k-th of one value per panel, or the single value for all.
pick <- function(user, default, k = 1) {
  if (is.null(user)) return(default)
  user[[min(k, length(user))]]
}

# A parameter's axis label: the moduli are stresses, so they carry the unit.
quantity_label <- function(p, unit) if (p %in% c(moduli, "offset")) with_unit(p, unit) else p

# Opens a plot region as plot() does, with the frame, axes and titles. When
# a legend is given (the arguments of graphics::legend() but its position)
# it is drawn at the spot where it covers the fewest of the `avoid` points
# (a list of x and y); when every spot covers some, it is made smaller, and
# if that is not enough and no ylim was given, the region is raised until
# the legend fits above them.
open_frame <- function(xlim, ylim, xlab, ylab, main, style, legend = NULL, avoid = NULL,
                       xaxt = "s") {
  dots <- style$dots
  graphics::plot.new()
  window <- function(yl) do.call(graphics::plot.window, c(list(xlim = xlim, ylim = yl), dots))
  window(ylim)
  spot <- NULL
  if (!is.null(legend)) {
    if (is.null(legend$cex)) legend$cex <- 0.9
    spot <- legend_spot(legend, avoid)
    if (spot$covered > 0) {
      legend <- fit_legend(legend)
      spot <- legend_spot(legend, avoid)
    }
    for (attempt in 1:3) {
      if (spot$covered == 0 || !is.null(style$ylim)) break
      share <- spot$height / diff(graphics::par("usr")[3:4])
      ylim[2] <- ylim[1] + diff(ylim) / max(0.3, 1 - 1.15 * share)
      window(ylim)
      spot <- legend_spot(legend, avoid)
    }
  }
  if (xaxt != "n") do.call(graphics::axis, c(list(side = 1), dots))
  do.call(graphics::axis, c(list(side = 2), dots))
  do.call(graphics::box, dots)
  do.call(graphics::title, c(list(main = main, xlab = xlab), dots))
  do.call(graphics::title, c(list(ylab = ylab), fit_label(ylab, dots)))
  if (!is.null(legend)) do.call(graphics::legend, c(list(x = spot$spot), legend))
  invisible(spot)
}

# A legend at most `legend_share` of the plot region high: smaller text
# (down to `legend_min_cex`), then two columns.
legend_share <- 0.35
legend_min_cex <- 0.6

fit_legend <- function(legend) {
  share <- function(l) {
    do.call(graphics::legend, c(list(x = "topleft", plot = FALSE), l))$rect$h /
      diff(graphics::par("usr")[3:4])
  }
  s <- share(legend)
  if (s > legend_share) {
    legend$cex <- max(legend_min_cex, legend$cex * legend_share / s)
    if (share(legend) > legend_share && length(legend$legend) > 2) legend$ncol <- 2
  }
  legend
}

# Graphical parameters for a y-axis label that shrink it (down to
# `legend_min_cex` of its size) when it is longer than the plot region is
# high, unless cex.lab was given.
fit_label <- function(label, dots) {
  if (!is.null(dots$cex.lab) || !length(label)) return(dots)
  size <- graphics::par("cex.lab") * graphics::par("cex")
  long <- graphics::strwidth(label[[1]], units = "inches", cex = size)
  room <- 1.05 * graphics::par("pin")[2]
  if (long > room) dots$cex.lab <- graphics::par("cex.lab") * max(legend_min_cex, room / long)
  dots
}

legend_spots <- c("topleft", "topright", "bottomright", "bottomleft", "top", "bottom",
                  "left", "right")

# The spot of a legend (graphics::legend() arguments but the position) that
# covers the fewest of the points `avoid` (list of x and y, user
# coordinates), the first such in `legend_spots`; with the count and the
# legend's height.
legend_spot <- function(legend, avoid) {
  rects <- lapply(legend_spots, function(s) {
    do.call(graphics::legend, c(list(x = s, plot = FALSE), legend))$rect
  })
  covered <- vapply(rects, function(r) {
    sum(avoid$x >= r$left & avoid$x <= r$left + r$w & avoid$y <= r$top &
          avoid$y >= r$top - r$h, na.rm = TRUE)
  }, numeric(1))
  best <- which.min(covered)
  list(spot = legend_spots[best], covered = covered[best], height = rects[[best]]$h)
}

# The default symbols of the data: smaller and lighter the denser the
# curve, so that the bands and the curve above them stay readable.
data_symbols <- function(n, style) {
  list(pch = pick(style$pch, 16),
       cex = pick(style$cex, if (n <= 200) 0.7 else if (n <= 1000) 0.5 else 0.35),
       col = if (is.null(style$col)) {
         if (n <= 200) "black" else grDevices::adjustcolor("black", max(0.2, sqrt(200 / n)))
       } else style$col)
}

# The posterior curve and bands on a grid over the data, with the median at
# the data's stretches: on the grid itself for up to `exact_residual_points`
# points, interpolated linearly from a grid of that many points beyond (its
# error is far below the noise of such dense data).
exact_residual_points <- 400

fit_curves <- function(x, burn_in, level, n_draws) {
  d <- x$data
  exact <- nrow(d) <= exact_residual_points
  grid <- seq(min(d$stretch), max(d$stretch), length.out = if (exact) 200 else
    exact_residual_points)
  if (exact) grid <- sort(unique(c(grid, d$stretch)))
  pr <- predict.quillmere_fit(x, grid, level = level, n_draws = n_draws, burn_in = burn_in)
  at_data <- if (exact) pr$median[match(d$stretch, grid)] else
    stats::approx(grid, pr$median, d$stretch)$y
  list(pr = pr, residuals = d$stress - offset_median(x, burn_in) - at_data)
}

# A fit that estimated the load-cell offset shows the data with the
# offset's posterior median removed, on the tissue's scale as the model
# curve, and says so in its title.
plot_fit <- function(x, burn_in, level, n_draws, residuals, style) {
  info <- model_info(x$model)
  d <- x$data
  unit <- x$data_info$unit
  off <- offset_median(x, burn_in)
  d$stress <- d$stress - off
  title <- paste(info$label, "model fit")
  if (fit_has_offset(x)) {
    title <- paste0(title, "\n(data less the estimated offset, ",
                    format(signif(off, 3)), if (!is.null(unit)) paste0(" ", unit), ")")
  }
  cv <- fit_curves(x, burn_in, level, n_draws)
  pr <- cv$pr
  grid <- pr$stretch
  crit <- apply(pooled_draws(x, burn_in)[, info$crit, drop = FALSE], 2, stats::median)
  sym <- data_symbols(nrow(d), style)
  lwd <- pick(style$lwd, 2)
  xlab <- pick(style$xlab, "Stretch")
  if (residuals) {
    old <- graphics::par(no.readonly = TRUE)
    on.exit(graphics::par(old))
    graphics::layout(matrix(1:2), heights = c(3, 1.6))
    graphics::par(mar = c(0.5, 4.5, 3, 1), oma = c(3.5, 0, 0, 0))
  }
  pct <- paste0(format(100 * level), "%")
  legend <- list(bty = "n",
                 legend = c("data", "posterior median", paste(pct, "credible band"),
                            paste(pct, "predictive band"), "critical stretches (median)"),
                 pch = c(sym$pch[1], NA, NA, NA, NA), lty = c(NA, 1, NA, NA, 3),
                 lwd = c(NA, lwd, NA, NA, 1), pt.cex = max(0.7, sym$cex[1]),
                 col = c(sym$col[1], curve_colour, NA, NA, guide_colour),
                 fill = c(NA, NA, credible_colour, predictive_colour, NA), border = NA)
  avoid <- list(x = c(d$stretch, rep(grid, 3)),
                y = c(d$stress, pr$median, pr$pred_lower, pr$pred_upper))
  open_frame(pick(style$xlim, range(d$stretch)),
             pick(style$ylim, range(d$stress, pr$pred_lower, pr$pred_upper)),
             xlab = if (residuals) "" else xlab,
             ylab = pick(style$ylab, with_unit("Nominal stress", unit)),
             main = pick(style$main, title), style = style,
             legend = legend, avoid = avoid, xaxt = if (residuals) "n" else "s")
  draw_fit_layers(d$stretch, d$stress, grid, pr, rep(0, length(grid)), crit, sym, lwd)
  if (!residuals) return(invisible())
  # Residuals from the median curve, with both bands relative to it.
  graphics::par(mar = c(0.5, 4.5, 0.5, 1))
  open_frame(pick(style$xlim, range(d$stretch)),
             range(cv$residuals, pr$pred_lower - pr$median, pr$pred_upper - pr$median),
             xlab = "", ylab = pick(style$ylab, with_unit("Residual", unit), 2), main = "",
             style = style)
  draw_fit_layers(d$stretch, cv$residuals, grid, pr, pr$median, crit, sym, lwd, line_at = 0)
  graphics::mtext(xlab, side = 1, line = 2.3, cex = graphics::par("cex.lab") * graphics::par("cex"))
}

# The layers of a fit panel, bottom to top: the data, the predictive and
# credible bands (translucent, so the data show through), the critical
# stretches and the median curve (or the zero line of the residuals), all
# relative to `base`.
draw_fit_layers <- function(x, y, grid, pr, base, crit, sym, lwd, line_at = NULL) {
  graphics::points(x, y, pch = sym$pch, cex = sym$cex, col = sym$col)
  band <- function(lo, hi, col) {
    graphics::polygon(c(grid, rev(grid)), c(lo - base, rev(hi - base)), col = col, border = NA)
  }
  band(pr$pred_lower, pr$pred_upper, predictive_colour)
  band(pr$lower, pr$upper, credible_colour)
  graphics::abline(v = crit, lty = 3, col = guide_colour)
  if (is.null(line_at)) {
    graphics::lines(grid, pr$median, col = curve_colour, lwd = lwd)
  } else {
    graphics::abline(h = line_at, col = curve_colour, lwd = lwd)
  }
}

# Panels for n quantities, with room for a title over all of them when one
# `main` is given for several panels. Returns the old settings.
open_panels <- function(n, style) {
  outer <- n > 1 && length(style$main) == 1
  graphics::par(mfrow = panel_grid(n, graphics::par("din")), mar = c(4, 4, 2, 1),
                oma = c(0, 0, if (outer) 2 else 0, 0))
}

# Rows and columns for n panels on a device of size `din` (inches): the
# layout whose panels come closest to `panel_aspect` (width / height), an
# empty cell counting as a fifth of a doubling away.
panel_aspect <- 1.2

panel_grid <- function(n, din) {
  cols <- seq_len(n)
  rows <- ceiling(n / cols)
  aspect <- (din[1] / cols) / (din[2] / rows)
  score <- abs(log(aspect / panel_aspect)) + 0.2 * log(2) * (rows * cols - n)
  k <- which.min(score)
  c(rows[k], cols[k])
}

outer_title <- function(n, style) {
  if (n > 1 && length(style$main) == 1) {
    graphics::mtext(style$main, side = 3, outer = TRUE, line = 0.5, font = 2,
                    cex = graphics::par("cex.main"))
  }
}

# The main title of panel k of n: the quantity's name unless one title per
# panel was given.
panel_main <- function(style, p, k, n) {
  if (!is.null(style$main) && (n == 1 || length(style$main) == n)) pick(style$main, p, k) else p
}

# Line symbols: "l", or "o" (lines with symbols) when pch is given.
line_type <- function(style) if (is.null(style$pch)) "l" else "o"

plot_traces <- function(x, pars, burn_in, style) {
  old <- open_panels(length(pars), style)
  on.exit(graphics::par(old))
  cols <- pick_colours(style, length(x$chains))
  n <- length(pars)
  for (k in seq_along(pars)) {
    p <- pars[k]
    shown <- display_index(length(x$chains[[1]]$rows))
    iter <- x$chains[[1]]$rows[shown]
    m <- vapply(x$chains, function(ch) ch$param_chain[shown, p], numeric(length(shown)))
    m <- matrix(m, ncol = length(x$chains))
    open_frame(pick(style$xlim, range(iter)), pick(style$ylim, range(m)),
               xlab = pick(style$xlab, "Iteration", k),
               ylab = pick(style$ylab, quantity_label(p, x$data_info$unit), k),
               main = panel_main(style, p, k, n), style = style)
    graphics::matlines(iter, m, type = line_type(style), lty = 1, col = cols,
                       lwd = pick(style$lwd, 1), pch = pick(style$pch, 1),
                       cex = pick(style$cex, 1))
    if (burn_in > 0) graphics::abline(v = burn_in, lty = 2, col = guide_colour)
  }
  outer_title(n, style)
}

pick_colours <- function(style, n) {
  if (is.null(style$col)) chain_colours(n) else rep_len(style$col, n)
}

plot_densities <- function(x, pars, burn_in, style) {
  old <- open_panels(length(pars), style)
  on.exit(graphics::par(old))
  draws <- pooled_draws(x, burn_in)
  n <- length(pars)
  col <- pick(style$col, curve_colour)
  lwd <- pick(style$lwd, 2)
  for (k in seq_along(pars)) {
    p <- pars[k]
    v <- draws[, p]
    labels <- list(xlab = pick(style$xlab, quantity_label(p, x$data_info$unit), k),
                   ylab = pick(style$ylab, "Density", k), main = panel_main(style, p, k, n))
    if (length(unique(v)) < 2) {
      open_frame(pick(style$xlim, v[1] + c(-1, 1) * max(abs(v[1]), 1) * 1e-3),
                 pick(style$ylim, c(0, 1)), labels$xlab, labels$ylab, labels$main, style)
      graphics::abline(v = v[1], col = col, lwd = lwd)
      next
    }
    dens <- stats::density(v)
    prior <- NULL
    if (p %in% names(x$priors$mean)) {
      prior <- stats::dlnorm(dens$x, x$priors$mean[[p]], x$priors$sd[[p]])
    }
    legend <- if (k == 1 && !is.null(prior)) {
      list(bty = "n", legend = c("posterior", "prior"), lty = c(1, 2), lwd = c(lwd, 1),
           col = c(col, guide_colour), cex = 0.85)
    }
    open_frame(pick(style$xlim, range(dens$x)), pick(style$ylim, c(0, max(dens$y, prior))),
               labels$xlab, labels$ylab, labels$main, style, legend = legend,
               avoid = list(x = rep(dens$x, 2), y = c(dens$y, prior)))
    every <- seq(1, length(dens$x), by = 16)
    graphics::lines(dens$x, dens$y, col = col, lwd = lwd)
    if (!is.null(style$pch)) {
      graphics::points(dens$x[every], dens$y[every], pch = style$pch, cex = pick(style$cex, 1),
                       col = col)
    }
    if (!is.null(prior)) graphics::lines(dens$x, prior, lty = 2, col = guide_colour)
  }
  outer_title(n, style)
}

# Lines with more points than a figure can show take long to draw and show
# no more: a plot draws at most this many points per line.
max_line_points <- 2000

# Every k-th index of 1..n, k chosen so that at most max_line_points remain.
display_index <- function(n) seq.int(1, n, by = max(1, ceiling(n / max_line_points)))

plot_acceptance <- function(x, style) {
  s <- x$settings
  cols <- pick_colours(style, length(x$chains))
  rates <- lapply(x$chains, `[[`, "accept_rates")
  n <- max(lengths(rates))
  main <- pick(style$main, "Acceptance rates")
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
    graphics::title(main = paste0(main, ": no completed batch"))
    return(invisible())
  }
  step <- s$batch_len * per_point
  at <- lapply(rates, function(r) step * seq_along(r))
  legend <- if (length(rates) > 1) {
    list(legend = paste("chain", seq_along(rates)), col = cols, lty = 1,
         lwd = pick(style$lwd, 1), bty = "n", ncol = min(4, length(rates)))
  }
  span <- c(1, n * s$batch_len)
  guide_x <- seq(span[1], span[2], length.out = 100)
  avoid <- list(x = c(unlist(at), rep(guide_x, length(s$target_rates))),
                y = c(unlist(rates), rep(s$target_rates, each = 100)))
  ylab <- if (per_point > 1) {
    paste("Acceptance rate (means of", per_point, "batches)")
  } else "Batch acceptance rate"
  open_frame(pick(style$xlim, span), pick(style$ylim, c(0, 1)),
             xlab = pick(style$xlab, "Iteration"), ylab = pick(style$ylab, ylab),
             main = main, style = style, legend = legend, avoid = avoid)
  for (k in seq_along(rates)) {
    if (length(rates[[k]])) {
      graphics::lines(at[[k]], rates[[k]], col = cols[k], type = line_type(style),
                      lwd = pick(style$lwd, 1), pch = pick(style$pch, 1), cex = pick(style$cex, 1))
    }
  }
  graphics::abline(h = range(s$target_rates), lty = 2, col = guide_colour)
  if (s$adapt) graphics::abline(v = s$adapt_end, lty = 3, col = guide_colour)
}
