# The columns prepare_tensile() works on, from what the load frame gave:
# stress or force, and stretch, strain or extension, found by their names
# and units (in a read of an export file, or in headers such as
# "Stress (MPa)"), with force turned into stress by the area and extension
# into stretch by the gauge length.

# The role of a column from its unit, or else its name.
column_role <- function(name, unit) {
  info <- unit_info(unit)
  n <- tolower(trimws(name))
  by_name <- if (grepl("stretch|lambda|\u03bb", n)) "stretch" else
    if (grepl("strain|epsilon|\u03b5", n)) "strain" else
    if (grepl("stress|sigma|\u03c3", n)) "stress" else
    if (grepl("force|load", n)) "force" else
    if (grepl("extension|displacement|elongation|deformation|disp|position|crosshead|stroke",
              n)) "extension" else
    if (grepl("time", n)) "time" else NA_character_
  if (is.null(info)) return(by_name)
  switch(info$kind, length = "extension", force = "force", stress = "stress",
         strain = if (identical(by_name, "stretch")) "stretch" else "strain",
         time = "time", NA_character_)
}

# Finds the columns of a data frame or a read export and turns them into a
# deformation and a stress. Returns NULL when x is not tabular (vectors and
# formulas keep the plain way), else list(cols, deformation, known, unit,
# account, check).
tensile_columns <- function(x, y, data, deformation, unit, area, gauge_length, column_units) {
  read <- inherits(x, "quillmere_tensile")
  # A formula of two column names, such as `Stress (MPa)` ~ `Strain (%)`,
  # is read as those columns, so that their headers count.
  if (inherits(x, "formula") && is.data.frame(data) && length(x) == 3 &&
      is.name(x[[2]]) && is.name(x[[3]]) &&
      all(c(as.character(x[[2]]), as.character(x[[3]])) %in% names(data)) &&
      any(!is.na(split_header_unit(c(as.character(x[[2]]), as.character(x[[3]])))$unit))) {
    if (!is.null(y)) return(NULL)
    y <- c(as.character(x[[3]]), as.character(x[[2]]))
    x <- data
    data <- NULL
  }
  if (!read && !is.data.frame(x)) {
    refuse_unused(list(area = area, gauge_length = gauge_length, column_units = column_units),
                  "unless x is a data frame or a read of an export (read_tensile())",
                  "give the stresses and the stretches or strains")
    return(NULL)
  }
  if (read) {
    refuse_unused(list(data = data), "with a read of an export (read_tensile())")
    frame <- x$data
    units <- x$units
    meta <- x$metadata
    meta_units <- x$metadata_units
    where <- paste0("the export ", basename(x$file))
  } else {
    frame <- x
    parsed <- split_header_unit(names(x))
    units <- stats::setNames(parsed$unit, names(x))
    meta <- list()
    meta_units <- character(0)
    where <- "x"
  }
  from_header <- !read & !is.na(units)
  if (!is.null(column_units)) {
    if (!is.character(column_units) || is.null(names(column_units)) || anyNA(column_units)) {
      input_error("column_units must be a character vector of units named by column, such ",
                  "as c(Load = \"kN\"); not ", show_value(column_units), ".")
    }
    miss <- setdiff(names(column_units), names(frame))
    if (length(miss)) {
      input_error("column_units names column", if (length(miss) > 1) "s", " ",
                  paste(miss, collapse = ", "), ", which ", where, " does not have.")
    }
    units[names(column_units)] <- column_units
    from_header[names(column_units)] <- FALSE
  }
  from_arg <- names(frame) %in% names(column_units)
  short <- if (read) names(frame) else split_header_unit(names(frame))$name
  roles <- vapply(seq_along(frame), function(j) column_role(short[j], units[[j]]),
                  character(1))
  names(roles) <- names(frame)
  numeric_col <- vapply(frame, is.numeric, logical(1))
  roles[!numeric_col] <- NA

  if (!is.null(y)) {
    if (!is.character(y) || length(y) != 2 || anyNA(y)) {
      input_error("with a data frame x, y must name its deformation and stress (or force) ",
                  "columns, as in c(\"strain\", \"stress\"); not ", show_value(y), ".")
    }
    miss <- setdiff(y, names(frame))
    if (length(miss)) {
      input_error(where, " has no column", if (length(miss) > 1) "s", " named ",
                  paste(miss, collapse = " and "), "; its columns: ",
                  paste(names(frame), collapse = ", "), ".")
    }
    if (!is.null(names(y)) && all(c("stretch", "stress") %in% names(y))) {
      y <- y[c("stretch", "stress")]
    }
    dcol <- y[[1]]
    scol <- y[[2]]
    if (!identical(roles[[scol]], "force")) roles[[scol]] <- "stress"
    if (!(roles[[dcol]] %in% c("stretch", "strain", "extension")) || is.na(roles[[dcol]])) {
      roles[[dcol]] <- if (identical(deformation, "extension")) "extension" else "strain"
    }
  } else {
    pick <- function(want) {
      for (w in want) {
        hit <- names(roles)[!is.na(roles) & roles == w]
        # Exact names first: a column "stress" before "Stress 2".
        exact <- hit[tolower(short[match(hit, names(frame))]) == w]
        if (length(exact)) return(exact[1])
        if (length(hit)) return(hit[1])
      }
      NA_character_
    }
    dcol <- pick(if (identical(deformation, "extension")) c("extension", "stretch", "strain") else
      c("stretch", "strain", "extension"))
    scol <- pick(c("stress", "force"))
    if (is.na(dcol) || is.na(scol)) {
      if (!read) return(NULL)
      input_error("the export ", basename(x$file), " has no ",
                  if (is.na(scol)) "stress or force" else "stretch, strain or extension",
                  " column that could be recognised (its columns: ",
                  paste(paste0(names(frame), ifelse(is.na(units), "", paste0(" (", units, ")"))),
                        collapse = ", "), "); name them in y = c(deformation, stress).")
    }
  }
  for (nm in c(dcol, scol)) {
    if (!numeric_col[[nm]]) input_error("the column ", nm, " of ", where, " holds no numbers.")
    check_plain_numbers(frame[[nm]], paste0("the column ", nm))
  }
  account <- character(0)
  shown_col <- function(nm) {
    paste0(nm, if (!is.na(units[[nm]]) && !grepl("[\\[(]", nm)) paste0(" (", units[[nm]], ")"))
  }
  force_col <- if (roles[[scol]] == "force") scol else {
    f <- names(roles)[!is.na(roles) & roles == "force"]
    if (length(f)) f[1] else NA
  }
  a <- NULL
  need_area <- roles[[scol]] == "force" || !is.na(force_col)
  # With neither the area nor the gauge length known, both are named at once.
  need_length <- (is.null(deformation) && roles[[dcol]] == "extension") ||
    identical(deformation, "extension")
  if (roles[[scol]] == "force" && need_length && is.null(area) && is.null(gauge_length) &&
      is.null(find_area(NULL, meta, meta_units, required = FALSE, where)) &&
      is.null(meta_quantity(meta, meta_units, "gauge_length", "length"))) {
    input_error("area and gauge_length are missing: the stress is computed from force / area ",
                "and the stretch from extension / gauge length, and ", where, " gives ",
                "neither; give area = (in mm\u00b2, or with its unit, such as \"0.092 mm^2\") ",
                "and gauge_length = (in mm, or with its unit, such as \"13.08 mm\").")
  }
  if (need_area) a <- find_area(area, meta, meta_units, required = roles[[scol]] == "force",
                                where)
  # The stress.
  check <- NULL
  if (roles[[scol]] == "force") {
    fu <- force_unit(units[[scol]], scol)
    target <- stress_target(unit)
    stress <- frame[[scol]] * fu$factor / a$value / target$factor
    unit <- target$label
    account <- c(account, paste0(
      "Stress: force / area, from the column ", shown_col(scol), fu$note, " and the area ",
      a$text, " (", a$source, "), in ", unit, "."))
  } else {
    stress <- frame[[scol]]
    su <- units[[scol]]
    info <- unit_info(su)
    if (!is.null(info) && info$kind != "stress") info <- NULL
    if (is.null(unit) && !is.na(su)) {
      unit <- su
      account <- c(account, paste0("Stress: the column ", shown_col(scol), ", in ", su,
                                   " (from ", if (from_header[[scol]]) "its header" else
                                     if (from_arg[match(scol, names(frame))]) "column_units" else
                                       "the export", ")."))
    } else if (!is.null(unit) && !is.null(info) && !is.null(unit_info(unit)) &&
               unit_info(unit)$kind == "stress" && unit_key(unit) != unit_key(su)) {
      f <- info$factor / unit_info(unit)$factor
      stress <- stress * f
      account <- c(account, paste0("Stress: the column ", shown_col(scol), ", converted to ",
                                   unit, " (multiplied by ", format(f, digits = 6), ")."))
    } else if (!read && identical(scol, "stress") && is.na(su)) {
      # The plain case says nothing more than before.
    } else {
      account <- c(account, paste0("Stress: the column ", shown_col(scol), "."))
    }
    final <- unit_info(unit)
    info <- if (!is.null(final) && final$kind == "stress") final else info
    if (!is.na(force_col) && !is.null(a)) {
      check <- stress_force_check(stress, frame[[force_col]], units[[force_col]], force_col,
                                  a, unit, info, scol)
      account <- c(account, check$account)
    } else if (!is.na(force_col)) {
      account <- c(account, paste0("Check: the stress column ", scol, " is not checked ",
                                   "against force / area (", force_col, "), as no area is ",
                                   "known; give area = to check it."))
    }
  }
  # The deformation.
  v <- frame[[dcol]]
  known <- NULL
  drole <- roles[[dcol]]
  du <- units[[dcol]]
  if (!is.null(deformation) && deformation != "extension") {
    known <- NULL
  } else if (drole == "extension" || identical(deformation, "extension")) {
    L <- find_length(gauge_length, meta, meta_units, where)
    lu <- unit_info(du)
    if (!is.null(lu) && lu$kind != "length") lu <- NULL
    factor <- if (is.null(lu)) 1 else lu$factor
    v <- 1 + v * factor / L$value
    known <- list(kind = "extension", account = paste0(
      "Deformation: extension from the column ", shown_col(dcol),
      if (is.null(lu)) " (no unit found: taken as mm)",
      ", converted to stretch = 1 + extension / gauge length, with the gauge length ",
      L$text, " (", L$source, ")."))
  } else if (!is.na(du) && !is.null(unit_info(du)) && unit_info(du)$kind == "strain") {
    # Only a unit tells the deformation; a name alone leaves it to the guess.
    known <- list(kind = if (drole == "stretch") "stretch" else
      if (unit_info(du)$factor == 100) "percent" else "strain", source = dcol)
  }
  if (!is.null(known) && is.null(known$account)) {
    how <- switch(known$kind, stretch = "used as it is",
                  strain = "converted to stretch = 1 + strain",
                  percent = "converted to stretch = 1 + strain / 100")
    known$account <- paste0("Deformation: ", deformation_kinds[[known$kind]], " (from ",
                            "the unit ", du, " of the column ", dcol, "), ", how, ".")
  }
  list(cols = list(stretch = v, stress = stress), known = known, unit = unit,
       account = account, check = check,
       columns = c(deformation = dcol, stress = scol))
}

