# The collection of a study: its constructor, read_study(), and the
# methods print, summary, as.data.frame and the subsetting by specimen.

# Builds a `quillmere_study` from the specimen records (in study order),
# the grouping table (specimen column first) and the output folder. The fits
# in the records, if any, are held apart from them.
new_quillmere_study <- function(records, groups, output_dir, call) {
  fits <- lapply(records, `[[`, "fits")
  records <- lapply(records, function(r) r[setdiff(names(r), "fits")])
  ids <- vapply(records, `[[`, character(1), "specimen")
  names(records) <- names(fits) <- ids
  models <- intersect(known_models(), unique(unlist(lapply(records, `[[`, "models"))))
  x <- structure(list(records = records, fits = fits, groups = groups,
                      specimen_column = names(groups)[1], models = models,
                      output_dir = output_dir, call = call),
                 class = "quillmere_study")
  x$specimens <- study_status(x)
  x
}

#' Read a study from its output folder
#'
#' Collects the records that [calibrate_study()] wrote to `output_dir` into
#' a `quillmere_study`, without the data or a new calibration: for looking
#' at a finished (or partly finished) study in a later session. The fits
#' stay on disk and are loaded on demand.
#'
#' Every record is checked: a file whose name is not the one its specimen's
#' name gives, or that cannot be read, is left out with a warning; a
#' specimen whose fits file is missing or is not the one written with its
#' record counts as failed, with a warning, and `x[["name"]]` is then an
#' error naming the specimen and the file. Loading a fit checks it again.
#' Records written by earlier versions of Quillmere, without a checksum, are
#' read with a message; their fits are checked by the specimen and
#' fingerprint stored with them.
#'
#' @param output_dir The folder given to [calibrate_study()].
#' @return A `quillmere_study`; see [calibrate_study()].
#' @examples
#' d <- list(A = tendon_example, B = tendon_example)
#' dir <- file.path(tempdir(), "study-example")
#' set.seed(1)
#' st <- calibrate_study(d, chain_len = 2000, output_dir = dir)
#' read_study(dir)
#' @export
read_study <- function(output_dir) {
  if (!is.character(output_dir) || length(output_dir) != 1 || is.na(output_dir) ||
      !dir.exists(output_dir)) {
    input_error("output_dir must be the path of an existing folder, not ",
                show_value(output_dir), ".")
  }
  output_dir <- normalizePath(output_dir)
  files <- list.files(output_dir, all.files = TRUE, no.. = TRUE)
  files <- files[grepl("\\.rds$", files) & !grepl("\\.fits\\.rds$", files) &
                   !grepl(temp_file_pattern, files)]
  records <- list()
  left_out <- character(0)
  for (f in files) {
    rec <- read_record(file.path(output_dir, f))
    if (is.null(rec)) {
      if (grepl(record_file_pattern, f)) {
        left_out <- c(left_out, paste0(f, " (not a readable record)"))
      }
      next
    }
    # The file name must be the one the specimen's name gives: a record is
    # never taken for another specimen, nor read from elsewhere.
    if (!identical(paste0(record_stem(rec), ".rds"), f)) {
      left_out <- c(left_out, paste0(f, " (holds specimen ", rec$specimen,
                                     ", whose record has another name)"))
      next
    }
    records[[length(records) + 1]] <- rec
  }
  if (!length(records)) {
    input_error("output_dir (", output_dir, ") holds no specimen records",
                if (length(left_out)) paste0("; left out: ", paste(utils::head(left_out, 3),
                                                                 collapse = "; ")), ".")
  }
  # A specimen recalibrated after an upgrade may have a record of each version.
  newest <- order(-vapply(records, function(r) if (is.null(r$format)) 1 else r$format, numeric(1)))
  records <- records[newest]
  records <- records[!duplicated(vapply(records, `[[`, character(1), "specimen"))]
  older <- sum(vapply(records, function(r) is.null(r$format), logical(1)))
  if (older) {
    message("output_dir holds ", older, " record", if (older > 1) "s", " written by an ",
            "earlier version of Quillmere, without a checksum of the fits; those fits are ",
            "checked by the specimen and fingerprint stored with them when they are loaded.")
  }
  damaged <- character(0)
  records <- lapply(records, function(rec) {
    done <- record_status(rec) == "done"
    if (!any(done)) return(rec)
    problem <- fits_problem(rec, output_dir)
    if (is.null(problem)) return(rec)
    damaged <<- c(damaged, paste0(rec$specimen, ": ", problem))
    for (m in names(rec$results)[done]) {
      rec$results[[m]]$status <- "failed"
      rec$results[[m]]$message <- problem
    }
    rec
  })
  if (length(left_out)) {
    warning("read_study() left out ", length(left_out), " file", if (length(left_out) > 1) "s",
            " of output_dir: ", paste(utils::head(left_out, 3), collapse = "; "),
            if (length(left_out) > 3) "; ...", call. = FALSE)
  }
  if (length(damaged)) {
    warning(length(damaged), " specimen", if (length(damaged) > 1) "s", " of output_dir ",
            if (length(damaged) > 1) "count" else "counts", " as failed: ",
            paste(utils::head(damaged, 3), collapse = "; "), if (length(damaged) > 3) "; ...",
            call. = FALSE)
  }
  records <- records[order(vapply(records, function(r) as.numeric(r$position)[1], numeric(1)))]
  groups <- do.call(rbind, lapply(records, `[[`, "groups"))
  rownames(groups) <- NULL
  new_quillmere_study(records, groups, output_dir, match.call())
}

