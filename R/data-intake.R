# Data intake: stretch-stress data from vectors, a data frame, a formula or
# prepare_tensile(), checked and sorted by stretch, and the warnings about
# the data.

# Collects stretch-stress data from two vectors, a data frame (columns
# `stretch` and `stress`, or the two names given in `y`), a formula
# `stress ~ stretch` read in `data`, or the result of prepare_tensile().
# Rows with NA are handled by `na.action`. Returns the checked data frame,
# sorted by stretch, with an attribute "data_info": list(unit, account,
# na_action) (the stress unit and the preparation account of prepared data,
# the rows left out for NA). `warn` adds the warnings about data that look
# unprepared (`offset_warning = FALSE` all but the one about an apparent
# offset, for a calibration that estimates it).
stress_data <- function(x, y = NULL, data = NULL, na.action = getOption("na.action"),
                        warn = FALSE, offset_warning = TRUE) {
  # A read export is prepared as prepare_tensile() does by default; the
  # account goes with the data.
  if (inherits(x, "quillmere_tensile")) x <- prepare_tensile(x, quiet = TRUE)
  if (is_prepared(x)) {
    refuse_unused(list(y = y, data = data), "with data from prepare_tensile()")
    d <- check_stress_data(x$stretch, x$stress)
    prep <- attr(x, "preparation")
    info <- list(unit = prep$unit, account = prep$account, na_action = NULL,
                 offset_auto = isTRUE(prep$offset_auto))
  } else {
    cols <- complete_rows(curve_columns(x, y, data), na.action)
    check_swapped(cols, inherits(x, "formula"))
    if (warn) check_recording_order(cols$stretch)
    d <- check_stress_data(cols$stretch, cols$stress)
    if (length(cols$na_action)) message(cols$announce)
    info <- list(unit = NULL, account = NULL, na_action = cols$na_action)
  }
  if (warn) warn_unprepared(d, offset_warning)
  attr(d, "data_info") <- info
  d
}

# Arguments that the chosen way of giving the data does not use must be
# NULL: an error names them.
refuse_unused <- function(args, context, hint = "leave it out") {
  given <- names(args)[!vapply(args, is.null, logical(1))]
  if (length(given)) {
    input_error(paste(given, collapse = " and "), if (length(given) > 1) " are" else " is",
                " not used ", context, "; ", hint, ".")
  }
}

# The two columns of a curve, unchecked and in the given order:
# list(stretch, stress). The first column of a data frame is the first of
# the names in `first` that it has (prepare_tensile() also looks for a
# strain column).
curve_columns <- function(x, y, data, first = "stretch") {
  if (missing(x) || is.null(x)) {
    input_error("x must be the ", first[1], "s, a data frame with columns ", first[1],
                " and stress, or a formula stress ~ ", first[1], ".")
  }
  if (inherits(x, "formula")) {
    refuse_unused(list(y = y), "with a formula",
                  "leave it out, as the formula names both variables")
    return(formula_columns(x, data, first[1]))
  }
  tabular <- is.data.frame(x) || is.list(x) || is.matrix(x)
  refuse_unused(list(data = data), paste0("unless x is a formula (stress ~ ", first[1], ")"),
                if (tabular) "name the columns of x in y instead" else
                  "give the stresses in y instead")
  if (tabular) return(table_columns(x, y, first))
  if (is.null(y)) {
    input_error("y (the stresses) is missing; give ", first[1], " and stress vectors, a ",
                "data frame or a formula.")
  }
  list(stretch = x, stress = y)
}

table_columns <- function(x, y, first) {
  cols <- if (is.matrix(x)) colnames(x) else names(x)
  wanted <- c(stretch = c(intersect(first, cols), first)[1], stress = "stress")
  if (!is.null(y)) {
    if (!is.character(y) || length(y) != 2 || anyNA(y)) {
      input_error("with a data frame x, y must name its ", first[1], " and stress columns, ",
                  "as in c(\"", first[1], "\", \"stress\"); not ", show_value(y), ".")
    }
    wanted[] <- y
    if (!is.null(names(y)) && all(c("stretch", "stress") %in% names(y))) {
      wanted[] <- y[c("stretch", "stress")]
    }
  }
  miss <- setdiff(wanted, cols)
  if (length(miss)) {
    input_error("x has no column", if (length(miss) > 1) "s", " named ",
                paste(miss, collapse = " and "), "; name the columns ", first[1],
                " and stress, give their names in y, or use a formula",
                if ("strain" %in% setdiff(cols, first)) {
                  " (a strain column goes through prepare_tensile() first)"
                }, ".")
  }
  col <- function(nm) if (is.matrix(x)) x[, nm] else x[[nm]]
  list(stretch = col(wanted[["stretch"]]), stress = col(wanted[["stress"]]))
}

