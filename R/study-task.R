# The work of one specimen, as a worker does it: calibrate each model under
# its own random-number stream, summarise, compare, write the files, report
# progress. Nothing but an interrupt leaves this function as an error: every
# failure becomes part of the record.

# Runs one specimen's task (see specimen_task()) and returns its record;
# the fits are dropped from it unless `keep_fits`.
study_task <- function(task, output_dir, keep_fits, cores, progress) {
  specimen_event("start", task$specimen)
  on.exit(specimen_event("end", task$specimen), add = TRUE)
  if (is.null(cores)) cores <- future::nbrOfWorkers()
  rec <- calibrate_specimen(task, min(cores, 1024))
  if (!is.null(output_dir)) rec <- write_specimen(rec, output_dir)
  if (!keep_fits) rec$fits <- NULL
  failed <- sum(vapply(rec$results, `[[`, character(1), "status") == "failed")
  progress(message = paste0(task$specimen, if (failed) " failed" else " done"))
  rec
}

# Tells the parent which process works on which specimen, as soon as the
# future framework relays it (immediate conditions travel before the
# result), so that an interrupted study can stop the busy workers.
specimen_event <- function(event, specimen) {
  signalCondition(structure(
    class = c("quillmere_specimen_event", "immediateCondition", "condition"),
    list(message = paste(event, specimen), call = NULL, event = event, specimen = specimen,
         pid = Sys.getpid(), host = Sys.info()[["nodename"]])))
}

# Calibrates the specimen with each of its models, each under its own
# stream; errors and warnings are recorded per model.
calibrate_specimen <- function(task, cores) {
  results <- list()
  fits <- list()
  for (m in task$models) {
    start <- proc.time()[["elapsed"]]
    warns <- character(0)
    res <- tryCatch(withCallingHandlers({
      assign(".Random.seed", task$seeds[[m]], envir = globalenv())
      fit <- run_calibrate(task, m, cores)
      list(fit = fit, summary = specimen_summary(fit), curve = specimen_curve(fit))
    }, warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) list(error = conditionMessage(e)))
    results[[m]] <- list(status = if (is.null(res$error)) "done" else "failed",
                         message = if (is.null(res$error)) "" else res$error,
                         warnings = warns, seconds = proc.time()[["elapsed"]] - start,
                         summary = res$summary, curve = res$curve)
    if (is.null(res$error)) fits[[m]] <- res$fit
  }
  comparison <- NULL
  if (length(fits) > 1) {
    comparison <- tryCatch(suppressWarnings(compare_fits(fits)), error = function(e) NULL)
  }
  list(specimen = task$specimen, position = task$position, groups = task$groups,
       fingerprint = task$fingerprint, models = task$models, results = results,
       comparison = comparison,
       data = if (length(fits)) fits[[1]]$data, fits = fits, resumed = FALSE,
       host = Sys.info()[["nodename"]],
       version = as.character(utils::packageVersion("Quillmere")))
}

# calibrate() on the task's data: the data are bound to a name, so that the
# fit's call shows `x = data` rather than the data themselves.
run_calibrate <- function(task, model, cores) {
  env <- new.env(parent = asNamespace("Quillmere"))
  env$data <- task$data
  cl <- as.call(c(list(quote(calibrate), x = quote(data), y = task$y, model = model,
                       cores = cores, verbose = FALSE), task$args))
  eval(cl, env)
}

# The posterior summary of one fit as the tidy rows of a study: the
# statistics of summary() (mean, sd, the 2.5%, 50% and 97.5% quantiles as
# q2.5, q50, q97.5, Monte Carlo standard errors, R-hat, bulk and tail ESS)
# with the quantity in a column of its own.
specimen_summary <- function(fit) {
  st <- summary.quillmere_fit(fit)$statistics
  names(st) <- sub("^([0-9.]+)%$", "q\\1", names(st))
  out <- data.frame(parameter = rownames(st), st, check.names = FALSE,
                    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

# The posterior median curve and 95% credible band of the first
# Piola-Kirchhoff stress over the data's stretch range, from `n_draws`
# evenly spaced kept draws, for plotting many specimens without their fits.
specimen_curve <- function(fit, n_grid = 101, n_draws = 200) {
  grid <- seq(min(fit$data$stretch), max(fit$data$stretch), length.out = n_grid)
  lp <- thinned_draws(fit, fit$burn_in, n_draws)$log
  curves <- vapply(seq_len(nrow(lp)), function(k) model_stress(fit$model, lp[k, ], grid),
                   numeric(n_grid))
  band <- apply(matrix(curves, n_grid), 1, stats::quantile, probs = c(0.025, 0.5, 0.975),
                names = FALSE)
  data.frame(stretch = grid, median = band[2, ], lower = band[1, ], upper = band[3, ])
}

# Writes the specimen's files in the order that keeps a crash at any moment
# safe: first the record goes (a specimen without a record is not done),
# then the fits are written, then the record, which carries the checksum of
# the fits file and a token stored in both. A failed write makes the
# specimen failed, with the reason, instead of stopping the study.
write_specimen <- function(rec, output_dir) {
  stem <- file_stem(rec$specimen)
  rec$format <- record_format
  rec$token <- digest::digest(list(rec$specimen, rec$fingerprint, Sys.time(), Sys.getpid(),
                                   proc.time(), tempfile()), algo = "sha256")
  ok <- tryCatch({
    old_stem <- file_stem(rec$specimen, 1L)
    earlier <- c(record_path(output_dir, stem), record_path(output_dir, old_stem),
                 fits_path(output_dir, old_stem))
    unlink(earlier)
    if (any(file.exists(earlier))) stop("could not remove the earlier record", call. = FALSE)
    if (length(rec$fits)) {
      rec$fits_md5 <- save_atomic(list(format = record_format, specimen = rec$specimen,
                                       models = names(rec$fits),
                                       fingerprint = rec$fingerprint, token = rec$token,
                                       fits = rec$fits),
                                  fits_path(output_dir, stem))
    } else {
      unlink(fits_path(output_dir, stem))
    }
    save_atomic(rec[setdiff(names(rec), "fits")], record_path(output_dir, stem))
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(ok)) {
    for (m in names(rec$results)) {
      rec$results[[m]]$status <- "failed"
      rec$results[[m]]$message <- paste0("could not be written to output_dir: ", ok)
    }
  }
  rec
}

# saveRDS() to a temporary file in the same folder, then a rename: readers
# see the old file or the complete new one, never a part. Returns the MD5
# checksum of the file.
save_atomic <- function(object, path) {
  tmp <- tempfile(".part-", tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  # gzip's fastest level: the chains compress as well as at the default
  # level, in a third of the time.
  con <- gzfile(tmp, "wb", compression = 1)
  tryCatch(saveRDS(object, con), finally = close(con))
  md5 <- unname(tools::md5sum(tmp))
  if (!file.rename(tmp, path)) stop("could not rename a temporary file to ", path, call. = FALSE)
  invisible(md5)
}
