# calibrate_study(): many specimens in one call, run through future.apply
# under the user's future plan, with one random-number stream per specimen,
# an optional output folder that makes the study resumable, and the checks
# made before any work starts.

#' Calibrate many specimens
#'
#' Calibrates every specimen of a study with [calibrate()], through
#' [future.apply::future_lapply()] under whatever [future::plan()] is set
#' (sequential unless the user chose otherwise), and collects the results in
#' a `quillmere_study`. One specimen's failure is recorded with its message
#' and does not stop the others; with an `output_dir`, every specimen is
#' written to disk as soon as it is done and a repeated call finishes what is
#' missing.
#'
#' @section Data:
#' Either a long data frame with one row per data point and a specimen
#' column (`specimen`, by default `"specimen"`), the stretch and stress
#' columns (`"stretch"` and `"stress"`, or the names in `y`) and possibly
#' grouping columns (`groups`, e.g. `c("donor", "treatment")`, constant within
#' a specimen); or a named list of data sets, one per specimen, each anything
#' [calibrate()] takes as `x` with `y`. Grouping columns can also be given
#' as a data frame with the specimen column and one row per specimen, for
#' either form. Specimens keep the order of their first appearance (the
#' order of the levels for a factor column). The exports of a folder read by
#' [read_tensile()], or those reads prepared by [prepare_tensile()], are
#' such a list, and bring their table of specimens, which is used as
#' `groups` when `groups` is not given.
#'
#' Specimen names are character strings, used as they are (any string, also
#' one that looks like a path); an empty or `NA` name is refused. A numeric
#' specimen column is accepted only when its values are whole numbers below
#' 2^53, which a double holds exactly (they are written out in full, as
#' `"20240117"`); longer numeric ids such as barcodes must be read as
#' character, since a double cannot tell 20240117000000001 from
#' 20240117000000000.
#'
#' @section Settings:
#' Arguments in `...` go to [calibrate()] for every specimen (`chain_len`,
#' `n_chains`, `priors`, `init`, ...). `overrides` changes them for single
#' specimens: a named list with one list of [calibrate()] arguments per
#' specimen (`list(S03 = list(chain_len = 2e5), S07 = list(model = "st"))`),
#' or a data frame with the specimen column and one column per argument
#' (`NA` keeps the common value). `model` can name several models (e.g.
#' `c("gt", "st")`); each specimen is then calibrated with each, and the
#' models are compared per specimen with [compare_fits()].
#'
#' @section Parallel computing:
#' The specimens are the units of work: one future per specimen, scheduled
#' as workers become free, so the plan decides where they run:
#' `plan(sequential)` (the default) in this R session,
#' `plan(multisession, workers = 8)` on eight local R processes,
#' `plan(cluster, workers = c("node1", "node2"))` on socket workers on other
#' machines, `plan(future.batchtools::batchtools_slurm)` as Slurm jobs. The
#' package must be installed where the workers run.
#'
#' The chains of one specimen can run in parallel as well, on threads or in
#' processes forked by the worker (as with `calibrate(cores = )`). The two levels
#' multiply: `w` workers each running `cores` chains at a time use `w *
#' cores` cores. By default (`cores = NULL`) the chain level takes the number
#' of workers of the next level of the plan, which the future framework sets
#' to one inside a worker unless the user asks for more with a nested plan;
#' so a plain `plan(multisession, workers = 8)` runs eight specimens at a
#' time with their chains one after the other, and never oversubscribes the
#' machine. On a 16-core machine,
#' `plan(list(tweak(multisession, workers = 4), tweak(multicore, workers = 4)))`
#' runs four specimens at a time with four chains each. An explicit
#' `cores` is used as given; a warning says when it would run more processes
#' on this machine than it has cores. More specimens than workers is the
#' efficient case: chains in parallel help when there are fewer specimens
#' left than workers.
#'
#' @section Slurm:
#' Under [future.batchtools::batchtools_slurm()] each specimen is one job.
#' The package ships the job template,
#' `system.file("templates", "slurm.tmpl", package = "Quillmere")`; its
#' resources are `ncpus` (CPUs of the job), `memory` (of the whole job, e.g.
#' `"4G"`), `walltime` (seconds) and optionally `partition`, and it sets
#' `R_LIBS` in the job to the library paths of the submitting session, so
#' that a package in a personal library is found on the nodes. Each
#' specimen's four chains on the four CPUs of its job:
#' ```
#' plan(list(
#'   tweak(future.batchtools::batchtools_slurm,
#'         template = system.file("templates", "slurm.tmpl", package = "Quillmere"),
#'         resources = list(ncpus = 4, memory = "4G", walltime = 3600)),
#'   tweak(multicore, workers = 4)))
#' ```
#' A specimen that fails
#' in R is recorded as failed with its message, as under any plan. A job that
#' dies (cancelled, out of memory or time, or unable to load the package)
#' stops the call with an error that says why (the last lines of the job's
#' log, or its R error). The whole log is in the job's registry folder under
#' `.future/` (or `getOption("future.cache.path")`), which stays when the job
#' failed in a non-interactive session;
#' `options(future.delete = FALSE, future.finalize = FALSE)` keeps the
#' folders of all jobs (the second one stops future.batchtools from
#' reporting "Cannot remove from ... registry" for each kept folder as the
#' session ends):
#' `list.files(".future", "\\.log$", recursive = TRUE, full.names = TRUE)`
#' lists the logs. batchtools finds the jobs on the scheduler by the
#' environment variable `USER`; where it is not set (a container, CI) or
#' names another user, the study sets it to the user this session runs as
#' while it runs.
#'
#' @section Reproducibility:
#' One integer is drawn from R's generator, and from it one L'Ecuyer-CMRG
#' stream per specimen ([parallel::nextRNGStream()], in the order of the
#' specimens), and one substream per model within it
#' ([parallel::nextRNGSubStream()], in the order of the models in the
#' package); [calibrate()] runs under that stream. The results therefore
#' depend on [set.seed()] only: they are the same under every plan, with
#' any number of workers or cores, in whatever order the specimens finish,
#' and whether the study ran in one call or was resumed.
#'
#' @section Progress:
#' Progress (specimens done of the total) is reported with the
#' \pkg{progressr} package, and shown only when the user asks for it, as
#' that package intends: `progressr::handlers(global = TRUE)` once per
#' session, or a call wrapped in `progressr::with_progress()`;
#' `progressr::handlers("cli")` or `"txtprogressbar"` choose how it looks.
#' Outside an interactive session (a script run by `Rscript`, a batch job)
#' \pkg{progressr} also needs `options(progressr.enable = TRUE)`.
#'
#' @section Output folder and resuming:
#' With `output_dir`, the worker that calibrated a specimen writes two files
#' there: `<name>.fits.rds` (the fits) and `<name>.rds` (its summary record,
#' with a fingerprint of its data, settings and random-number stream).
#' `<name>` is made from the specimen's name alone: its letters, digits, `-`
#' and `_` (other characters become `_`, at most 40 of them) and a hash of
#' the whole name, so that every name stays inside the folder and different
#' names never share a file. The fingerprint is taken of the data as
#' calibrated, after the columns named in `y` or the variables of a formula
#' have been read and `na.action` applied, so that a change of any of them
#' is seen.
#'
#' Each file is written to a temporary file in the same folder and renamed,
#' so that it is never half-written; a specimen's earlier record is removed
#' first and the new record written last, and the record carries a checksum
#' of its fits file (the fits file the specimen, models, fingerprint and a
#' token of its record). A record and a fits file are used together only
#' when they agree, so a crash at any moment, or a file swapped, cut,
#' deleted or edited later, never hands back another specimen's or an
#' earlier fit.
#'
#' A later call with the same folder, data, settings and seed reads the
#' records of the specimens already done and calibrates only the others
#' (failed specimens, and those whose files cannot be used, are tried
#' again); after a crash, an interrupt or a killed job at most the specimens
#' in flight are lost, and the resumed study is identical to an
#' uninterrupted one. A specimen whose data, settings or seed differ from its
#' record is an error (never mixed with the old results) unless
#' `overwrite = TRUE`, which calibrates it anew. [read_study()] collects a
#' folder's records without the data. One folder should be used by one study
#' at a time.
#'
#' Folders written by earlier versions of Quillmere, whose records carry no
#' checksum, are read by [read_study()], with a message; a call that would
#' resume them refuses, since it cannot check them: resume in a new folder,
#' or calibrate those specimens anew with `overwrite = TRUE`.
#'
#' @section Memory:
#' Without `output_dir` all fits are returned and held in memory. With it,
#' only the summaries are (`keep_fits = FALSE`, the default then): the fits
#' stay on disk and `study[["name"]]` loads one on demand. Before any work
#' starts, the memory of the chains of every calibration is checked as in
#' [calibrate()], and so is the total this machine needs: the fits kept in
#' memory plus, for plans whose workers run here (sequential, multicore,
#' multisession, local socket workers), one calibration per worker.
#'
#' @section Interrupts:
#' An interrupt (Ctrl-C) returns within about a second (at most the chain
#' this session is computing, under a sequential plan). The worker processes
#' on this machine are then terminated, idle or busy, whether they have
#' reported to the study yet or not (those that have, and the local nodes of
#' the plan's cluster), with the chain processes they forked (and the forked
#' workers of a multicore plan), and the plan is set anew, so that its next
#' use starts fresh workers: none is left computing, and the next call in
#' the session runs under the same plan. Workers on other machines cannot
#' be signalled from here; they stop after their current specimen. Jobs
#' already handed to a batch scheduler are under the scheduler's control
#' (cancel them there, e.g. with `scancel`). Files already written stay, and
#' a repeated call resumes. (A cluster made by the user and given to
#' `plan(cluster, workers = cl)` loses its local nodes; make it anew.)
#'
#' @param x The data: a long data frame or a named list of data sets (see
#'   the section on data).
#' @param specimen Name of the specimen column of a long data frame (and of
#'   a `groups` data frame).
#' @param groups Grouping columns carried into the results: names of
#'   columns of the long data frame, or a data frame with the specimen
#'   column and one row per specimen.
#' @param y The names of the stretch and stress columns, as in
#'   [calibrate()]; default `c("stretch", "stress")`.
#' @param model One or more models (`"gt"`, `"st"`).
#' @param ... Arguments of [calibrate()] for every specimen (not `x`, `y`,
#'   `data`, `model`, `cores` or `verbose`).
#' @param overrides Per-specimen changes of the arguments (see the section on
#'   settings), or `NULL`.
#' @param cores Processes for the chains of one specimen (see the section on
#'   parallel computing); `NULL` takes them from the plan.
#' @param output_dir A folder for the per-specimen files, created if needed;
#'   `NULL` to keep everything in memory only.
#' @param keep_fits `TRUE` to hold all fits in memory; default: only when
#'   there is no `output_dir`. `FALSE` without a folder keeps the summaries
#'   only.
#' @param overwrite `TRUE` to calibrate anew the specimens whose record in
#'   `output_dir` has other data, settings or seed, replacing it.
#' @return An object of class `quillmere_study` with methods
#'   `print()`, [summary()][summary.quillmere_study],
#'   [as.data.frame()][as.data.frame.quillmere_study],
#'   [`[[`][study-subset] (one specimen's fit), [`[`][study-subset] (some
#'   specimens) and [plot()][plot.quillmere_study]. Its element `specimens`
#'   is a data frame with one row per specimen and model: grouping columns,
#'   `status` (`"done"` or `"failed"`), `message`, `warnings` (their number),
#'   `warning_text` (the first line of the first warning, shortened),
#'   `seconds` and `resumed` (read from `output_dir` rather than
#'   calibrated in this call). `print()` counts the specimens done, done
#'   with warnings and failed, and shows the messages of the failures and
#'   warnings.
#' @seealso [calibrate()], [read_study()], [summary.quillmere_study()].
#' @examples
#' # Three specimens from the example data, with a donor column
#' d <- rbind(cbind(specimen = "A", donor = "d1", tendon_example),
#'            cbind(specimen = "B", donor = "d1", tendon_example),
#'            cbind(specimen = "C", donor = "d2", tendon_example))
#' d$stress <- d$stress * rep(c(1, 1.1, 0.9), each = nrow(tendon_example))
#' set.seed(1)
#' st <- calibrate_study(d, groups = "donor", chain_len = 3000, n_chains = 2)
#' st
#' head(as.data.frame(st))
#' st[["B"]]
#'
#' \dontrun{
#' # On eight local processes, with a progress bar and an output folder
#' future::plan(future::multisession, workers = 8)
#' progressr::handlers(global = TRUE)
#' set.seed(1)
#' st <- calibrate_study(d, groups = "donor", model = c("gt", "st"),
#'                       n_chains = 4, output_dir = "fits")
#' }
#' @export
calibrate_study <- function(x, specimen = "specimen", groups = NULL, y = NULL, model = "gt",
                            ..., overrides = NULL, cores = NULL, output_dir = NULL,
                            keep_fits = is.null(output_dir), overwrite = FALSE) {
  cl <- match.call()
  if (!is.null(output_dir)) output_dir <- check_output_dir(output_dir)
  keep_fits <- check_flag(keep_fits, "keep_fits")
  overwrite <- check_flag(overwrite, "overwrite")
  if (!is.null(cores)) cores <- check_count(cores, "cores", lower = 1, upper = 1024)
  sp <- study_specimens(x, specimen, groups, y)
  models <- check_models(model)
  common <- check_study_args(list(...), "")
  per_specimen <- specimen_settings(sp$ids, models, common, check_overrides(overrides, sp$ids, specimen))
  check_oversubscription(cores)
  seeds <- specimen_streams(length(sp$ids))
  # The framework may draw from the generator (future ids, progress); the
  # user's generator ends as after the one draw of the streams.
  user_seed <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", user_seed, envir = globalenv()), add = TRUE)
  tasks <- lapply(seq_along(sp$ids), function(k) {
    task <- specimen_task(sp$ids[k], sp$data[[k]], y, per_specimen[[k]], seeds[[k]])
    c(task, list(position = k, groups = sp$groups[k, , drop = FALSE]))
  })
  names(tasks) <- sp$ids
  done <- if (is.null(output_dir)) list() else previous_records(tasks, output_dir, overwrite)
  todo <- setdiff(sp$ids, names(done))
  check_study_memory(stats::setNames(per_specimen, sp$ids), todo, keep_fits, cores)
  if (keep_fits && length(done)) {
    # A fits file that changed since its check is calibrated again.
    loaded <- lapply(done, function(r) {
      tryCatch(load_fits(r, output_dir), quillmere_input_error = function(e) NULL)
    })
    for (id in names(done)) done[[id]]$fits <- loaded[[id]]
    done <- done[!vapply(loaded, is.null, logical(1))]
    todo <- setdiff(sp$ids, names(done))
  }
  new_records <- run_study_tasks(tasks[todo], seeds[match(todo, sp$ids)], output_dir,
                                 keep_fits, cores, n_total = length(sp$ids))
  done <- lapply(done, function(r) {
    r$resumed <- TRUE
    r
  })
  records <- c(done, new_records)[sp$ids]
  study <- new_quillmere_study(records, sp$groups, output_dir, cl)
  warn_failures(study)
  study
}

