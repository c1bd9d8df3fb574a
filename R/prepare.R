# Preparation of a raw tensile test: from a curve as a load frame records it
# to calibration-ready stretch-stress data, with an account of every step.

#' Prepare a tensile test for calibration
#'
#' Turns a stress-strain curve as a load frame records it into the
#' stretch-stress data that [calibrate()] takes, and gives an account of
#' what it did. The steps, in this order, each reported:
#' \enumerate{
#'   \item **Missing values.** Rows with NA in either column are removed and
#'     counted.
#'   \item **Deformation.** Engineering strain \eqn{(L - L_0)/L_0} becomes
#'     stretch \eqn{L/L_0 = 1 +} strain (strain in percent: 1 + strain /
#'     100); stretch is taken as it is. Give `deformation`; when it is left
#'     out it is guessed, with a message, from where the curve starts
#'     before how far it goes: values that start between 0.5 and 1.1 and
#'     stay below 4 are stretch (stretches start near 1; short ligaments
#'     reach 3); values below 0.5 are strain (no stretched tendon is that
#'     short), as a fraction when none exceeds 0.5 (50% strain) and in
#'     percent otherwise; other values above 2 are strain in percent;
#'     anything else is stretch. A declared strain whose values start near
#'     1 is refused (as a fraction) or warned about (in percent). (True, logarithmic strain must be converted with `exp()`
#'     first.)
#'   \item **Loading branch.** The rows must be in the order recorded. When
#'     the stretch turns back (falls from a maximum, or rises from a minimum,
#'     by more than 2% of its range) the curve has unloading parts or cycles,
#'     and only one loading branch is kept, from a minimum of the stretch to
#'     the next maximum. Tendon unloads along a lower path than it loads
#'     (hysteresis), which the elastic models do not describe, and pooling
#'     the branches would average the two. By default the last loading
#'     branch is kept: with preconditioning cycles, the last loading is the
#'     repeatable response that is usually reported. A curve that never
#'     turns back is kept whole; one whose stretch only falls (an unloading
#'     curve, or rows in reverse) too, with a warning.
#'   \item **Zero offset** (`offset`). The models have no stress at stretch
#'     1, so a load cell that reads a little off zero with the tendon
#'     unloaded biases the fit. `offset = "auto"` subtracts the stress at the
#'     start of the curve (its smallest stretch), read from a straight line
#'     fitted to the 5% of the points with the lowest stretches (at least 5
#'     points): the reading of the unloaded (or slack) tendon. This assumes
#'     that the curve is nearly straight over those points (slack, or the
#'     start of the toe); a start that already bends upwards reads a little
#'     low. A number is subtracted as it is; `NULL` subtracts nothing, but the account says
#'     how far the start of the curve lies from zero.
#'   \item **Preload** (`preload`). The common convention of tendon testing:
#'     the reference length (stretch 1, zero strain) is the length at which a
#'     small preload is reached, and the strain and the stress are zeroed
#'     there. The reference is where the stress (after the offset) last rises
#'     through `preload` before the curve's largest stress (by linear
#'     interpolation between the points on either side), so that noise in
#'     the slack region does not set it. The stretches are divided by the
#'     stretch there, `preload` is subtracted from the stresses, and the
#'     points before it (the slack) are left out. The model parameters then
#'     describe the tendon from the preloaded length on.
#'   \item **Length.** A curve of more than `max_points` points (at most
#'     65535, the likelihood's limit) is reduced along the stretch: the
#'     points, in stretch order, are taken in groups of `k` neighbours (`k`
#'     the smallest number that is enough), and each group is replaced by its
#'     mean stretch and mean stress (`reduce = "bin"`; every mean has the
#'     same noise variance, as the likelihood's common noise variance
#'     assumes) or by its first point (`"thin"`, which keeps the noise of
#'     single measurements).
#' }
#' The stress unit (`unit`) is kept with the data: [calibrate()] stores it
#' with the account, and the printed fit, its summary and its plots label
#' the stresses and moduli with it. The stresses are converted only from a
#' known unit to a given one (see below): the priors scale with the data, so
#' any unit works.
#'
#' @section Force, extension and units:
#' `x` can be a read of a load frame's export ([read_tensile()]), or a data
#' frame whose columns are found by their names and units: a stretch,
#' strain or extension (displacement) column, and a stress or force (load)
#' column. Stress and stretch or strain columns are taken first. Units come
#' from the read, from headers such as `"Stress (MPa)"`, `"Strain (%)"` or
#' `"Load [kPa]"` (a stress unit makes a column a stress, a force unit a
#' force, a length unit an extension), or from `column_units`; the account
#' says where each came from. A strain in `%` is strain in percent, one in
#' `mm/mm` a fraction; a header's stress unit becomes `unit` when `unit` is
#' not given, and a stress column in a known unit is converted to a given
#' `unit` such as `"kPa"`.
#'
#' A force becomes stress = force / area, in MPa (force in N over area in
#' mm², converted from kN, mN, µm², ...), or in `unit` when that is a stress
#' unit. An extension becomes stretch = 1 + extension / gauge length, both
#' in mm (converted from µm, cm, ...). The area is `area`, or the area,
#' the diameter (of a circle) or the width and thickness in the metadata of
#' the read; the gauge length is `gauge_length` or the metadata's. A value
#' without a unit is in mm or mm². When both a stress and a force column are
#' present the stress column is used, and checked against force / area
#' (the slope of a line through the origin): a disagreement beyond 1% is a
#' warning.
#'
#' A set of reads (several files, from [read_tensile()]) gives a named list
#' of prepared curves, one per specimen, with the table of specimens in the
#' attribute `"groups"`: what [calibrate_study()] takes. A specimen that
#' cannot be prepared is reported by name in a warning and left out.
#'
#' @section Checks of the data:
#' [calibrate()], [default_priors()] and [find_start()] take stretches.
#' They refuse data that look like strain (values below 0.5, values above 2
#' that do not start near 1, values above 4, or none above 1), with a hint
#' to this function; stress and stretch the wrong way round (a formula
#' `stretch ~ stress`), a constant stress and points all at one stretch are
#' refused too. [calibrate()] warns when
#' stretches below 1 are present, when most stresses are negative, and when
#' the mean stress of the 5% of the points with the lowest stretches (at
#' least 3) lies more than three standard errors below zero, the noise sd
#' estimated from the second differences of the stresses in stretch order
#' (a load-cell offset, which `offset` tares).
#'
#' Their formula interface reads the formula as [stats::lm()] does, through
#' [stats::model.frame()]: one response and one predictor, each a variable
#' or an `I()` expression. So `stress ~ stretch^2` means `stress ~ stretch`
#' (`^` is crossing), `stress ~ I(1 + strain / 100)` converts a strain in
#' percent, and transforms such as `log(stress) ~ stretch` are refused: the
#' models describe the stresses themselves. Values must be plain doubles or
#' integers: classed numbers (`integer64`, `units`, ...) are refused, naming
#' the class, since reading their storage as doubles gives other numbers.
#'
#' @param x The curve, in the order recorded: a numeric vector of stretches
#'   or strains (with the stresses in `y`), a data frame with columns
#'   `stretch` (or `strain`) and `stress` (other names can be given in `y`,
#'   deformation first; force and extension columns are found too, see
#'   Force, extension and units), a formula `stress ~ strain` whose
#'   variables are taken from `data`, read as in [calibrate()], or what
#'   [read_tensile()] returns (one export, or a set of them).
#' @param y The stresses, when `x` is a vector; or the two column names when
#'   `x` is a data frame or a read export, the deformation first, then the
#'   stress (or force).
#' @param data A data frame for the formula interface.
#' @param deformation What the first column holds: `"stretch"`, `"strain"`
#'   (strain as a fraction), `"percent"` (strain in percent) or
#'   `"extension"` (a length, with `gauge_length`). `NULL` takes it from the
#'   column's unit or name, or else guesses it, with a message.
#' @param unit The stress unit, a label such as `"MPa"`, `"kPa"` or `"Pa"`;
#'   `NULL` when not known.
#' @param branch Which loading branch to keep when the curve has unloading
#'   parts or cycles: `"last"` (default), `"first"`, or its number.
#' @param offset The zero offset of the stresses: `NULL` (none subtracted),
#'   `"auto"` (estimated, see Details), or a number in the stress unit.
#' @param preload `NULL`, or the preload (a positive stress, in the stress
#'   unit, measured from the zero after `offset`) at which stretch 1 is set.
#' @param max_points The largest number of points to keep, from 2 to 65535.
#' @param reduce How a longer curve is reduced: `"bin"` (means of groups of
#'   neighbouring points) or `"thin"` (every `k`-th point).
#' @param area The cross-section, for a stress computed from force: a
#'   number in mm², or a number with its unit (`"0.0924 mm^2"`, `"92400
#'   µm^2"`). `NULL` takes it from the metadata of a read.
#' @param gauge_length The gauge length, for a stretch computed from
#'   extension: a number in mm, or with its unit (`"13.08 mm"`, `"800 µm"`).
#'   `NULL` takes it from the metadata of a read.
#' @param column_units Units of columns of `x`, named by column, such as
#'   `c(Load = "kN", Extension = "mm")`; they replace the units read or
#'   found in the headers.
#' @param quiet `FALSE` (default) to show the account as a message;
#'   `TRUE` to keep it for [print()] only.
#' @return A data frame of class `quillmere_data` with columns `stretch` and
#'   `stress`, sorted by stretch, ready for [calibrate()],
#'   [default_priors()] and [find_start()] (which take it as `x`, alone).
#'   Its attribute `"preparation"` is a list: `unit`, `account` (the
#'   account, one sentence a step), `deformation`, `rows` (`read`, the number
#'   of rows read, and `na`, the rows with NA), `branch` (`n_loading`
#'   branches, the number of the one `kept`, and its `rows` in the input),
#'   `offset` (the value subtracted, or 0), `preload` (`NULL`, or the
#'   `stretch` of the curve at the preload and the number of
#'   `slack_points` left out) and `group` (the group size of the
#'   reduction, 1 when none). Printing it shows the account and the first
#'   rows; subsetting its rows keeps it prepared and adds a line to the
#'   account.
#' @seealso [calibrate()]; the vignette "Calibrating a tensile test"
#'   (`vignette("tensile-test", package = "Quillmere")`).
#' @examples
#' # A load-and-unload cycle in percent strain, with an offset and a gap
#' x <- tendon_example$stretch
#' raw <- data.frame(strain = 100 * (c(x, rev(x)[-1]) - 1),
#'                   stress = c(tendon_example$stress,
#'                              0.8 * rev(tendon_example$stress)[-1]) - 0.2)
#' raw$stress[7] <- NA
#' d <- prepare_tensile(raw, deformation = "percent", unit = "MPa", offset = "auto")
#' d
#'
#' # Stretch 1 at a preload of 0.5 MPa
#' d2 <- prepare_tensile(raw, deformation = "percent", unit = "MPa", offset = "auto",
#'                       preload = 0.5, quiet = TRUE)
#' attr(d2, "preparation")$preload
#' \donttest{
#' fit <- calibrate(d, chain_len = 3000)
#' fit$data_info$account
#' }
#' @export
prepare_tensile <- function(x, y = NULL, data = NULL, deformation = NULL, unit = NULL,
                            branch = "last", offset = NULL, preload = NULL,
                            max_points = 65535, reduce = c("bin", "thin"),
                            area = NULL, gauge_length = NULL, column_units = NULL,
                            quiet = FALSE) {
  if (inherits(x, "quillmere_tensile_set")) {
    args <- list(y = y, data = data, deformation = deformation, unit = unit, branch = branch,
                 offset = offset, preload = preload, max_points = max_points, reduce = reduce,
                 area = area, gauge_length = gauge_length, column_units = column_units)
    return(prepare_tensile_set(x, args, check_flag(quiet, "quiet")))
  }
  if (!is.null(deformation)) {
    deformation <- check_choice(deformation, "deformation", c(names(deformation_kinds),
                                                              "extension"))
  }
  unit <- check_unit(unit)
  branch <- check_branch(branch)
  if (!is.null(offset) && !identical(offset, "auto")) {
    if (is.character(offset)) {
      input_error("offset must be NULL, \"auto\" or a number, not ", show_value(offset), ".")
    }
    offset <- check_number(offset, "offset")
  }
  if (!is.null(preload)) preload <- check_number(preload, "preload", lower = 0, lower_open = TRUE)
  max_points <- check_count(max_points, "max_points", lower = 2, upper = max_data_points)
  reduce <- check_choice(reduce, "reduce", c("bin", "thin"))
  quiet <- check_flag(quiet, "quiet")

  src <- tensile_columns(x, y, data, deformation, unit, area, gauge_length, column_units)
  cols <- if (is.null(src)) curve_columns(x, y, data, first = c("stretch", "strain")) else src$cols
  if (!is.null(src)) unit <- src$unit
  if (is.null(src) && identical(deformation, "extension")) {
    input_error("deformation = \"extension\" needs x as a data frame or a read of an export ",
                "(read_tensile()), with the gauge length in its metadata or in gauge_length.")
  }
  n_read <- length(cols$stretch)
  cols <- complete_rows(cols, stats::na.omit)
  rows <- setdiff(seq_len(n_read), cols$na_action)
  if (length(rows) < 2) {
    input_error("the curve has ", length(rows), " complete row", if (length(rows) != 1) "s",
                " (", n_read, " read); a calibration needs at least 2.")
  }
  account <- c(paste0("Read ", n_read, " rows", if (!is.null(unit)) paste0(", stresses in ", unit),
                      "."),
               if (length(cols$na_action)) {
                 paste0("Removed ", rows_text(cols$na_action, n_read), " with NA.")
               }, src$account)
  def <- if (is.null(src$known)) deformation_step(cols$stretch, deformation) else
    known_deformation(cols$stretch, src$known)
  br <- branch_step(def$stretch, rows, branch)
  keep <- br$keep[order(def$stretch[br$keep])]
  curve <- list(stretch = def$stretch[keep], stress = cols$stress[keep])
  off <- offset_step(curve, offset, unit)
  pre <- preload_step(off$curve, preload, unit)
  red <- reduce_step(pre$curve, max_points, reduce)
  d <- check_stress_data(red$curve$stretch, red$curve$stress)
  account <- c(account, def$account, br$account, off$account, pre$account, red$account,
               curve_notes(d))
  prep <- list(unit = unit, account = account, deformation = def$kind,
               rows = list(read = n_read, na = cols$na_action), branch = br$info,
               offset = off$value, offset_auto = identical(offset, "auto"),
               preload = pre$info, group = red$group)
  out <- structure(d, class = c("quillmere_data", "data.frame"), preparation = prep)
  if (!quiet) message(paste(format_account(out), collapse = "\n"))
  out
}

