# Base-graphics plots of a population fit: the specimens with and without
# shrinkage, and the population stress-stretch curve per group.

#' Plot a population fit
#'
#' @param x A `quillmere_population` from [fit_population()].
#' @param type `"specimens"`: one panel per quantity, one row per specimen
#'   with its calibration posterior median (open circle) and its shrunken
#'   median with interval (filled, coloured by group), and the population
#'   median of each group as a vertical line; `"curves"`: per group the
#'   stress-stretch curve of the median specimen (the curve at the
#'   population medians) with its pointwise band.
#' @param pars For `"specimens"`: the quantities; default the parameters.
#' @param level Probability of the intervals and bands.
#' @param n_draws For `"curves"`: draws used for the bands.
#' @param ... Further graphical parameters for the `"curves"` plot.
#' @return `x`, invisibly.
#' @export
plot.quillmere_population <- function(x, type = c("specimens", "curves"), pars = NULL,
                                      level = 0.95, n_draws = 200, ...) {
  type <- check_choice(type, "type", c("specimens", "curves"))
  level <- check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE,
                        upper_open = TRUE)
  n_draws <- check_count(n_draws, "n_draws", lower = 2, upper = 1e5)
  info <- model_info(x$model)
  q <- population_quantities(x)
  key <- vapply(seq_len(nrow(x$X)), function(j) {
    rownames(x$cell_X)[which(apply(x$cell_X, 1, function(r) all(r == x$X[j, ])))[1]]
  }, character(1))
  groups <- rownames(x$cell_X)
  cols <- grDevices::hcl.colors(max(2, length(groups)), "Dark 3")[seq_along(groups)]
  a <- (1 - level) / 2
  if (type == "specimens") {
    if (is.null(pars)) pars <- info$params
    pars <- vapply(pars, check_choice, character(1), name = "pars",
                   choices = c(info$params, info$crit), USE.NAMES = FALSE)
    ids <- names(q$specimens)
    ord <- order(match(key, groups), seq_along(ids))
    # One panel per quantity, plus one for the legend when a slot is free.
    layout <- grDevices::n2mfrow(length(pars))
    old <- graphics::par(mfrow = layout, mar = c(4, 5, 2, 1))
    on.exit(graphics::par(old))
    for (k in pars) {
      s <- t(vapply(q$specimens[ord], function(m) {
        stats::quantile(m[, k], c(0.5, a, 1 - a), names = FALSE)
      }, numeric(3)))
      raw <- x$unshrunk[ids[ord], k]
      y <- seq_along(ids)
      graphics::plot(range(s, raw), range(y), type = "n", log = "x", yaxt = "n",
                     xlab = if (k %in% moduli) with_unit(k, x$unit) else k, ylab = "", main = "")
      graphics::axis(2, at = y, labels = ids[ord], las = 1, cex.axis = 0.7)
      graphics::abline(v = vapply(q$groups, function(m) stats::median(m[, k]), numeric(1)),
                       col = cols, lty = 2)
      c_spec <- cols[match(key[ord], groups)]
      graphics::segments(s[, 2], y, s[, 3], y, col = c_spec)
      graphics::points(s[, 1], y, pch = 19, col = c_spec)
      graphics::points(raw, y, pch = 1)
    }
    labels <- c(paste0("shrunken median, ", format(100 * level), "% interval"),
                "median of the specimen's own calibration", "population median", groups)
    style <- list(legend = labels, pch = c(19, 1, NA, rep(15, length(groups))),
                  lty = c(1, NA, 2, rep(NA, length(groups))),
                  col = c("grey30", "black", "grey30", cols), bty = "n")
    if (prod(layout) > length(pars)) {
      graphics::plot.new()
      do.call(graphics::legend, c(list("center"), style))
    } else {
      do.call(graphics::legend, c(list("topright", cex = 0.7, bg = "white"), style))
    }
    return(invisible(x))
  }
  stretch <- x$stretch
  curves <- lapply(groups, function(g) {
    m <- q$groups[[g]]
    use <- unique(round(seq(1, nrow(m), length.out = min(n_draws, nrow(m)))))
    f <- vapply(use, function(i) model_stress(x$model, log(m[i, info$params]), stretch),
                numeric(length(stretch)))
    cbind(median = model_stress(x$model, log(apply(m[, info$params, drop = FALSE], 2,
                                                   stats::median)), stretch),
          lower = apply(f, 1, stats::quantile, a), upper = apply(f, 1, stats::quantile, 1 - a))
  })
  dots <- list(...)
  args <- utils::modifyList(list(x = range(stretch), y = range(unlist(curves)), type = "n",
                                 xlab = "Stretch",
                                 ylab = with_unit("Nominal stress", x$unit),
                                 main = "Population curves (median specimen)"), dots)
  do.call(graphics::plot, args)
  # Bands first, so that no band hides another group's curve.
  for (g in seq_along(groups)) {
    cv <- curves[[g]]
    graphics::polygon(c(stretch, rev(stretch)), c(cv[, "lower"], rev(cv[, "upper"])),
                      col = grDevices::adjustcolor(cols[g], 0.25), border = NA)
  }
  for (g in seq_along(groups)) graphics::lines(stretch, curves[[g]][, "median"], col = cols[g],
                                               lwd = 2)
  graphics::legend("topleft", legend = c(groups, paste0(format(100 * level), "% band")),
                   col = c(cols, grDevices::adjustcolor("grey30", 0.25)),
                   lwd = c(rep(2, length(groups)), 10), bty = "n")
  invisible(x)
}
