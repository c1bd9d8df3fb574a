# Data intake: stretch-stress data from vectors, a data frame or a formula,
# checked and sorted by stretch, and the warnings about the data.

# Collects stretch-stress data from two vectors, a data frame (columns
# `stretch` and `stress`, or the two names given in `y`), or a formula
# `stress ~ stretch` evaluated in `data`. Returns the checked data frame,
# sorted by stretch.
stress_data <- function(x, y = NULL, data = NULL) {
  if (missing(x) || is.null(x)) {
    input_error("x must be the stretches, a data frame with columns stretch and stress, ",
                "or a formula stress ~ stretch.")
  }
  if (inherits(x, "formula")) {
    if (length(x) != 3) input_error("the formula must have the form stress ~ stretch.")
    rhs <- attr(stats::terms(x, data = data), "term.labels")
    if (length(rhs) != 1) {
      input_error("the formula must have one variable on each side (stress ~ stretch), ",
                  "not ", deparse(x), ".")
    }
    env <- environment(x)
    if (is.null(data)) data <- env
    stress <- eval(x[[2]], data, env)
    stretch <- eval(x[[3]], data, env)
    return(check_stress_data(stretch, stress))
  }
  if (is.data.frame(x) || is.list(x) || is.matrix(x)) {
    cols <- if (is.matrix(x)) colnames(x) else names(x)
    wanted <- c(stretch = "stretch", stress = "stress")
    if (!is.null(y)) {
      if (!is.character(y) || length(y) != 2 || anyNA(y)) {
        input_error("with a data frame x, y must name its stretch and stress columns, ",
                    "as in c(\"stretch\", \"stress\"); not ", show_value(y), ".")
      }
      wanted[] <- y
      if (!is.null(names(y)) && all(c("stretch", "stress") %in% names(y))) {
        wanted[] <- y[c("stretch", "stress")]
      }
    }
    miss <- setdiff(wanted, cols)
    if (length(miss)) {
      input_error("x has no column", if (length(miss) > 1) "s", " named ",
                  paste(miss, collapse = " and "), "; name the columns stretch and stress, ",
                  "give their names in y, or use a formula.")
    }
    col <- function(nm) if (is.matrix(x)) x[, nm] else x[[nm]]
    return(check_stress_data(col(wanted[["stretch"]]), col(wanted[["stress"]])))
  }
  if (is.null(y)) {
    input_error("y (the stresses) is missing; give stretch and stress vectors, a data frame ",
                "or a formula.")
  }
  check_stress_data(x, y)
}

# The stretch range beyond the unloaded state, which the defaults scale with.
strain_range <- function(data, what) {
  r <- max(data$stretch) - 1
  if (!(r > 0)) {
    input_error("the largest stretch in the data is ", show_value(max(data$stretch)),
                ", so no ", what, " can be derived from the data; give ", what,
                " explicitly.")
  }
  r
}

# Stretch-stress data: equal lengths, at least two points and at most the
# number of points the likelihood can handle, positive finite stretches,
# finite stresses. Returns a data frame sorted by stretch.
max_data_points <- 65535

check_stress_data <- function(stretch, stress) {
  stretch <- check_numeric_vector(stretch, "stretch", positive = TRUE)
  stress <- check_numeric_vector(stress, "stress")
  if (length(stretch) != length(stress)) {
    input_error("stretch and stress must have the same length, not ", length(stretch),
                " and ", length(stress), ".")
  }
  if (length(stretch) < 2) {
    input_error("the data must have at least 2 points (stretch-stress pairs), not ",
                length(stretch), ".")
  }
  if (length(stretch) > max_data_points) {
    input_error("the data must have at most ", max_data_points,
                " points (the limit of the likelihood), not ", length(stretch), ".")
  }
  ord <- order(stretch)
  data.frame(stretch = stretch[ord], stress = stress[ord])
}


# The average relative error that ranks the closest fits divides by the
# stresses, so a zero stress beyond the reference point makes it infinite.
warn_zero_stress <- function(data) {
  zero <- which(data$stress[-1] == 0) + 1
  if (length(zero)) {
    warning("the stress is 0 at ", length(zero), " data point", if (length(zero) > 1) "s",
            " besides the one with the smallest stretch (stretch ",
            paste(format(utils::head(data$stretch[zero], 3)), collapse = ", "),
            if (length(zero) > 3) ", ...", "), so the average relative error of every fit ",
            "is infinite and the closest-fits table cannot rank fits. The posterior is not ",
            "affected.", call. = FALSE)
  }
}