# A writable folder, created if missing; returned as an absolute path so
# that workers started elsewhere (another working directory) find it.
check_output_dir <- function(output_dir) {
  if (!is.character(output_dir) || length(output_dir) != 1 || is.na(output_dir) ||
      !nzchar(output_dir)) {
    input_error("output_dir must be NULL or the path of a folder, not ", show_value(output_dir),
                ".")
  }
  if (file.exists(output_dir) && !dir.exists(output_dir)) {
    input_error("output_dir (", output_dir, ") is a file, not a folder.")
  }
  if (!dir.exists(output_dir) && !dir.create(output_dir, recursive = TRUE, showWarnings = FALSE)) {
    input_error("output_dir (", output_dir, ") could not be created.")
  }
  if (file.access(output_dir, 2) != 0) input_error("output_dir (", output_dir, ") is not writable.")
  normalizePath(output_dir)
}

# One or more distinct model names, in the order of the registry.
check_models <- function(model) {
  if (!is.character(model) || !length(model) || anyNA(model)) {
    input_error("model must name one or more of ", paste0("\"", known_models(), "\"",
                collapse = ", "), ", not ", show_value(model), ".")
  }
  models <- vapply(model, check_model, character(1), USE.NAMES = FALSE)
  intersect(known_models(), models)
}