# The output unit of a stress computed from force / area (force in N, area
# in mm²: MPa).
stress_target <- function(unit) {
  if (is.null(unit)) return(list(label = "MPa", factor = 1))
  info <- unit_info(unit)
  if (is.null(info) || info$kind != "stress") {
    input_error("unit must be a stress unit (such as \"MPa\", \"kPa\" or \"Pa\") when the ",
                "stress is computed from force and area, not ", show_value(unit), ".")
  }
  list(label = unit, factor = info$factor)
}

force_unit <- function(u, col) {
  info <- unit_info(u)
  if (is.na(u)) return(list(factor = 1, note = " (no unit found: taken as N)"))
  if (is.null(info) || info$kind != "force") {
    input_error("the column ", col, " is used as a force, but its unit ", u, " is not a ",
                "force unit (N, kN, mN, kgf, lbf); give column_units = c(", col, " = \"N\").")
  }
  list(factor = info$factor, note = "")
}

# A metadata value in mm or mm² (its unit, or the default).
meta_quantity <- function(meta, meta_units, key, kind) {
  v <- meta[[key]]
  if (is.null(v) || !is.numeric(v) || length(v) != 1 || !is.finite(v)) return(NULL)
  u <- meta_units[key]
  if (is.na(u)) {
    return(list(value = v, text = paste0(format(v, digits = 6), " ",
                                          c(length = "mm", area = "mm\u00b2")[[kind]]),
                assumed = TRUE))
  }
  info <- unit_info(u)
  if (is.null(info) || info$kind != kind) {
    input_error("the metadata ", gsub("_", " ", key), " has the unit ", u, ", which is not a ",
                kind, " unit.")
  }
  list(value = v * info$factor, text = paste0(format(v, digits = 6), " ", u), assumed = FALSE)
}