# The ways of giving the deformation and their labels.
deformation_kinds <- c(stretch = "stretch", strain = "strain as a fraction",
                       percent = "strain in percent")

# A stretch curve starts near 1 (or a little below, before the tendon is
# taut) and stays below this stretch.
stretch_start_limit <- 1.1
stretch_reach <- 4

# What a column of deformations most likely holds: list(kind, label,
# reason). Stretches of a tendon in tension start near 1 and stay well
# below 2 (ligaments below 4); strains start near 0, as a fraction below
# 0.5 (50%).
guess_deformation <- function(v) {
  lo <- min(v)
  hi <- max(v)
  span <- paste0("the values run from ", signif(lo, 4), " to ", signif(hi, 4))
  kind <- "stretch"
  reason <- span
  if (lo >= 0.5 && lo <= stretch_start_limit && hi <= stretch_reach) {
    # A curve that starts near 1 is a stretch, however far it goes (short
    # ligaments reach stretches above 3); strains start near 0.
    if (hi > 2) reason <- paste0(span, ", starting near 1 as a stretch does")
  } else if (hi > 2 && lo >= 0.5) {
    kind <- "percent"
    reason <- paste0(span, if (hi > stretch_reach) {
      paste0(", and no tendon or ligament reaches a stretch above ", stretch_reach)
    } else {
      ", and a curve starting that far above 1 is not a stretch from the unloaded length"
    })
  } else if (lo < 0.5) {
    kind <- if (hi > 0.5) "percent" else "strain"
    reason <- paste0(span, ", and no stretched tendon is shorter than half its length",
                     if (kind == "percent") "; as a fraction, strains above 0.5 would be 50%")
  }
  list(kind = kind, label = deformation_kinds[[kind]], reason = reason)
}