# The specimens: ids, one data set each and the grouping table (specimen
# column first). Accepts a long data frame or a named list of data sets.
study_specimens <- function(x, specimen, groups, y) {
  if (!is.character(specimen) || length(specimen) != 1 || is.na(specimen)) {
    input_error("specimen must be the name of a column, not ", show_value(specimen), ".")
  }
  if (is.data.frame(x)) {
    if (!specimen %in% names(x)) {
      input_error("x has no specimen column named ", specimen, "; name it in specimen = ",
                  "\"...\" or give a named list of data sets.")
    }
    key <- specimen_names(x[[specimen]], specimen)
    if (!length(key)) input_error("x has no rows, so there is no specimen to calibrate.")
    check_specimen_names(key, paste0("the specimen column ", specimen), "row")
    ids <- if (is.factor(x[[specimen]])) {
      intersect(levels(x[[specimen]]), key)
    } else {
      unique(key)
    }
    rows <- split(seq_len(nrow(x)), factor(key, levels = ids))
    cols <- if (is.null(y)) c("stretch", "stress") else y
    miss <- setdiff(cols, names(x))
    if (!is.character(cols) || length(cols) != 2 || length(miss)) {
      input_error("x must have the stretch and stress columns ",
                  paste(if (is.character(cols)) cols else show_value(cols), collapse = " and "),
                  "; name them in y = c(\"stretch\", \"stress\").")
    }
    data <- lapply(rows, function(r) {
      d <- x[r, cols, drop = FALSE]
      rownames(d) <- NULL
      d
    })
    group_df <- study_groups(groups, ids, specimen, x, rows)
  } else if (is.list(x)) {
    ids <- names(x)
    if (!length(x)) input_error("x is an empty list, so there is no specimen to calibrate.")
    if (is.null(ids)) input_error("a list x must be named: one name per specimen.")
    check_specimen_names(ids, "the names of the list x", "element")
    if (anyDuplicated(ids)) input_error("x names specimen ", ids[anyDuplicated(ids)], " twice.")
    if (is.character(groups)) {
      input_error("with a list of data sets, groups must be a data frame with the column ",
                  specimen, " and one row per specimen.")
    }
    data <- unname(x)
    # A set read by read_tensile() brings its table of specimens.
    if (is.null(groups) && is.data.frame(attr(x, "groups")) && specimen == "specimen") {
      groups <- attr(x, "groups")
    }
    group_df <- study_groups(groups, ids, specimen)
  } else {
    input_error("x must be a long data frame with a specimen column or a named list of data ",
                "sets, not ", show_value(x), ".")
  }
  list(ids = ids, data = unname(data), groups = group_df)
}