# A formula read as R's modelling functions read it: through terms() and
# model.frame(), so `^` and `*` are crossings (stress ~ stretch^2 means
# stress ~ stretch, as in lm()) and I() protects arithmetic. It must have one
# response and one predictor, each a variable or an I() expression.
formula_columns <- function(f, data, predictor) {
  shown <- deparse1(f)
  allowed <- paste0("one response and one predictor, each a variable or an I() expression, ",
                    "as in stress ~ ", predictor, " or I(force / area) ~ I(1 + strain / 100)")
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    input_error("data must be a data frame holding the variables of the formula, not ",
                show_value(data), ".")
  }
  tt <- tryCatch(stats::terms(f, data = data), error = function(e) {
    input_error("the formula ", shown, " cannot be read: ", conditionMessage(e), ".")
  })
  vars <- as.list(attr(tt, "variables"))[-1]
  plain <- vapply(vars, function(v) is.name(v) || (is.call(v) && identical(v[[1]], quote(I))),
                  logical(1))
  if (length(f) != 3 || attr(tt, "response") != 1 || length(vars) != 2 ||
      length(attr(tt, "term.labels")) != 1 || !is.null(attr(tt, "offset")) ||
      attr(tt, "intercept") != 1) {
    input_error("the formula must have ", allowed, "; not ", shown, ".")
  }
  if (!all(plain)) {
    input_error("the formula ", shown, " transforms ", deparse1(vars[[which(!plain)[1]]]),
                ": the model describes the measured stresses against the stretches, not ",
                "transforms of them. The formula must have ", allowed, ".")
  }
  mf <- tryCatch(stats::model.frame(tt, data = data, na.action = stats::na.pass),
                 error = function(e) {
                   input_error("the variables of the formula ", shown, " cannot be read: ",
                               conditionMessage(e), ".")
                 })
  list(stretch = mf[[2]], stress = mf[[1]])
}

# The rows of both columns that have no NA, chosen by `na.action` in R's
# convention (a function or its name; NULL takes getOption("na.action")):
# na.omit and na.exclude leave the rows with NA out; na.fail stops, with a
# message that counts them. Returns list(stretch, stress, na_action,
# announce), `na_action` the numbers of the rows left out (class "omit" or
# "exclude", as stats::na.omit() gives) or NULL, `announce` the message that
# counts them.
complete_rows <- function(cols, na.action) {
  act <- resolve_na_action(na.action)
  stretch <- check_numeric_vector(cols$stretch, "stretch", na_ok = TRUE)
  stress <- check_numeric_vector(cols$stress, "stress", na_ok = TRUE)
  if (length(stretch) != length(stress)) {
    input_error("stretch and stress must have the same length, not ", length(stretch),
                " and ", length(stress), ".")
  }
  na_rows <- which(is.na(stretch) | is.na(stress))
  if (!length(na_rows)) return(list(stretch = stretch, stress = stress, na_action = NULL))
  rows <- rows_text(na_rows, length(stretch))
  frame <- data.frame(stretch = stretch, stress = stress)
  kept <- tryCatch(act$fun(frame), error = function(e) {
    input_error("the data have NA in ", rows, ", and na.action = ", act$name,
                " refuses them (", conditionMessage(e), "); remove those rows or use ",
                "na.action = na.omit to leave them out.")
  })
  if (!is.data.frame(kept) || !identical(names(kept), names(frame))) {
    input_error("na.action = ", act$name, " must return the data frame without the rows ",
                "with NA, as na.omit does.")
  }
  if (anyNA(kept)) {
    input_error("na.action = ", act$name, " keeps ", rows, " with NA, but every ",
                "data point needs a stretch and a stress; use na.action = na.omit to leave ",
                "them out, or na.fail to stop.")
  }
  left_out <- attr(kept, "na.action")
  if (is.null(left_out)) left_out <- setdiff(seq_len(nrow(frame)), as.integer(rownames(kept)))
  list(stretch = kept$stretch, stress = kept$stress, na_action = left_out,
       announce = paste0(rows_text(left_out, nrow(frame)), " with NA left out of the data, ",
                         "as na.action = ", act$name, " asks."))
}