deformation_step <- function(v, kind) {
  guessed <- is.null(kind)
  g <- guess_deformation(v)
  if (guessed) {
    kind <- g$kind
    message("prepare_tensile(): the deformation is taken to be ", g$label, " (", g$reason,
            "); give deformation = \"", kind, "\" to say so.")
  }
  if (!guessed) check_declared_deformation(v, kind, g)
  stretch <- switch(kind, stretch = v, strain = 1 + v, percent = 1 + v / 100)
  how <- switch(kind, stretch = "used as it is",
                strain = "converted to stretch = 1 + strain",
                percent = "converted to stretch = 1 + strain / 100")
  list(stretch = stretch, kind = kind,
       account = paste0("Deformation: ", deformation_kinds[[kind]],
                        if (guessed) paste0(" (guessed: ", g$reason, ")") else " (given)",
                        ", ", how, "."))
}

# A declared strain whose values start near 1, as stretches do: strain as
# a fraction would be 90% or more from the first point (an error); strain
# in percent a curve of a few percent that starts near 1% (a warning, as it
# is possible).
check_declared_deformation <- function(v, kind, g) {
  if (kind == "stretch" || g$kind != "stretch") return(invisible())
  lo <- min(v)
  if (!(lo >= 0.9 && lo <= stretch_start_limit)) return(invisible())
  msg <- paste0("deformation = \"", kind, "\", but ", g$reason, ", which look like stretches ",
                "(they start near 1; a strain starts near 0): as ", deformation_kinds[[kind]],
                " they would become stretches from ", signif(1 + lo / if (kind == "percent") 100 else 1, 4),
                " to ", signif(1 + max(v) / if (kind == "percent") 100 else 1, 4),
                ". If the values are stretches, give deformation = \"stretch\".")
  if (kind == "strain") input_error(msg)
  warning(msg, call. = FALSE)
}