# The specimen names of a specimen column as character strings. Character
# and factor columns are used as they are; numbers only when each is a whole
# number that a double holds exactly (below 2^53 in size), written out in
# full: 20240117000000001 is 20240117000000000 as a double, so two such
# barcodes would become one specimen.
specimen_names <- function(key, column, where = "x") {
  if (is.factor(key) || inherits(key, "integer64")) return(as.character(key))
  if (is.numeric(key) && !is.object(key)) {
    bad <- !is.na(key) & !(is.finite(key) & key == round(key) & abs(key) < 2^53)
    if (any(bad)) {
      input_error("the specimen column ", column, " of ", where, " holds ",
                  format(key[bad][1], digits = 17), ", which as a number cannot name a ",
                  "specimen exactly: a double keeps whole numbers apart only below 2^53 ",
                  "(9007199254740992), so longer ids such as barcodes merge. Read the column ",
                  "as character (e.g. read.csv(..., colClasses = c(", column,
                  " = \"character\"))).")
    }
    out <- sprintf("%.0f", key)
    out[is.na(key)] <- NA_character_
    out[out == "-0"] <- "0"
    return(out)
  }
  as.character(key)
}

# Refuses NA and empty specimen names before any work.
check_specimen_names <- function(ids, what, unit) {
  bad <- which(is.na(ids) | !nzchar(ids))
  if (length(bad)) {
    input_error(what, " must name every specimen, but ", unit, if (length(bad) > 1) "s", " ",
                paste(utils::head(bad, 5), collapse = ", "), if (length(bad) > 5) ", ...",
                if (length(bad) > 1) " have" else " has", " an ",
                if (is.na(ids[bad[1]])) "NA" else "empty", " name.")
  }
  invisible(ids)
}

# The grouping table: one row per specimen, from columns of the long data
# frame (constant within a specimen) or from a data frame of its own.
study_groups <- function(groups, ids, specimen, x = NULL, rows = NULL) {
  out <- data.frame(ids, stringsAsFactors = FALSE)
  names(out) <- specimen
  if (is.null(groups)) return(out)
  if (is.character(groups)) {
    miss <- setdiff(groups, names(x))
    if (length(miss)) input_error("x has no grouping column ", paste(miss, collapse = ", "), ".")
    groups <- setdiff(groups, specimen)
    for (g in groups) {
      vals <- x[[g]]
      n_vals <- vapply(rows, function(r) length(unique(vals[r])), integer(1))
      if (any(n_vals > 1)) {
        input_error("the grouping column ", g, " varies within specimen ",
                    ids[which(n_vals > 1)[1]], "; a grouping column must be constant within ",
                    "each specimen.")
      }
      out[[g]] <- vals[vapply(rows, `[`, integer(1), 1)]
    }
    return(out)
  }
  if (!is.data.frame(groups) || !specimen %in% names(groups)) {
    input_error("groups must be names of columns of x or a data frame with the column ",
                specimen, ".")
  }
  at <- match(ids, specimen_names(groups[[specimen]], specimen, "groups"))
  if (anyNA(at)) {
    input_error("groups has no row for specimen", if (sum(is.na(at)) > 1) "s", " ",
                paste(utils::head(ids[is.na(at)], 5), collapse = ", "), ".")
  }
  extra <- groups[at, setdiff(names(groups), specimen), drop = FALSE]
  rownames(extra) <- NULL
  cbind(out, extra)
}

# Arguments of calibrate() a study passes on: all but the data, the model
# (an argument of its own), the cores (results do not depend on them) and
# the sampler's console output.
study_arg_names <- function() {
  setdiff(names(formals(calibrate)), c("x", "y", "data", "model", "cores", "verbose"))
}

check_study_args <- function(args, where) {
  nms <- names(args)
  if (length(args) && (is.null(nms) || any(nms == ""))) {
    input_error(where, "every argument passed on to calibrate() must be named.")
  }
  bad <- setdiff(nms, c(study_arg_names(), if (nzchar(where)) "model"))
  if (length(bad)) {
    input_error(where, "calibrate_study() cannot pass on ", paste(bad, collapse = ", "),
                "; the arguments of calibrate() it passes on are ",
                paste(study_arg_names(), collapse = ", "), ".")
  }
  args
}

# Per-specimen overrides as a named list of argument lists, from a list or a
# data frame with the specimen column (NA cells keep the common value).
check_overrides <- function(overrides, ids, specimen) {
  if (is.null(overrides)) return(list())
  if (is.data.frame(overrides)) {
    if (!specimen %in% names(overrides)) {
      input_error("overrides must have the specimen column ", specimen, ".")
    }
    key <- specimen_names(overrides[[specimen]], specimen, "overrides")
    cols <- setdiff(names(overrides), specimen)
    overrides <- lapply(seq_len(nrow(overrides)), function(i) {
      vals <- lapply(cols, function(cn) overrides[[cn]][[i]])
      names(vals) <- cols
      vals[!vapply(vals, function(v) length(v) == 1 && is.na(v), logical(1))]
    })
    names(overrides) <- key
  }
  if (!is.list(overrides) || (length(overrides) && is.null(names(overrides)))) {
    input_error("overrides must be a named list (one list of calibrate() arguments per ",
                "specimen) or a data frame with the column ", specimen, ".")
  }
  unknown <- setdiff(names(overrides), ids)
  if (length(unknown)) {
    input_error("overrides names specimen", if (length(unknown) > 1) "s", " that the data do ",
                "not have: ", paste(utils::head(unknown, 5), collapse = ", "), ".")
  }
  for (id in names(overrides)) {
    if (!is.list(overrides[[id]])) {
      input_error("overrides for specimen ", id, " must be a list of calibrate() arguments.")
    }
    check_study_args(overrides[[id]], paste0("overrides for specimen ", id, ": "))
  }
  overrides
}