find_area <- function(area, meta, meta_units, required, where) {
  if (!is.null(area)) {
    q <- as_quantity(area, "area", "area", "mm2")
    return(c(q, source = "given"))
  }
  assumed <- function(q) if (isTRUE(q$assumed)) ", no unit: taken as mm" else ""
  q <- meta_quantity(meta, meta_units, "area", "area")
  if (!is.null(q)) return(c(q[1:2], source = paste0("metadata", if (q$assumed)
    ", no unit: taken as mm\u00b2")))
  d <- meta_quantity(meta, meta_units, "diameter", "length")
  if (!is.null(d)) {
    v <- pi * d$value^2 / 4
    return(list(value = v, text = paste0(format(v, digits = 6), " mm\u00b2"),
                source = paste0("a circle of the diameter ", d$text, " in the metadata",
                                assumed(d))))
  }
  w <- meta_quantity(meta, meta_units, "width", "length")
  t <- meta_quantity(meta, meta_units, "thickness", "length")
  if (!is.null(w) && !is.null(t)) {
    v <- w$value * t$value
    return(list(value = v, text = paste0(format(v, digits = 6), " mm\u00b2"),
                source = paste0("the width ", w$text, " times the thickness ", t$text,
                                " in the metadata", assumed(w))))
  }
  if (!required) return(NULL)
  input_error("area is missing: the stress is computed from force / area, and ", where,
              " gives no area, diameter, or width and thickness; give area = (in mm\u00b2, ",
              "or with its unit, such as \"0.092 mm^2\").")
}