# The indices of a curve's turning points in recording order: the first
# point, then every maximum or minimum of the stretch after which it moves
# back by more than `h`, and the last extreme. A curve that never turns back
# gives its first and last points.
turning_points <- function(x, h) {
  n <- length(x)
  up <- which(x - cummin(x) > h)[1]
  down <- which(cummax(x) - x > h)[1]
  if (is.na(up) && is.na(down)) return(c(1L, n))
  dir <- if (is.na(down) || (!is.na(up) && up < down)) 1 else -1
  piv <- 1L
  from <- 1L
  repeat {
    seg <- x[from:n]
    back <- if (dir > 0) cummax(seg) - seg else seg - cummin(seg)
    at <- which(back > h)[1]
    part <- if (is.na(at)) seg else seg[seq_len(at)]
    ext <- from - 1L + if (dir > 0) which.max(part) else which.min(part)
    piv <- c(piv, ext)
    if (is.na(at)) return(piv)
    from <- ext
    dir <- -dir
  }
}

# A reversal of the stretch by more than this share of its range ends a
# branch.
branch_tolerance <- 0.02

branch_step <- function(stretch, rows, branch) {
  piv <- turning_points(stretch, branch_tolerance * diff(range(stretch)))
  all <- seq_along(stretch)
  n_seg <- length(piv) - 1
  if (n_seg == 1) {
    if (stretch[length(stretch)] < stretch[1]) {
      # Rows given in reverse are possible; a curve recorded while unloading
      # is not what the models describe.
      warning("the curve only unloads: the stretch falls from ", signif(stretch[1], 4), " to ",
              signif(stretch[length(stretch)], 4), " in the order given. The models describe ",
              "loading, and tendon unloads along a lower path; give the loading branch, or ",
              "the rows in the order recorded if they were reversed.", call. = FALSE)
      return(list(keep = all, info = list(n_loading = 0, kept = 0, rows = rows),
                  account = paste0("Branches: the stretch only falls in the order given (an ",
                                   "unloading curve, or rows in reverse); kept whole.")))
    }
    return(list(keep = all, info = list(n_loading = 1, kept = 1, rows = rows),
                account = "Branches: the stretch never turns back, so the whole curve is loading."))
  }
  up <- which(diff(stretch[piv]) > 0)
  if (!length(up)) {
    input_error("the curve has no loading branch: the stretch only falls in the order ",
                "recorded. Give the rows in the order recorded.")
  }
  k <- if (identical(branch, "last")) length(up) else if (identical(branch, "first")) 1 else branch
  if (k > length(up)) {
    input_error("branch = ", k, " asks for a loading branch the curve does not have: it has ",
                length(up), ".")
  }
  seg <- up[k]
  keep <- piv[seg]:piv[seg + 1]
  n_unload <- n_seg - length(up)
  span <- function(i) paste0("rows ", rows[min(i)], "-", rows[max(i)])
  which_one <- if (length(up) == 1) "the loading branch" else
    paste0(if (k == length(up)) "the last" else if (k == 1) "the first" else
      paste0("number ", k), " of the ", length(up), " loading branches")
  why <- if (length(up) > 1 && k == length(up)) {
    "after preconditioning cycles the last loading is the repeatable response"
  } else {
    "the elastic models describe loading, and the unloading path is lower (hysteresis)"
  }
  list(keep = keep, info = list(n_loading = length(up), kept = k, rows = rows[keep]),
       account = paste0("Branches: the stretch turns back ",
                        if (n_seg == 2) "once" else paste(n_seg - 1, "times"),
                        " (by more than ", 100 * branch_tolerance,
                        "% of its range): ", length(up), " loading and ", n_unload,
                        " unloading branch", if (n_unload != 1) "es", ". Kept ", which_one,
                        " (", span(keep), ", ", length(keep), " points), left out ",
                        length(stretch) - length(keep), " points: ", why, "."))
}