# The settings of every specimen: its models, the calibrate() arguments
# (common ones, then its overrides) and the resolved sampler settings that
# the memory check needs. The sampler settings are checked here, with
# calibrate()'s own checks, so that a bad value stops the study before it
# starts.
specimen_settings <- function(ids, models, common, overrides) {
  check <- function(args, where) {
    full <- calibrate_defaults()
    full[names(args)] <- args
    full$verbose <- FALSE
    full$cores <- 1
    keep <- intersect(names(full), names(formals(resolve_settings)))
    probe <- data.frame(stretch = c(1, 1.1), stress = c(0, 1))
    tryCatch(do.call(resolve_settings, c(list(data = probe), full[keep]))$settings,
             quillmere_input_error = function(e) input_error(where, conditionMessage(e)))
  }
  base <- check(common, "")
  lapply(ids, function(id) {
    o <- overrides[[id]]
    m <- models
    if (!is.null(o$model)) {
      m <- tryCatch(check_models(o$model), quillmere_input_error = function(e) {
        input_error("overrides for specimen ", id, ": ", conditionMessage(e))
      })
      o$model <- NULL
    }
    args <- common
    args[names(o)] <- o
    s <- if (length(o)) check(args, paste0("overrides for specimen ", id, ": ")) else base
    list(models = m, args = args, settings = s)
  })
}

# calibrate()'s defaults of the arguments a study passes on.
calibrate_defaults <- function() {
  lapply(formals(calibrate)[study_arg_names()], function(v) {
    tryCatch(eval(v, baseenv()), error = function(e) v)
  })
}

# With an explicit number of chain processes, warns when the workers that
# run on this machine times `cores` exceed its cores.
check_oversubscription <- function(cores) {
  if (is.null(cores) || cores == 1) return(invisible())
  n_local <- local_workers()
  avail <- parallelly::availableCores()
  if (n_local * cores > avail) {
    warning("the plan runs ", n_local, " worker", if (n_local > 1) "s", " on this machine, ",
            "each with cores = ", cores, " chain processes: ", n_local * cores,
            " processes on ", avail, " available cores; lower cores or the workers, or leave ",
            "cores = NULL to take the chain processes from a nested plan.", call. = FALSE)
  }
  invisible()
}

# Number of workers of the current plan that run on this machine (the
# session itself for a sequential plan); 0 when they run elsewhere or
# cannot be told.
local_workers <- function() {
  strategy <- future::plan("next")
  n <- future::nbrOfWorkers()
  if (inherits(strategy, c("sequential", "batchtools_local", "batchtools_interactive"))) {
    return(1)
  }
  if (inherits(strategy, c("multicore", "multisession", "batchtools_multicore"))) return(n)
  if (inherits(strategy, "cluster")) {
    w <- formals(strategy)$workers
    if (is.numeric(w)) return(n)
    if (is.character(w)) {
      return(sum(w %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]])))
    }
    if (is.language(w)) return(n)
    if (inherits(w, "cluster")) {
      return(sum(vapply(w, function(node) isTRUE(parallelly::isLocalhostNode(node)),
                        logical(1))))
    }
  }
  0
}

# One L'Ecuyer-CMRG stream per specimen, from one draw of the user's
# generator, and within each one substream per model of the registry:
# a list (per specimen) of named lists (per model) of seeds. The user's
# generator is left as after the draw.
specimen_streams <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  s <- withr::with_seed(seed, get(".Random.seed", envir = globalenv()),
                        .rng_kind = "L'Ecuyer-CMRG")
  out <- vector("list", n)
  for (k in seq_len(n)) {
    sub <- s
    out[[k]] <- lapply(stats::setNames(nm = known_models()), function(m) {
      here <- sub
      sub <<- parallel::nextRNGSubStream(sub)
      here
    })
    s <- parallel::nextRNGStream(s)
  }
  out
}

# What a worker needs for one specimen, and the fingerprint that tells a
# stored record of the same work. The data are resolved here, once: the
# stretch and stress that `y` names or a formula reads (in the formula's
# environment, which a worker elsewhere does not have) are what the worker
# calibrates. The fingerprint hashes the data as calibrate() uses them
# (after na.action, sorted, with their unit), the models, the calibrate()
# arguments (defaults included, numbers as doubles) with the sampler
# settings they resolve to (those that depend on the data follow from the
# data and the arguments), and the random-number streams.
specimen_task <- function(id, data, y, setting, seeds) {
  full <- calibrate_defaults()
  full[names(setting$args)] <- setting$args
  as_double <- function(v) {
    if (is.list(v)) return(lapply(v, as_double))
    if (is.numeric(v)) storage.mode(v) <- "double"
    v
  }
  input <- specimen_input(data, y)
  used <- tryCatch(suppressMessages(stress_data(input$x, input$y, NULL, full$na.action)),
                   error = identity)
  data_hash <- if (inherits(used, "error")) {
    digest::digest(list(error = conditionMessage(used), data = as_double(input)))
  } else {
    digest::digest(list(stretch = as_double(used$stretch), stress = as_double(used$stress),
                        info = attr(used, "data_info")))
  }
  args <- setting$args
  # The worker leaves out NA rows as this session's option says, as the
  # fingerprint assumed.
  if (is.null(args$na.action)) args$na.action <- full$na.action
  seeds <- seeds[setting$models]
  list(specimen = id, data = input$x, y = input$y, models = setting$models, args = args,
       seeds = seeds, stem = file_stem(id),
       fingerprint = c(data = data_hash,
                       settings = digest::digest(list(setting$models, as_double(full),
                                                      as_double(setting$settings))),
                       seed = digest::digest(seeds)))
}