find_length <- function(gauge_length, meta, meta_units, where) {
  if (!is.null(gauge_length)) {
    return(c(as_quantity(gauge_length, "gauge_length", "length", "mm"), source = "given"))
  }
  q <- meta_quantity(meta, meta_units, "gauge_length", "length")
  if (!is.null(q)) {
    return(c(q[1:2], source = paste0("metadata", if (q$assumed) ", no unit: taken as mm")))
  }
  input_error("gauge_length is missing: the stretch is computed from extension / gauge ",
              "length, and ", where, " gives no gauge length; give gauge_length = (in mm, ",
              "or with its unit, such as \"13.08 mm\").")
}

# A disagreement between a stress column and force / area beyond this share
# is warned about: a wrong area, or a column of another specimen.
stress_check_tolerance <- 0.01

# The stress column against force / area: the slope of a line through the
# origin, so that noise at small loads does not count and a wrong area
# shows as a factor.
stress_force_check <- function(stress, force, force_u, force_col, a, unit, info, scol) {
  fu <- unit_info(force_u)
  ff <- if (is.null(fu) || fu$kind != "force") 1 else fu$factor
  target <- if (!is.null(info)) info$factor else {
    ui <- unit_info(unit)
    if (!is.null(ui) && ui$kind == "stress") ui$factor else 1
  }
  computed <- force * ff / a$value / target
  ok <- is.finite(stress) & is.finite(computed)
  if (sum(ok) < 2 || sum(computed[ok]^2) == 0) return(NULL)
  slope <- sum(stress[ok] * computed[ok]) / sum(computed[ok]^2)
  off <- slope - 1
  shown <- paste0(signif(100 * abs(off), 2), "%")
  acc <- paste0("Check: the stress column ", scol, " against force / area (", force_col,
                " / ", a$text, "): ", if (abs(off) <= stress_check_tolerance) {
                  paste0("they agree within ", shown)
                } else paste0("they differ by ", shown), "; the stress column is used.")
  if (abs(off) > stress_check_tolerance) {
    warning("prepare_tensile(): the stress column ", scol, " is ", shown, " ",
            if (off > 0) "larger" else "smaller", " than force / area (", force_col, " / ",
            a$text, ", ", a$source, "); the stress column is used. Check the area, or the ",
            "units of the columns.", call. = FALSE)
  }
  list(slope = slope, account = acc)
}