# The stress at the start of a curve sorted by stretch: the intercept at
# its smallest stretch of a straight line through the lowest `start_share`
# of its points (at least `offset_min_points`); their mean when those
# points share one stretch.
offset_min_points <- 5

start_stress <- function(curve) {
  n <- length(curve$stretch)
  k <- min(n, max(offset_min_points, ceiling(start_share * n)))
  x <- curve$stretch[seq_len(k)] - curve$stretch[1]
  y <- curve$stress[seq_len(k)]
  value <- if (diff(range(x)) > 0) unname(stats::.lm.fit(cbind(1, x), y)$coefficients[1]) else
    mean(y)
  list(value = value, k = k)
}

offset_step <- function(curve, offset, unit) {
  est <- start_stress(curve)
  u <- if (is.null(unit)) "" else paste0(" ", unit)
  shown <- function(v) paste0(signif(v, 3), u)
  how <- paste0("a straight line through its ", est$k, " points of lowest stretch, read at ",
                "the smallest stretch")
  if (is.null(offset)) {
    return(list(curve = curve, value = 0,
                account = paste0("Zero offset: none subtracted; the curve starts at a stress ",
                                 "of ", shown(est$value), " (", how, "), which offset = ",
                                 "\"auto\" would subtract.")))
  }
  value <- if (identical(offset, "auto")) est$value else offset
  curve$stress <- curve$stress - value
  list(curve = curve, value = value,
       account = paste0("Zero offset: ", shown(value), " subtracted from every stress (",
                        if (identical(offset, "auto")) {
                          paste0("offset = \"auto\": the stress at the start of the curve, ",
                                 "from ", how, "; calibrate() estimates the remainder")
                        } else "given", ")."))
}

