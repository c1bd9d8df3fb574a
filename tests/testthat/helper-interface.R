# Fixtures for the tests of the user interface.

gt_truth <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02, mode_gap = 0.015,
              upper_gap = 0.04)
st_truth <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02, width = 0.055)

# Synthetic stress-stretch data from one model with normal noise of sd
# `noise` (MPa); the generator state of the caller is left alone.
synthetic_data <- function(params = gt_truth, n = 41, noise = 0.1, seed = 11) {
  stretch <- seq(1, 1.1, length.out = n)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  stress <- tendon_stress(stretch, params) + c(0, stats::rnorm(n - 1, sd = noise))
  data.frame(stretch = stretch, stress = stress)
}

# Short calibrations, computed once per test run and model.
fit_cache <- new.env()
quick_fit <- function(model = "gt", n_chains = 2, chain_len = 3000) {
  key <- paste(model, n_chains, chain_len)
  if (is.null(fit_cache[[key]])) {
    set.seed(42)
    fit_cache[[key]] <- calibrate(synthetic_data(), model = model, n_chains = n_chains,
                                  chain_len = chain_len)
  }
  fit_cache[[key]]
}

# Renders `expr` to a PNG file and returns its size in bytes.
png_size <- function(expr) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 600, height = 450)
  ok <- FALSE
  on.exit({ if (!ok) grDevices::dev.off(); unlink(path) })
  force(expr)
  grDevices::dev.off()
  ok <- TRUE
  file.size(path)
}

# What a plot drew, read from the display list of a null PDF device: one
# entry per graphics call, with the name of the graphics routine
# ("C_plotXY" for points and lines, "C_polygon", "C_abline", "C_title",
# "C_mtext", ...) and its arguments.
drawn <- function(expr) {
  grDevices::pdf(NULL, width = 7, height = 5.5)
  dev <- grDevices::dev.cur()
  on.exit(grDevices::dev.off(dev))
  grDevices::dev.control("enable")
  force(expr)
  lapply(grDevices::recordPlot()[[1]], function(e) {
    f <- e[[2]][[1]]
    list(name = if (is.list(f) && !is.null(f$name)) f$name else "", args = e[[2]][-1])
  })
}
# The points or lines (type "p" or "l") drawn, as list(x, y) each.
drawn_xy <- function(calls, type) {
  xy <- Filter(function(e) e$name == "C_plotXY" && identical(e$args[[2]], type), calls)
  lapply(xy, function(e) list(x = e$args[[1]]$x, y = e$args[[1]]$y))
}
# Every string drawn as a title, axis label or margin text.
drawn_text <- function(calls) {
  txt <- Filter(function(e) e$name %in% c("C_title", "C_mtext", "C_text"), calls)
  unlist(lapply(txt, function(e) Filter(is.character, e$args)))
}