# A known deformation (from the unit or a column's name) as deformation_step()
# gives it.
known_deformation <- function(v, known) {
  stretch <- switch(known$kind, stretch = v, strain = 1 + v, percent = 1 + v / 100,
                    extension = v)
  list(stretch = stretch, kind = known$kind, account = known$account)
}

# prepare_tensile() on every specimen of a set read by read_tensile(): a
# named list of prepared curves that calibrate_study() takes, keeping the
# specimen table. A specimen that cannot be prepared is reported by name and
# left out.
prepare_tensile_set <- function(x, args, quiet) {
  failed <- character(0)
  out <- list()
  for (id in names(x)) {
    # Warnings name the specimen they are about.
    named <- function(w) {
      warning(id, ": ", conditionMessage(w), call. = FALSE)
      invokeRestart("muffleWarning")
    }
    # So do the messages of its guesses.
    named_message <- function(m) {
      message(id, ": ", conditionMessage(m), appendLF = FALSE)
      invokeRestart("muffleMessage")
    }
    prepare_one <- function() {
      withCallingHandlers(do.call(prepare_tensile, c(list(x = x[[id]]), args, quiet = TRUE)),
                          warning = named, message = named_message)
    }
    d <- tryCatch(prepare_one(), error = function(e) {
      failed[[id]] <<- paste0(id, " (", basename(x[[id]]$file), "): ", conditionMessage(e))
      NULL
    })
    if (!is.null(d)) out[[id]] <- d
  }
  report_left_out(failed, length(x), "specimens", "prepared", none = !length(out))
  groups <- attr(x, "groups")
  groups <- groups[groups$specimen %in% names(out), , drop = FALSE]
  rownames(groups) <- NULL
  res <- structure(out, class = "quillmere_data_set", groups = groups,
                   failed = c(attr(x, "failed"), failed), n_read = length(x))
  if (!quiet) message(paste(format_data_set(res), collapse = "\n"))
  res
}

format_data_set <- function(x) {
  c(paste0("Prepared ", length(x), " of ", attr(x, "n_read"), " specimens for ",
           "calibrate_study() (each one's account: attr(x[[\"", names(x)[1],
           "\"]], \"preparation\")):"),
    vapply(names(x), function(id) {
      paste0("  ", id, ": ", sub("^Tensile test prepared for calibrate\\(\\): ", "",
                                 format_account(x[[id]])[1]))
    }, character(1)),
    if (length(attr(x, "failed"))) paste0("  left out: ", attr(x, "failed")))
}

#' @export
print.quillmere_data_set <- function(x, ...) {
  cat(format_data_set(x), sep = "\n")
  invisible(x)
}

#' @export
`[.quillmere_data_set` <- function(x, i) {
  out <- unclass(x)[i]
  groups <- attr(x, "groups")
  structure(out, class = "quillmere_data_set",
            groups = groups[match(names(out), groups$specimen), , drop = FALSE],
            failed = attr(x, "failed"), n_read = attr(x, "n_read"))
}