preload_step <- function(curve, preload, unit) {
  if (is.null(preload)) {
    return(list(curve = curve, info = NULL,
                account = "Preload: none; stretch 1 is the reference length of the input."))
  }
  s <- curve$stress
  u <- if (is.null(unit)) "" else paste0(" ", unit)
  top <- which.max(s)
  if (s[top] < preload) {
    input_error("preload: the stress never reaches the preload of ", preload, u,
                " (the largest stress is ", signif(s[top], 4), u, ").")
  }
  below <- which(s[seq_len(top)] < preload)
  if (!length(below)) {
    input_error("preload: the stress is at or above the preload of ", preload, u, " from ",
                "the smallest stretch on, so the preloaded state is not in the curve; give ",
                "a smaller preload, or none.")
  }
  i <- max(below)
  x <- curve$stretch
  at <- x[i] + (preload - s[i]) / (s[i + 1] - s[i]) * (x[i + 1] - x[i])
  keep <- seq.int(i + 1, length(x))
  out <- list(stretch = x[keep] / at, stress = s[keep] - preload)
  list(curve = out, info = list(stretch = at, slack_points = i),
       account = paste0("Preload: stretch 1 and stress 0 set where the stress last rises ",
                        "through ", preload, u, " (at stretch ", signif(at, 6),
                        "); the stretches divided by ", signif(at, 6), ", ", preload, u,
                        " subtracted from the stresses, and the ", i, " slack point",
                        if (i != 1) "s", " before it left out."))
}