# The data of one specimen as the worker gets them: data from
# prepare_tensile() as they are (they carry their unit and account), any
# other form reduced to its stretch and stress columns. Data that cannot be
# read go as given, so that the worker's calibrate() reports why.
specimen_input <- function(data, y) {
  if (is_prepared(data)) return(list(x = data, y = y))
  tryCatch({
    cols <- curve_columns(data, y, NULL)
    list(x = list(stretch = cols$stretch, stress = cols$stress), y = NULL)
  }, quillmere_input_error = function(e) list(x = data, y = y))
}

# The version of the files written to an output folder. Version 1 records
# (no `format` field) carried no checksum of their fits and used other file
# names; see read_record() and previous_records().
record_format <- 2L

# The file name stem of a specimen: its name with everything but letters,
# digits, `-` and `_` replaced (never starting with `.` or `-`, at most 40
# characters), and a hash of the whole name, so that different names never
# share a file and every name stays inside the folder. The name alone
# decides it: a stem is never read from a file.
file_stem <- function(id, format = record_format) {
  if (format < 2) {
    return(paste0(substr(gsub("[^A-Za-z0-9._-]+", "_", id), 1, 40), "-",
                  substr(digest::digest(id, serialize = FALSE), 1, 8)))
  }
  id <- enc2utf8(id)
  safe <- gsub("[^A-Za-z0-9_-]+", "_", id, useBytes = TRUE)
  safe <- sub("^-", "_", substr(safe, 1, 40))
  paste0(safe, "-", substr(digest::digest(id, algo = "sha256", serialize = FALSE), 1, 16))
}

record_stem <- function(rec) file_stem(rec$specimen, if (is.null(rec$format)) 1L else rec$format)
record_path <- function(output_dir, stem) file.path(output_dir, paste0(stem, ".rds"))
fits_path <- function(output_dir, stem) file.path(output_dir, paste0(stem, ".fits.rds"))

# Temporary files of writes in progress (save_atomic(); version 1 ended in
# .rds) and the names of record files.
temp_file_pattern <- "^\\.part-[0-9a-f]+\\.(tmp|rds)$"
record_file_pattern <- "-([0-9a-f]{8}|[0-9a-f]{16})\\.rds$"

# A specimen record read from `path`, or NULL when the file cannot be read
# or holds no record.
read_record <- function(path) {
  rec <- tryCatch(readRDS(path), error = function(e) NULL)
  is_string <- function(v) is.character(v) && length(v) == 1 && !is.na(v) && nzchar(v)
  ok <- is.list(rec) && is_string(rec$specimen) && is.character(rec$fingerprint) &&
    is.list(rec$results) && length(rec$results) && !is.null(names(rec$results)) &&
    all(vapply(rec$results, function(m) {
      is.list(m) && is_string(m$status) && m$status %in% c("done", "failed") &&
        is.character(m$message) && length(m$message) == 1
    }, logical(1))) &&
    (is.null(rec$format) || identical(rec$format, record_format))
  if (ok) rec else NULL
}

record_status <- function(rec) vapply(rec$results, `[[`, character(1), "status")

# Why the fits file of a record that is done cannot be trusted without
# reading it, or NULL: missing, or (version 2) not the file whose checksum
# the record carries.
fits_problem <- function(rec, output_dir) {
  path <- fits_path(output_dir, record_stem(rec))
  if (!file.exists(path)) return(paste0("its fits file ", path, " is missing"))
  if (is.null(rec$format)) return(NULL)
  if (!is.character(rec$fits_md5) || !identical(unname(tools::md5sum(path)), rec$fits_md5)) {
    return(paste0("its fits file ", path, " is not the one written with its record ",
                  "(changed, damaged or from another specimen)"))
  }
  NULL
}

# The fits of a specimen record that is done, read from `output_dir` after
# checking that they are the ones written with the record: the checksum,
# and the specimen, fingerprint, models and token stored with the fits
# (version 1 files: the specimen, fingerprint and models). An error names
# the specimen and the file.
load_fits <- function(rec, output_dir) {
  path <- fits_path(output_dir, record_stem(rec))
  problem <- fits_problem(rec, output_dir)
  obj <- if (is.null(problem)) tryCatch(readRDS(path), error = function(e) NULL)
  wanted <- names(rec$results)[record_status(rec) == "done"]
  if (is.null(problem)) {
    problem <- if (!is.list(obj) || !is.list(obj$fits)) {
      paste0("its fits file ", path, " cannot be read")
    } else if (!identical(obj$specimen, rec$specimen) ||
               !identical(obj$fingerprint, rec$fingerprint) ||
               !identical(obj$token, rec$token) || !all(wanted %in% names(obj$fits))) {
      paste0("its fits file ", path, " holds other fits than its record")
    }
  }
  if (!is.null(problem)) {
    input_error("the fits of specimen ", rec$specimen, " cannot be used: ", problem, ". ",
                "calibrate_study() with the same output_dir calibrates it again.")
  }
  obj$fits
}

