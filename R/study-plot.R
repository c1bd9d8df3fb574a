# Base-graphics plots of a study: the parameters of all specimens as
# interval plots, and the fitted curves of all specimens in one panel.

#' Plot a study
#'
#' @param x A `quillmere_study` from [calibrate_study()].
#' @param type `"intervals"`: one panel per quantity, one row per specimen
#'   with its posterior median and 95% credible interval; `"curves"`: the
#'   data and posterior median curves of all specimens in one panel.
#' @param model The model to show; default the first the study used.
#' @param pars For `"intervals"`: the quantities, among the parameters and
#'   critical stretches; default the parameters.
#' @param group A grouping column: specimens are sorted by it, coloured by
#'   it, and separated by group in the interval plots.
#' @param order For `"intervals"`: the order of the specimens within a
#'   group: `NULL` (the study's order), another grouping column, or a
#'   quantity (sorted by its posterior median).
#' @param ... Further graphical parameters for the `"curves"` plot (e.g.
#'   `main`, `xlab`, `ylab`).
#' @return `x`, invisibly.
#' @examples
#' d <- rbind(cbind(specimen = "A", donor = "d1", tendon_example),
#'            cbind(specimen = "B", donor = "d2", tendon_example),
#'            cbind(specimen = "C", donor = "d1", tendon_example))
#' d$stress <- d$stress * rep(c(1, 1.2, 0.8), each = nrow(tendon_example))
#' set.seed(1)
#' st <- calibrate_study(d, groups = "donor", chain_len = 3000)
#' plot(st, group = "donor")
#' plot(st, pars = c("crit_lower", "crit_upper"), order = "crit_lower")
#' plot(st, type = "curves", group = "donor")
#' @export
plot.quillmere_study <- function(x, type = c("intervals", "curves"), model = NULL, pars = NULL,
                                 group = NULL, order = NULL, ...) {
  type <- check_choice(type, "type", c("intervals", "curves"))
  model <- if (is.null(model)) x$models[1] else check_choice(check_model(model), "model", x$models)
  info <- model_info(model)
  grp_cols <- setdiff(names(x$groups), x$specimen_column)
  if (!is.null(group)) group <- check_choice(group, "group", grp_cols)
  if (is.null(pars)) pars <- info$params
  if (!is.character(pars) || !length(pars) || length(setdiff(pars, c(info$params, info$crit)))) {
    input_error("pars must name quantities among ",
                paste(c(info$params, info$crit), collapse = ", "), ".")
  }
  if (!is.null(order)) order <- check_choice(order, "order", c(grp_cols, info$params, info$crit))
  st <- study_rows(x, "statistics")
  if (!is.null(st)) st <- st[st$model == model, , drop = FALSE]
  if (is.null(st) || !nrow(st)) input_error("no specimen has a ", info$label, " fit to plot.")
  ids <- unique(st[[x$specimen_column]])
  g <- x$groups[match(ids, x$groups[[x$specimen_column]]), , drop = FALSE]
  key <- list()
  if (!is.null(group)) key$group <- g[[group]]
  if (!is.null(order)) {
    key$order <- if (order %in% grp_cols) g[[order]] else {
      s <- st[st$parameter == order, , drop = FALSE]
      s$q50[match(ids, s[[x$specimen_column]])]
    }
  }
  key$position <- seq_along(ids)
  ord <- do.call(base::order, unname(key))
  ids <- ids[ord]
  g <- g[ord, , drop = FALSE]
  levels_g <- if (is.null(group)) NULL else unique(g[[group]])
  cols <- if (is.null(group)) rep("#1b6ca8", length(ids)) else
    chain_colours(length(levels_g))[match(g[[group]], levels_g)]
  if (type == "intervals") {
    plot_study_intervals(st, ids, pars, x$specimen_column, cols, g, group, levels_g)
  } else {
    plot_study_curves(x, ids, model, cols, levels_g, ...)
  }
  invisible(x)
}

plot_study_intervals <- function(st, ids, pars, specimen_column, cols, g, group, levels_g) {
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(pars)),
                       mar = c(4, max(4, min(12, max(nchar(ids)) * 0.6 + 1)), 2, 1))
  on.exit(graphics::par(old))
  at <- rev(seq_along(ids))
  for (p in pars) {
    s <- st[st$parameter == p, , drop = FALSE]
    s <- s[match(ids, s[[specimen_column]]), , drop = FALSE]
    graphics::plot(NA, xlim = range(s$q2.5, s$q97.5), ylim = c(0.5, length(ids) + 0.5),
                   yaxt = "n", xlab = p, ylab = "", main = p)
    graphics::axis(2, at = at, labels = ids, las = 1, cex.axis = min(1, 25 / length(ids)))
    graphics::segments(s$q2.5, at, s$q97.5, at, col = cols, lwd = 2)
    graphics::points(s$q50, at, pch = 16, col = cols, cex = 0.8)
    if (!is.null(group)) {
      breaks <- which(g[[group]][-1] != g[[group]][-length(ids)])
      graphics::abline(h = at[breaks] - 0.5, lty = 3, col = "grey60")
    }
  }
  if (!is.null(group)) {
    graphics::legend("topright", legend = levels_g, col = chain_colours(length(levels_g)),
                     lwd = 2, bty = "n", title = group, cex = 0.8)
  }
}

plot_study_curves <- function(x, ids, model, cols, levels_g, ...) {
  recs <- x$records[ids]
  curves <- lapply(recs, function(r) r$results[[model]]$curve)
  data <- lapply(recs, `[[`, "data")
  args <- list(...)
  defaults <- list(x = range(unlist(lapply(data, `[[`, "stretch"))),
                   y = range(unlist(lapply(data, `[[`, "stress")),
                             unlist(lapply(curves, `[[`, "median"))),
                   type = "n", xlab = "Stretch", ylab = "First Piola-Kirchhoff stress",
                   main = paste(model_info(model)$label, "model fits of", length(ids),
                                "specimens"))
  do.call(graphics::plot, utils::modifyList(defaults, args))
  for (k in seq_along(ids)) {
    graphics::points(data[[k]]$stretch, data[[k]]$stress, pch = 16, cex = 0.4,
                     col = grDevices::adjustcolor(cols[k], 0.35))
    graphics::lines(curves[[k]]$stretch, curves[[k]]$median, col = cols[k], lwd = 1.5)
  }
  if (!is.null(levels_g)) {
    graphics::legend("topleft", legend = levels_g, col = chain_colours(length(levels_g)),
                     lwd = 2, bty = "n")
  }
}