reduce_step <- function(curve, max_points, reduce) {
  n <- length(curve$stretch)
  if (n <= max_points) {
    return(list(curve = curve, group = 1,
                account = paste0("Points: ", n, ", all kept (at most ", max_points, ").")))
  }
  k <- ceiling(n / max_points)
  group <- ceiling(seq_len(n) / k)
  if (reduce == "bin") {
    size <- tabulate(group)
    out <- lapply(curve, function(v) as.vector(rowsum(v, group, reorder = FALSE)) / size)
    how <- paste0("replaced groups of ", k, " neighbouring points along the stretch by their ",
                  "means (each mean has the same noise variance)")
  } else {
    first <- !duplicated(group)
    out <- lapply(curve, `[`, first)
    how <- paste0("kept every ", ordinal(k), " point along the stretch")
  }
  list(curve = out, group = k,
       account = paste0("Points: ", n, " reduced to ", length(out$stretch), " (at most ",
                        max_points, "): ", how, "."))
}

# Remarks on the prepared curve that calibrate() would warn about.
curve_notes <- function(d) {
  c(if (anyDuplicated(d$stretch)) {
    paste0("Note: ", sum(duplicated(d$stretch)), " point", if (sum(duplicated(d$stretch)) > 1)
      "s repeat" else " repeats", " the stretch of another point; kept as repeated measurements.")
  },
  if (any(d$stretch < 1)) {
    paste0("Note: ", sum(d$stretch < 1), " stretch", if (sum(d$stretch < 1) > 1) "es are" else
      " is", " below 1 (the smallest is ",
           signif(min(d$stretch), 6), "); preload = sets stretch 1 where the tendon is taut.")
  },
  if (mean(d$stress < 0) > 0.5) {
    paste("Note: most stresses are negative; if the load frame counts tension as negative,",
          "change their sign.")
  })
}