# The records in `output_dir` of specimens already done with the same data,
# settings and seed, each with its fits file checked. A record with another
# fingerprint is an error (or, with overwrite, calibrated anew); failed,
# unreadable or incomplete ones, and those whose fits file is missing or
# not theirs, are calibrated again. Records of version 1 cannot be checked
# so: they are an error unless overwrite = TRUE. Leftover temporary files of
# interrupted writes go.
previous_records <- function(tasks, output_dir, overwrite) {
  unlink(list.files(output_dir, pattern = temp_file_pattern, full.names = TRUE,
                    all.files = TRUE))
  done <- list()
  conflicts <- older <- damaged <- character(0)
  for (task in tasks) {
    path <- record_path(output_dir, task$stem)
    if (!file.exists(path)) {
      if (file.exists(record_path(output_dir, file_stem(task$specimen, 1L)))) {
        older <- c(older, task$specimen)
      }
      next
    }
    rec <- read_record(path)
    if (is.null(rec) || !identical(rec$specimen, task$specimen) || is.null(rec$format)) {
      damaged <- c(damaged, paste0(task$specimen, " (its record cannot be read)"))
      next
    }
    fp <- task$fingerprint
    differ <- names(fp)[vapply(names(fp), function(n) {
      !identical(unname(rec$fingerprint[n]), unname(fp[n]))
    }, logical(1))]
    if (length(differ)) {
      conflicts <- c(conflicts, paste0(task$specimen, " (", paste(differ, collapse = ", "), ")"))
      next
    }
    if (!all(record_status(rec) == "done")) next
    problem <- fits_problem(rec, output_dir)
    if (!is.null(problem)) {
      damaged <- c(damaged, paste0(task$specimen, " (", problem, ")"))
      next
    }
    done[[task$specimen]] <- rec
  }
  if (length(older) && !overwrite) {
    input_error("output_dir (", output_dir, ") holds records of ", length(older),
                " specimen", if (length(older) > 1) "s", " (", paste(utils::head(older, 5),
                collapse = ", "), if (length(older) > 5) ", ...", ") written by an earlier ",
                "version of Quillmere, which a resumed study cannot check. read_study() still ",
                "reads them; resume in another folder, or use overwrite = TRUE to calibrate ",
                "these specimens anew.")
  }
  if (length(conflicts) && !overwrite) {
    input_error("output_dir (", output_dir, ") holds results of other data, settings or ",
                "seed for ", length(conflicts), " specimen", if (length(conflicts) > 1) "s",
                ": ", paste(utils::head(conflicts, 5), collapse = "; "),
                if (length(conflicts) > 5) "; ...", ". Use the same data, settings and ",
                "set.seed() as the earlier call to resume it, another folder for a new ",
                "study, or overwrite = TRUE to calibrate these specimens anew.")
  }
  if (length(damaged)) {
    message("Calibrating again ", length(damaged), " specimen", if (length(damaged) > 1) "s",
            " whose files in output_dir cannot be used: ",
            paste(utils::head(damaged, 3), collapse = "; "), if (length(damaged) > 3) "; ...")
  }
  done
}

# Refuses a study whose memory need exceeds the tightest memory limit: the
# fits held in memory (with keep_fits) plus one calibration per worker
# running on this machine, its chains on `cores` processes. Each
# calibration is first checked on its own, with calibrate()'s message.
check_study_memory <- function(per_specimen, todo_ids, keep_fits, cores = NULL,
                               available = memory_limits()) {
  run_bytes <- fit_bytes <- numeric(length(per_specimen))
  for (k in seq_along(per_specimen)) {
    s <- per_specimen[[k]]$settings
    kept <- settings_stored_rows(s)
    native <- if (identical(s$sampler, "adaptive")) kept else s$chain_len
    for (m in per_specimen[[k]]$models) {
      info <- model_info(m)
      storage <- function(running, limit) {
        check_chain_storage(s$chain_len, length(info$params), length(info$crit) + 1,
                            s$n_chains, s$n_fits, cores = running, stored_rows = kept,
                            native_rows = native, available = limit)
      }
      run_bytes[k] <- run_bytes[k] + storage(if (is.null(cores)) 1 else cores, available)
      # With no chain running, what remains is the fit.
      fit_bytes[k] <- fit_bytes[k] + storage(0, Inf)
    }
  }
  limit <- if (length(available)) min(available) else Inf
  n_local <- min(local_workers(), length(todo_ids))
  busy <- sum(utils::head(sort(run_bytes[match(todo_ids, names(per_specimen))], decreasing = TRUE),
                          n_local))
  held <- if (keep_fits) sum(fit_bytes) else 0
  if (busy + held > limit) {
    input_error("the study would need about ", format_bytes(busy + held), " of memory (",
                if (keep_fits) paste0(format_bytes(held), " for the fits kept in memory, "),
                format_bytes(busy), " for ", n_local, " calibration",
                if (n_local != 1) "s", " at a time on this machine), but only ",
                format_bytes(limit), " is available; ",
                if (keep_fits) "give an output_dir with keep_fits = FALSE to keep the fits on disk, ",
                "use fewer local workers or shorter chains.")
  }
  invisible(busy + held)
}

# Runs the tasks through future.apply under the current plan, one future per
# specimen, reporting progress with progressr. Workers announce the
# specimens they start and finish; if the loop ends early (an interrupt, a
# lost worker), the workers on this machine are terminated and the plan set
# anew.
run_study_tasks <- function(tasks, seeds, output_dir, keep_fits, cores, n_total) {
  progress <- progressr::progressor(steps = n_total)
  if (n_total > length(tasks)) {
    progress(amount = n_total - length(tasks), message = "read from output_dir")
  }
  if (!length(tasks)) return(list())
  local_scheduler_user()
  workers <- new.env(parent = emptyenv())
  finished <- FALSE
  on.exit(if (!finished) stop_local_workers(workers), add = TRUE)
  out <- withCallingHandlers(
    tryCatch(
      future.apply::future_lapply(tasks, worker_entry, output_dir = output_dir,
                                  keep_fits = keep_fits, cores = cores, progress = progress,
                                  future.seed = lapply(seeds, `[[`, 1),
                                  future.chunk.size = 1, future.packages = "Quillmere"),
      FutureError = function(e) {
        # Newer versions of the future framework turn an interrupt of this
        # session into an error; it stays an interrupt.
        if (inherits(e, "FutureInterruptError")) signal_interrupt()
        stop("a worker ended unexpectedly (", conditionMessage(e), "). ",
             if (is.null(output_dir)) {
               "The specimens finished so far are lost; give an output_dir to keep them."
             } else {
               paste0("The specimens finished so far are saved in ", output_dir, "; call ",
                      "calibrate_study() again with the same arguments to finish the rest.")
             }, call. = FALSE)
      }),
    quillmere_specimen_event = function(ev) {
      workers[[paste(ev$host, ev$pid)]] <- list(host = ev$host, pid = ev$pid)
    })
  finished <- TRUE
  names(out) <- names(tasks)
  out
}

# batchtools tells a job that has ended from one that is queued or running
# by listing the scheduler's jobs of "$USER" (squeue --user=$USER, qstat -u
# $USER, ...). Where USER is not set (a root shell in a container, CI, cron)
# or names someone else (after su), that list misses the jobs, and every job
# still queued or running is taken as expired a few seconds after
# submission. The jobs belong to the user this session runs as, so that is
# the USER of the call.
local_scheduler_user <- function(env = parent.frame()) {
  user <- Sys.info()[["effective_user"]]
  if (inherits(future::plan("next"), "batchtools") && !identical(Sys.getenv("USER"), user) &&
      nzchar(user) && user != "unknown") {
    withr::local_envvar(USER = user, .local_envir = env)
  }
  invisible()
}