# One row per specimen and model: the grouping columns, status, message,
# number of warnings and the first of them (shortened), seconds, and whether
# the record was read from disk.
study_status <- function(x) {
  rows <- lapply(seq_along(x$records), function(k) {
    r <- x$records[[k]]
    res <- r$results
    data.frame(x$groups[rep(k, length(res)), , drop = FALSE], model = names(res),
               status = vapply(res, `[[`, character(1), "status"),
               message = vapply(res, `[[`, character(1), "message"),
               warnings = vapply(res, function(m) length(m$warnings), integer(1)),
               warning_text = vapply(res, function(m) short_text(m$warnings), character(1)),
               seconds = vapply(res, `[[`, numeric(1), "seconds"),
               resumed = isTRUE(r$resumed), row.names = NULL, check.names = FALSE,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# A per-record table (each model's summary, or the comparison) with the
# specimen's grouping columns and the model in front.
study_rows <- function(x, part) {
  rows <- lapply(seq_along(x$records), function(k) {
    r <- x$records[[k]]
    if (part == "comparison") {
      tab <- r$comparison
      if (is.null(tab)) return(NULL)
      models <- tolower(rownames(tab))
    } else {
      ok <- Filter(function(m) m$status == "done", r$results)
      if (!length(ok)) return(NULL)
      tab <- do.call(rbind, lapply(ok, `[[`, "summary"))
      models <- rep(names(ok), vapply(ok, function(m) nrow(m$summary), integer(1)))
    }
    front <- x$groups[rep(k, nrow(tab)), , drop = FALSE]
    front$model <- models
    out <- cbind(front, tab[setdiff(names(tab), "model")])
    rownames(out) <- NULL
    out
  })
  out <- do.call(rbind, rows)
  if (is.null(out)) return(NULL)
  rownames(out) <- NULL
  out
}

#' Summarise and tabulate a study
#'
#' `summary()` gives the tidy posterior summaries of all specimens (one row
#' per specimen, model and quantity: the parameters and critical
#' stretches), the per-specimen model comparison when several models ran
#' ([compare_fits()] of the specimen's fits), and the status of every
#' specimen. `as.data.frame()` returns one of these tables.
#'
#' The summaries are made by the worker that calibrated the specimen, from
#' its draws after the burn-in: posterior mean, sd, the 2.5%, 50% and 97.5%
#' quantiles (`q2.5`, `q50`, `q97.5`) and, from the \pkg{posterior} package,
#' the rank-normalised split R-hat ([posterior::rhat()]) and the bulk and tail
#' effective sample sizes ([posterior::ess_bulk()], [posterior::ess_tail()]).
#'
#' @param object,x A `quillmere_study` from [calibrate_study()].
#' @param what The table: `"statistics"`, `"comparison"` or `"specimens"`
#'   (the status table).
#' @param row.names,optional Unused.
#' @param ... Unused.
#' @return `summary()`: an object of class `summary.quillmere_study`, a list
#'   with `statistics`, `comparison` (`NULL` with one model) and `specimens`,
#'   with a print method that shows the parameters across specimens.
#'   `as.data.frame()`: the chosen data frame.
#' @examples
#' d <- list(A = tendon_example, B = tendon_example)
#' set.seed(1)
#' st <- calibrate_study(d, model = c("gt", "st"), chain_len = 2000)
#' s <- summary(st)
#' s
#' s$comparison
#' subset(as.data.frame(st), parameter == "crit_lower")
#' @export
summary.quillmere_study <- function(object, ...) {
  structure(list(statistics = study_rows(object, "statistics"),
                 comparison = study_rows(object, "comparison"),
                 specimens = object$specimens, specimen_column = object$specimen_column,
                 models = object$models),
            class = "summary.quillmere_study")
}

#' @rdname summary.quillmere_study
#' @export
as.data.frame.quillmere_study <- function(x, row.names = NULL, optional = FALSE,
                                          what = c("statistics", "comparison", "specimens"),
                                          ...) {
  what <- check_choice(what, "what", c("statistics", "comparison", "specimens"))
  if (what == "specimens") return(x$specimens)
  out <- study_rows(x, what)
  if (is.null(out)) data.frame() else out
}

#' @export
print.summary.quillmere_study <- function(x, digits = 4, ...) {
  st <- x$statistics
  for (m in x$models) {
    s <- st[st$model == m, , drop = FALSE]
    if (is.null(s) || !nrow(s)) next
    n_spec <- length(unique(s[[x$specimen_column]]))
    cat(model_info(m)$label, " model, ", n_spec, " specimen", if (n_spec > 1) "s",
        ": posterior means across specimens\n", sep = "")
    by_par <- split(s, factor(s$parameter, levels = unique(s$parameter)))
    tab <- t(vapply(by_par, function(p) {
      c(median = stats::median(p$mean), min = min(p$mean), max = max(p$mean),
        max_rhat = suppressWarnings(max(p$rhat, na.rm = TRUE)),
        min_ess_bulk = suppressWarnings(min(p$ess_bulk, na.rm = TRUE)))
    }, numeric(5)))
    out <- t(apply(tab[, 1:3, drop = FALSE], 1, function(r) format_each(r, digits)))
    out <- cbind(out, max_rhat = format(round(tab[, "max_rhat"], 3), nsmall = 3),
                 min_ess_bulk = format(round(tab[, "min_ess_bulk"])))
    print(noquote(out), right = TRUE)
    cat("\n")
  }
  if (!is.null(x$comparison)) {
    cat("Model comparison per specimen: see $comparison (", nrow(x$comparison), " rows)\n",
        sep = "")
  }
  print_problems(x$specimens, x$specimen_column)
  invisible(x)
}

#' @export
print.quillmere_study <- function(x, ...) {
  sp <- x$specimens
  ids <- names(x$records)
  labels <- vapply(x$models, function(m) model_info(m)$label, character(1))
  key <- factor(sp[[x$specimen_column]], levels = ids)
  failed <- tapply(sp$status == "failed", key, any)
  warned <- tapply(sp$warnings > 0, key, any) & !failed
  cat("Study of ", length(ids), " specimen", if (length(ids) != 1) "s", ", ",
      paste(labels, collapse = " and "), " model", if (length(labels) > 1) "s", "\n", sep = "")
  cat(sum(!failed & !warned), " done, ", sum(warned), " with warnings, ", sum(failed), " failed",
      if (any(sp$resumed)) paste0("; ", sum(tapply(sp$resumed, sp[[x$specimen_column]], all)),
                                  " read from the output folder"), "\n", sep = "")
  grp <- setdiff(names(x$groups), x$specimen_column)
  if (length(grp)) cat("Groups: ", paste(grp, collapse = ", "), "\n", sep = "")
  where <- if (any(!vapply(x$fits, is.null, logical(1)))) "in memory" else if
    (!is.null(x$output_dir)) paste0("on disk in ", x$output_dir, " (loaded on demand)") else
      "not kept (summaries only)"
  cat("Fits: ", where, "\n", sep = "")
  print_problems(sp, x$specimen_column)
  cat("summary() for the posterior summaries, x[[\"", ids[1], "\"]] for one fit\n", sep = "")
  invisible(x)
}

# The failures and the warnings of the specimens, at most `n` of each.
print_problems <- function(sp, specimen_column, n = 5) {
  bad <- sp[sp$status == "failed", , drop = FALSE]
  if (nrow(bad)) {
    cat("Failed:\n")
    shown <- utils::head(bad, n)
    cat(paste0("  ", shown[[specimen_column]], " (", shown$model, "): ", shown$message),
        sep = "\n")
    if (nrow(bad) > n) cat("  ... and ", nrow(bad) - n, " more\n", sep = "")
  }
  warned <- sp[sp$status == "done" & sp$warnings > 0, , drop = FALSE]
  if (nrow(warned)) {
    cat("Warnings:\n")
    shown <- utils::head(warned, n)
    more <- ifelse(shown$warnings > 1, paste0(" (and ", shown$warnings - 1, " more)"), "")
    cat(paste0("  ", shown[[specimen_column]], " (", shown$model, "): ", shown$warning_text,
               more), sep = "\n")
    if (nrow(warned) > n) cat("  ... and ", nrow(warned) - n, " more\n", sep = "")
  }
  invisible()
}

# The first line of the first of `texts`, cut to `width` characters; "" for
# none.
short_text <- function(texts, width = 70) {
  if (!length(texts)) return("")
  line <- strsplit(as.character(texts[[1]]), "\n", fixed = TRUE)[[1]][1]
  if (is.na(line)) line <- ""
  if (nchar(line) > width) line <- paste0(substr(line, 1, width - 3), "...")
  line
}

# The position of specimen `i` (a name or number), with a clear error.
study_index <- function(x, i) {
  ids <- names(x$records)
  if (is.character(i) && length(i) == 1 && i %in% ids) return(match(i, ids))
  if (is.numeric(i) && length(i) == 1 && !is.na(i) && i >= 1 && i <= length(ids) &&
      i == round(i)) {
    return(i)
  }
  input_error("the study has no specimen ", show_value(i), "; its specimens are ",
              paste(utils::head(ids, 5), collapse = ", "), if (length(ids) > 5) ", ...", ".")
}

#' One fit or some specimens of a study
#'
#' `x[[i]]` returns the fit of specimen `i` (a name or a position): a
#' `quillmere_fit` when the study used one model (or `model` names one),
#' otherwise a named list of the specimen's fits, which [compare_fits()]
#' accepts. Fits held on disk are read from the output folder. `x[i]`
#' returns the study restricted to the specimens `i`.
#'
#' @param x A `quillmere_study` from [calibrate_study()].
#' @param i A specimen name or position (`[[`); names, positions or a logical
#'   vector (`[`).
#' @param model For `[[`: the model whose fit to return.
#' @param ... Unused.
#' @name study-subset
#' @examples
#' d <- list(A = tendon_example, B = tendon_example)
#' set.seed(1)
#' st <- calibrate_study(d, model = c("gt", "st"), chain_len = 2000)
#' st[["A", "st"]]
#' compare_fits(st[["B"]])
#' st["B"]
NULL

#' @rdname study-subset
#' @export
`[[.quillmere_study` <- function(x, i, model = NULL, ...) {
  k <- study_index(x, i)
  rec <- x$records[[k]]
  if (!is.null(model)) {
    model <- check_model(model)
    if (!model %in% rec$models) {
      input_error("specimen ", rec$specimen, " was not calibrated with the ",
                  model_info(model)$label, " model.")
    }
    wanted <- model
  } else {
    wanted <- rec$models
  }
  failed <- wanted[vapply(rec$results[wanted], `[[`, character(1), "status") == "failed"]
  if (length(failed) == length(wanted) || (!is.null(model) && length(failed))) {
    input_error("specimen ", rec$specimen, " failed: ", rec$results[[failed[1]]]$message)
  }
  wanted <- setdiff(wanted, failed)
  fits <- x$fits[[k]]
  if (is.null(fits)) {
    if (is.null(x$output_dir)) {
      input_error("the study kept no fits (keep_fits = FALSE without an output_dir).")
    }
    fits <- load_fits(rec, x$output_dir)
  }
  if (length(wanted) == 1) fits[[wanted]] else fits[wanted]
}

#' @rdname study-subset
#' @export
`[.quillmere_study` <- function(x, i, ...) {
  ids <- names(x$records)
  if (is.logical(i)) {
    if (length(i) != length(ids) || anyNA(i)) {
      input_error("a logical index must have one TRUE or FALSE per specimen (", length(ids),
                  ").")
    }
    keep <- which(i)
  } else {
    keep <- vapply(i, function(j) study_index(x, j), numeric(1))
  }
  new_quillmere_study(Map(function(r, f) c(r, list(fits = f)), x$records[keep], x$fits[keep]),
                      x$groups[keep, , drop = FALSE], x$output_dir, x$call)
}