check_unit <- function(unit) {
  if (is.null(unit)) return(NULL)
  if (!is.character(unit) || length(unit) != 1 || is.na(unit) || !nzchar(trimws(unit))) {
    input_error("unit must be the stress unit as a label such as \"MPa\", or NULL; not ",
                show_value(unit), ".")
  }
  trimws(unit)
}

check_branch <- function(branch) {
  if (is.character(branch) && length(branch) == 1 && branch %in% c("last", "first")) {
    return(branch)
  }
  if (!is.numeric(branch)) {
    input_error("branch must be \"last\", \"first\" or the number of a loading branch, not ",
                show_value(branch), ".")
  }
  check_count(branch, "branch", lower = 1)
}

is_prepared <- function(x) inherits(x, "quillmere_data") && is.list(attr(x, "preparation"))

# The account as printed: a heading and one line a step.
format_account <- function(x) {
  prep <- attr(x, "preparation")
  c(paste0("Tensile test prepared for calibrate(): ", nrow(x), " points, stretch ",
           signif(min(x$stretch), 5), " to ", signif(max(x$stretch), 5), ", stress ",
           signif(min(x$stress), 4), " to ", signif(max(x$stress), 4),
           if (!is.null(prep$unit)) paste0(" ", prep$unit), "."),
    paste0("  ", prep$account))
}

#' @export
print.quillmere_data <- function(x, n = 6, ...) {
  if (!is_prepared(x)) return(NextMethod())
  cat(format_account(x), sep = "\n")
  cat("\n")
  print(utils::head(plain_frame(x), n), ...)
  if (nrow(x) > n) cat("... ", nrow(x) - n, " more rows\n", sep = "")
  invisible(x)
}

# Subsetting keeps a prepared curve prepared, with a line in its account,
# as long as both columns remain; anything else is a plain data frame.
#' @export
`[.quillmere_data` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) out <- plain_frame(out)
  if (!is_prepared(x) || !is.data.frame(out) || !all(c("stretch", "stress") %in% names(out))) {
    return(out)
  }
  prep <- attr(x, "preparation")
  if (nrow(out) != nrow(x) || !identical(out$stretch, x$stretch)) {
    prep$account <- c(prep$account, paste0("Rows selected afterwards: ", nrow(out), " of ",
                                           nrow(x), " points kept."))
  }
  structure(out, class = c("quillmere_data", "data.frame"), preparation = prep)
}

plain_frame <- function(x) {
  attr(x, "preparation") <- NULL
  class(x) <- "data.frame"
  x
}

# The lines of the printed fit that describe its data: the stress unit and
# whether the data were prepared or had rows left out for NA.
data_info_text <- function(info) {
  parts <- c(if (!is.null(info$unit)) paste0("stresses and moduli in ", info$unit),
             if (!is.null(info$account)) "prepared by prepare_tensile() (see $data_info$account)",
             if (length(info$na_action)) {
               paste0(length(info$na_action), " row", if (length(info$na_action) > 1) "s",
                      " with NA left out")
             })
  if (length(parts)) paste0("Data: ", paste(parts, collapse = "; "), "\n") else character(0)
}

# An axis label with the stress unit in parentheses, when it is known.
with_unit <- function(label, unit) if (is.null(unit)) label else paste0(label, " (", unit, ")")
