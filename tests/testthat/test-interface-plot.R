qm <- asNamespace("Quillmere")

# The drawing instructions of a plot in an uncompressed PDF: its text
# strings ("(label) Tj", parentheses escaped), colours ("r g b rg") and line
# widths ("w", in points: 0.75 per unit of lwd). It is searched with grepl():
# expect_match() would escape the whole file for its label.
pdf_content <- function(expr) {
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path, width = 7, height = 5.5, compress = FALSE, useKerning = FALSE,
                 colormodel = "rgb")
  ok <- FALSE
  on.exit({ if (!ok) grDevices::dev.off(); unlink(path) })
  force(expr)
  grDevices::dev.off()
  ok <- TRUE
  # The header's binary marker bytes are read as latin1, so every string is valid.
  paste(iconv(readLines(path, warn = FALSE), "latin1", "UTF-8"), collapse = "\n")
}
pdf_string <- function(s) paste0("(", gsub("([()])", "\\\\\\1", s), ") Tj")

prepared_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(4)
      d <- prepare_tensile(synthetic_data(), deformation = "stretch", unit = "MPa", quiet = TRUE)
      fit <<- calibrate(d, chain_len = 1500, n_chains = 2)
    }
    fit
  }
})

test_that("every plot type labels the stress unit and honours labels, colours and widths", {
  fit <- prepared_fit()
  defaults <- list(
    list(list(), c("Nominal stress (MPa)", "Residual (MPa)", "Stretch", "GT model fit")),
    list(list(type = "trace"), c("fib_modulus (MPa)", "ncm_modulus (MPa)", "Iteration")),
    list(list(type = "density"), c("fib_modulus (MPa)", "Density", "posterior", "prior")),
    list(list(type = "acceptance"), c("Batch acceptance rate", "chain 1", "chain 2"))
  )
  for (case in defaults) {
    out <- pdf_content(do.call(plot, c(list(fit, n_draws = 50), case[[1]])))
    for (s in case[[2]]) expect_true(grepl(pdf_string(s), out, fixed = TRUE), info = s)
  }
  chosen <- list(xlab = "Stretch of the fascicle", ylab = "Stress in the fascicle",
                 main = "Fascicle 3", col = "#ff0000", lwd = 7)
  for (type in c("fit", "trace", "density", "acceptance")) {
    for (residuals in if (type == "fit") c(TRUE, FALSE) else TRUE) {
      out <- pdf_content(do.call(plot, c(list(fit, type = type, residuals = residuals,
                                              n_draws = 50), chosen)))
      for (s in c(chosen$xlab, chosen$ylab, chosen$main)) {
        expect_true(grepl(pdf_string(s), out, fixed = TRUE), info = paste(type, s))
      }
      expect_true(grepl("1.000 0.000 0.000 (rg|RG)", out), info = type)
      expect_true(grepl("\n5.25 w\n", out, fixed = TRUE), info = type)
    }
  }
  # Symbols and their size: a character symbol is text of cex times 12 points.
  out <- pdf_content(plot(fit, pch = "x", cex = 3, n_draws = 50))
  expect_true(grepl("/F2 1 Tf 36.00 0.00 0.00 36.00 [0-9.]+ [0-9.]+ Tm \\(x\\) Tj", out))
  # One title over several panels, or one per panel; one label per panel.
  out <- pdf_content(plot(fit, "trace", pars = c("ncm_modulus", "fib_modulus"),
                          main = c("Matrix", "Fibrils"), ylab = c("mu", "E")))
  for (s in c("Matrix", "Fibrils", "mu", "E")) expect_true(grepl(pdf_string(s), out, fixed = TRUE))
})

test_that("legends go where they cover the fewest points, with headroom when none is free", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  legend <- list(legend = c("one", "two"), lty = 1, bty = "n")
  corner <- function(x, y) list(x = rep(x, 10), y = rep(y, 10))
  cases <- list(
    list(avoid = NULL, spot = "topleft"),
    list(avoid = corner(0.02, 0.98), spot = "topright"),
    list(avoid = list(x = c(0.02, 0.98), y = c(0.98, 0.98)), spot = "bottomright"),
    # A rising curve leaves the top left free.
    list(avoid = list(x = seq(0, 1, 0.01), y = seq(0, 1, 0.01)^2), spot = "topleft")
  )
  for (case in cases) {
    graphics::plot.new()
    graphics::plot.window(c(0, 1), c(0, 1))
    expect_identical(qm$legend_spot(legend, case$avoid)$spot, case$spot)
  }
  everywhere <- expand.grid(x = seq(0, 1, 0.02), y = seq(0, 1, 0.02))
  style <- qm$check_plot_style(list(), list())
  spot <- qm$open_frame(c(0, 1), c(0, 1), "x", "y", "", style, legend = legend,
                        avoid = everywhere)
  expect_identical(spot$covered, 0)
  expect_gt(graphics::par("usr")[4], 1.05)
  # A ylim given by the user is kept.
  style <- qm$check_plot_style(list(), list(ylim = c(0, 1)))
  qm$open_frame(c(0, 1), c(0, 1), "x", "y", "", style, legend = legend, avoid = everywhere)
  expect_equal(graphics::par("usr")[4], 1.04)
})

test_that("every plot type renders to PNG, for the example and for a dense curve", {
  fit <- quick_fit("st")
  for (type in c("fit", "trace", "density", "acceptance")) {
    expect_gt(png_size(plot(fit, type = type)), 1000)
  }
  x <- seq(1, 1.1, length.out = 2000)
  set.seed(8)
  dense <- prepare_tensile(x, tendon_stress(x, gt_truth) + stats::rnorm(2000, sd = 0.2),
                           deformation = "stretch", unit = "MPa", quiet = TRUE)
  fit <- calibrate(dense, chain_len = 500, n_chains = 1)
  for (args in list(list(), list(residuals = FALSE), list(type = "density", pch = 1))) {
    expect_gt(png_size(do.call(plot, c(list(fit, n_draws = 100), args))), 1000)
  }
  # What was drawn: every point, and residuals from the curve interpolated
  # on its grid within a small fraction of the noise (sd 0.2).
  calls <- drawn(plot(fit, n_draws = 100))
  pts <- Filter(function(p) length(p$x) > 1, drawn_xy(calls, "p"))
  expect_identical(pts[[1]], list(x = dense$stretch, y = dense$stress))
  expect_lt(max(abs(pts[[2]]$y - residuals(fit, n_draws = 100))), 0.01)
  expect_length(drawn_xy(calls, "l")[[1]]$x, 400)
})

test_that("plot() refuses bad graphical arguments, naming them", {
  fit <- quick_fit("st")
  cases <- list(list(list(col = "no_such_colour"), "col must give colours"),
                list(list(lwd = -1), "lwd must be positive"),
                list(list(cex = "big"), "cex must be a numeric vector"),
                list(list(pch = NA), "pch must give plotting symbols"),
                list(list(xlab = 3), "xlab must be a character string or an expression"))
  for (case in cases) {
    expect_error(png_size(do.call(plot, c(list(fit), case[[1]]))), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})