# What the workers run: study_task(), reached through the package's
# namespace on the worker. Handing over study_task() itself would make the
# framework export every package function it calls, one synchronous
# transfer after another, and load the package on each worker in turn while
# the others wait; this way only the small wrapper travels and the workers
# load the package at once, in parallel.
worker_entry <- function(task, ...) {
  utils::getFromNamespace("study_task", "Quillmere")(task, ...)
}
environment(worker_entry) <- baseenv()

# An interrupt as R signals one: to the handlers of the calling code, then
# back to the top level.
signal_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "", call = NULL)))
  invokeRestart("abort")
}

# After an interrupted loop: terminates the worker processes on this machine
# (those that have reported, idle ones too, and the local nodes of the
# plan's cluster, which may have started a specimen whose report has not
# arrived yet) with the chain processes they forked, and the forked workers
# of a multicore plan; then sets the plan anew, so that its next use starts
# fresh workers.
stop_local_workers <- function(workers) {
  here <- Sys.info()[["nodename"]]
  strategy <- future::plan("next")
  pids <- unlist(lapply(as.list(workers), function(w) if (w$host == here) w$pid))
  nodes <- plan_node_pids(strategy)
  pids <- c(pids, nodes)
  if (inherits(strategy, "multicore")) pids <- c(pids, child_processes(Sys.getpid()))
  terminate_processes(setdiff(unique(pids), Sys.getpid()))
  if (!inherits(strategy, "sequential")) {
    if (inherits(formals(strategy)$workers, "cluster") && length(pids)) {
      warning("the interrupted study terminated the local nodes of the cluster given to the ",
              "plan; make the cluster anew before using it again.", call. = FALSE)
    }
    reset_plan()
  }
  invisible()
}

# The process ids of the local nodes of the plan's socket cluster (a
# multisession or cluster plan), as the nodes made by parallelly record them;
# none when they cannot be told.
plan_node_pids <- function(strategy) {
  if (!inherits(strategy, "cluster") && !inherits(strategy, "multisession")) {
    return(integer(0))
  }
  cl <- tryCatch(plan_cluster(strategy), error = function(e) NULL)
  if (!inherits(cl, "cluster")) return(integer(0))
  pids <- lapply(cl, function(node) {
    pid <- tryCatch(node$session_info$process$pid, error = function(e) NULL)
    local <- tryCatch(isTRUE(parallelly::isLocalhostNode(node)), error = function(e) FALSE)
    if (local && is.numeric(pid) && length(pid) == 1 && !is.na(pid)) as.integer(pid)
  })
  as.integer(unlist(pids))
}

# The cluster of the current plan: the one given to it, or the one the
# future framework made (held by the plan's backend from future 1.40.0 on,
# in its cluster registry before).
plan_cluster <- function(strategy) {
  w <- formals(strategy)$workers
  if (inherits(w, "cluster")) return(w)
  if (utils::packageVersion("future") >= "1.40.0") {
    return(future::plan("backend")[["workers"]])
  }
  environment(utils::getFromNamespace("ClusterRegistry", "future"))$cluster
}

# Sets the plan anew by value: through sequential and back, which shuts down
# the workers of the old one, dead or alive (setting the same plan again is
# skipped by some versions of the future framework).
reset_plan <- function() {
  stack <- future::plan("list")
  suppressWarnings(try(future::plan(future::sequential, substitute = FALSE), silent = TRUE))
  suppressWarnings(try(future::plan(stack, substitute = FALSE), silent = TRUE))
  invisible()
}

# The process ids of the children of a local process (none where pgrep is
# missing).
child_processes <- function(pid) {
  pgrep <- Sys.which("pgrep")
  if (!nzchar(pgrep)) return(integer(0))
  kids <- suppressWarnings(as.integer(system2(pgrep, c("-P", pid), stdout = TRUE,
                                              stderr = FALSE)))
  kids[!is.na(kids)]
}

# A local process and its descendants, children first.
process_tree <- function(pid) {
  c(unlist(lapply(child_processes(pid), process_tree)), pid)
}

# TRUE while a local process exists and is not a zombie (a child that has
# ended and waits to be collected).
process_running <- function(pid) {
  if (!isTRUE(suppressWarnings(tools::pskill(pid, 0L)))) return(FALSE)
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(TRUE)
  line <- tryCatch(readLines(stat, n = 1, warn = FALSE), error = function(e) "")
  !grepl("^[0-9]+ \\(.*\\) Z", line[1])
}

# Terminates local processes and their descendants: SIGTERM, and SIGKILL for
# those still there after `wait` seconds (a process busy in compiled code
# on a loaded machine may not have been scheduled yet).
terminate_processes <- function(pids, wait = 1) {
  if (!length(pids)) return(invisible())
  tree <- unique(unlist(lapply(pids, process_tree)))
  tools::pskill(tree, tools::SIGTERM)
  alive <- function() tree[vapply(tree, process_running, logical(1))]
  end <- Sys.time() + wait
  while (length(alive()) && Sys.time() < end) Sys.sleep(0.05)
  left <- alive()
  if (length(left)) tools::pskill(left, tools::SIGKILL)
  invisible()
}

# One warning listing the specimens that failed, if any.
warn_failures <- function(study) {
  sp <- study$specimens
  bad <- sp[sp$status == "failed", , drop = FALSE]
  if (!nrow(bad)) return(invisible())
  ids <- bad[[study$specimen_column]]
  per_specimen <- tapply(bad$message, factor(ids, levels = unique(ids)), function(m) {
    paste(unique(m), collapse = " / ")
  })
  shown <- utils::head(paste0(names(per_specimen), ": ", per_specimen), 3)
  warning(length(per_specimen), " of ", length(unique(sp[[study$specimen_column]])),
          " specimens failed (see the specimens table): ", paste(shown, collapse = "; "),
          if (length(per_specimen) > 3) "; ...", call. = FALSE)
}