# The na.action function and the name to show in messages.
resolve_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action) && length(na.action) == 1 && !is.na(na.action)) {
    fun <- tryCatch(match.fun(na.action), error = function(e) NULL)
    if (is.null(fun)) input_error("na.action names no function: ", show_value(na.action), ".")
    return(list(fun = fun, name = na.action))
  }
  if (!is.function(na.action)) {
    input_error("na.action must be a function such as na.omit or na.fail, or its name, not ",
                show_value(na.action), ".")
  }
  known <- list(na.omit = stats::na.omit, na.exclude = stats::na.exclude,
                na.fail = stats::na.fail, na.pass = stats::na.pass)
  hit <- names(known)[vapply(known, identical, logical(1), na.action)]
  list(fun = na.action, name = if (length(hit)) hit[1] else "the given function")
}

# "1 row (row 5)" or "3 rows (rows 2, 5, 9 of 40)".
rows_text <- function(rows, n) {
  shown <- paste(utils::head(rows, 5), collapse = ", ")
  if (length(rows) == 1) return(paste0("1 row (row ", shown, ")"))
  paste0(length(rows), " rows (rows ", shown, if (length(rows) > 5) ", ...", " of ", n, ")")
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
# number of points the likelihood can handle, finite stretches that look
# like stretches (not strains), finite stresses. Returns a data frame sorted
# by stretch.
max_data_points <- 65535

check_stress_data <- function(stretch, stress) {
  stretch <- check_numeric_vector(stretch, "stretch")
  stress <- check_numeric_vector(stress, "stress")
  if (length(stretch) != length(stress)) {
    input_error("stretch and stress must have the same length, not ", length(stretch),
                " and ", length(stress), ".")
  }
  if (length(stretch) < 2) {
    input_error("the data must have at least 2 points (stretch-stress pairs), not ",
                length(stretch), ".")
  }
  check_stretch_scale(stretch)
  if (length(stretch) > max_data_points) {
    input_error("the data must have at most ", max_data_points,
                " points (the limit of the likelihood), not ", length(stretch),
                "; prepare_tensile() reduces a longer curve to ", max_data_points,
                " points by averaging neighbouring points along the stretch.")
  }
  if (diff(range(stretch)) == 0) {
    input_error("every one of the ", length(stretch), " points has the stretch ",
                signif(stretch[1], 6), ", so there is no curve to fit: is this the stretch ",
                "column? A tensile test records the stress at rising stretches.")
  }
  if (diff(range(stress)) == 0) {
    input_error("every one of the ", length(stress), " stresses is ", signif(stress[1], 6),
                ": is this the stress column? A tendon's stress rises with the stretch, and ",
                "a constant cannot inform the model.")
  }
  ord <- order(stretch)
  data.frame(stretch = stretch[ord], stress = stress[ord])
}

# Stress and stretch given the wrong way round (a formula lambda ~ P, or
# the columns swapped): the stretches fail as stretches while the stresses
# look like a stretch curve, starting near 1.
check_swapped <- function(cols, formula) {
  x <- cols$stretch
  y <- cols$stress
  if (!is.numeric(x) || !is.numeric(y) || length(x) < 2 || anyNA(x) || anyNA(y)) return()
  if (guess_deformation(x)$kind == "stretch" && max(x) > 1) return()
  if (!(guess_deformation(y)$kind == "stretch" && max(y) > 1 && min(y) <= 1.1)) return()
  input_error("the stretches run from ", signif(min(x), 4), " to ", signif(max(x), 4),
              " while the stresses run from ", signif(min(y), 4), " to ", signif(max(y), 4),
              ", like stretches: ", if (formula) {
                "the formula looks reversed. The response (left of ~) is the stress, as in stress ~ stretch"
              } else "stretch and stress look swapped; give the stretches first", ".")
}

# Stretches in the order given that turn back (a load-unload curve, or
# cycles) are pooled branches, which prepare_tensile() separates; stretches
# that only fall are an unloading curve or rows in reverse, sorted with a
# warning as prepare_tensile() gives it; stretches merely out of order are
# sorted, with a message.
check_recording_order <- function(stretch) {
  n <- length(stretch)
  if (n < 3 || !all(is.finite(stretch)) || !is.unsorted(stretch)) return(invisible())
  piv <- turning_points(stretch, branch_tolerance * diff(range(stretch)))
  n_seg <- length(piv) - 1
  if (n_seg > 1 && n_seg <= n / 5) {
    input_error("the stretch turns back ", if (n_seg == 2) "once" else paste(n_seg - 1, "times"),
                " in the order given (at row", if (n_seg > 2) "s", " ",
                paste(utils::head(piv[-c(1, length(piv))], 4), collapse = ", "),
                "): this looks like a curve with loading and unloading branches, which ",
                "calibrate() would sort and pool. The models describe loading, and tendon ",
                "unloads along a lower path; prepare_tensile() keeps one loading branch.")
  }
  if (n_seg == 1 && stretch[n] < stretch[1]) {
    warning("the curve only unloads: the stretch falls from ", signif(stretch[1], 4), " to ",
            signif(stretch[n], 4), " in the order given, and calibrate() sorts it by stretch. ",
            "The models describe loading, and tendon unloads along a lower path; give the ",
            "loading branch, or the rows in the order recorded if they were reversed.",
            call. = FALSE)
    return(invisible())
  }
  message("the data are not in the order of the stretch; they are sorted by stretch.")
}

# Stretches below 0.5, above 4, or above 2 without starting near 1, which
# a tendon in tension never shows, are strains (see guess_deformation()); so are values that never exceed 1.
check_stretch_scale <- function(stretch) {
  g <- guess_deformation(stretch)
  convert <- c(strain = "1 + strain", percent = "1 + strain / 100")
  if (g$kind != "stretch") {
    input_error("the stretches look like ", g$label, ": ", g$reason, ". The data must be ",
                "stretches (1 = the unloaded length): give stretch = ", convert[[g$kind]],
                ", or let prepare_tensile(..., deformation = \"", g$kind,
                "\") convert and prepare the curve.")
  }
  if (max(stretch) <= 1) {
    input_error("every stretch is at most 1 (they range from ", signif(min(stretch), 4),
                " to ", signif(max(stretch), 4), "), so the tendon is never stretched: ",
                "the models describe tension. Strains must be converted to stretches (",
                convert[["strain"]], ", or ", convert[["percent"]], " for percent), for ",
                "example by prepare_tensile().")
  }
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

# Warnings about data (sorted by stretch) that look like an unprepared
# tensile test: stretches below 1, mostly negative stresses (tension
# recorded as negative), and stresses at the start of the curve below zero
# by more than the noise explains (a load-cell offset).
warn_unprepared <- function(data, offset_warning = TRUE) {
  n <- nrow(data)
  below <- data$stretch < 1
  if (any(below)) {
    warning(sum(below), " of the ", n, " stretches ", if (sum(below) > 1) "are" else "is",
            " below 1 (the smallest is ",
            signif(min(data$stretch), 6), "), but a tendon in tension is longer than ",
            "unloaded. If stretch 1 should be where the tendon becomes taut, ",
            "prepare_tensile(preload = ) sets it at a preload.", call. = FALSE)
  }
  if (mean(data$stress < 0) > 0.5) {
    warning("most stresses are negative (", sum(data$stress < 0), " of ", n, "), but the ",
            "models describe tension, whose stresses are positive. If the load frame ",
            "counts tension as negative, change the sign of the stresses.", call. = FALSE)
    return(invisible())
  }
  low <- start_offset(data)
  if (offset_warning && !is.null(low) && low$z < -offset_z_limit) {
    warning("the stresses at the smallest stretches are below zero by more than the noise ",
            "explains: the ", low$k, " points of lowest stretch have a mean stress of ",
            signif(low$mean, 3), ", ", signif(-low$z, 3), " standard errors below 0 (noise ",
            "sd ", signif(low$sd, 3), " from the scatter of successive points). This looks ",
            "like a load-cell offset, which the models (no stress at stretch 1) cannot ",
            "follow alone; calibrate(offset = \"estimate\") estimates it with the parameters ",
            "(its default for such data), and prepare_tensile(offset = \"auto\") subtracts ",
            "an estimate of it.", call. = FALSE)
  }
}

# The mean stress of the lowest `start_share` of the points by stretch (at
# least `start_min_points`), with its z score against 0 for the noise sd
# estimated from the second differences of the stresses in stretch order
# (median absolute deviation; a second difference of independent noise has
# 6 times its variance, and removes a locally straight curve). NULL for
# fewer than 2 * start_min_points points.
start_share <- 0.05
start_min_points <- 3
offset_z_limit <- 3

start_offset <- function(data) {
  n <- nrow(data)
  if (n < 2 * start_min_points) return(NULL)
  k <- max(start_min_points, ceiling(start_share * n))
  m <- mean(data$stress[seq_len(k)])
  sd <- noise_sd(data$stress)
  z <- if (sd > 0) m / (sd / sqrt(k)) else if (m < 0) -Inf else 0
  list(k = k, mean = m, sd = sd, z = z)
}

noise_sd <- function(stress) stats::mad(diff(stress, differences = 2)) / sqrt(6)
