# The output folder as an adversarial user leaves it: files swapped, cut,
# deleted or edited, inputs changed behind the same call, and specimen names
# that look like paths. Each ends in a clear error or a recalibration, never
# in another specimen's or a stale fit.

# These tests are about files and names, not the sampler: one short chain
# per specimen, and none under valgrind (where R runs fifty times slower and
# test-study.R already runs the study code).
folder_study <- function(x, ..., settings = list(chain_len = 400, n_chains = 1)) {
  set.seed(7)
  do.call(calibrate_study, c(list(x, groups = "donor", init = gt_truth), settings, list(...)))
}

folder_cache <- new.env()
folder_reference <- function() {
  if (is.null(folder_cache$ref)) folder_cache$ref <- folder_study(study_data(3))
  folder_cache$ref
}

# A fresh copy of a folder written by the study of `d` (written once per
# data set).
folder_copy <- function(d = study_data(3), key = "plain") {
  if (is.null(folder_cache[[key]])) {
    dir <- tempfile("pristine")
    folder_study(d, output_dir = dir)
    folder_cache[[key]] <- dir
  }
  to <- tempfile("tampered")
  dir.create(to)
  file.copy(list.files(folder_cache[[key]], full.names = TRUE, all.files = TRUE, no.. = TRUE),
            to)
  to
}

spec_file <- function(dir, id, kind = c("record", "fits")) {
  f <- list.files(dir, pattern = paste0("^", id, "-.*\\.rds$"), full.names = TRUE)
  if (match.arg(kind) == "fits") f[grepl("\\.fits\\.rds$", f)] else f[!grepl("\\.fits\\.rds$", f)]
}

test_that("tampered, cut or missing files are never taken for a specimen's results", {
  skip_if(under_valgrind(), "file handling only; too slow under valgrind")
  d <- study_data(3)
  ref <- folder_reference()
  tripled <- transform(d, stress = ifelse(specimen == "S01", 3 * stress, stress))
  cases <- list(
    list(name = "fits files of two specimens swapped", affected = c("S01", "S02"),
         tamper = function(dir) {
           a <- spec_file(dir, "S01", "fits")
           b <- spec_file(dir, "S02", "fits")
           file.rename(a, paste0(a, ".x"))
           file.rename(b, a)
           file.rename(paste0(a, ".x"), b)
         }),
    # What a crash between the two renames of an overwrite = TRUE run with
    # other data would leave: the old record next to the new fits.
    list(name = "old record next to the fits of other data", affected = "S01",
         tamper = function(dir) {
           other <- folder_copy(tripled, "tripled")
           file.copy(spec_file(other, "S01", "fits"), spec_file(dir, "S01", "fits"),
                     overwrite = TRUE)
         }),
    list(name = "fits file cut short", affected = "S01",
         tamper = function(dir) {
           f <- spec_file(dir, "S01", "fits")
           bytes <- readBin(f, "raw", file.size(f))
           writeBin(bytes[seq_len(length(bytes) %/% 2)], f)
         }),
    list(name = "fits file deleted", affected = "S01",
         tamper = function(dir) unlink(spec_file(dir, "S01", "fits"))),
    # A path in a record is never followed, and the file planted there is
    # never read.
    list(name = "record pointing outside the folder", affected = character(0),
         tamper = function(dir) {
           f <- spec_file(dir, "S01", "record")
           rec <- readRDS(f)
           rec$stem <- "../outside/planted"
           saveRDS(rec, f)
           dir.create(file.path(dirname(dir), "outside"), showWarnings = FALSE)
           file.copy(spec_file(dir, "S02", "fits"),
                     file.path(dirname(dir), "outside", "planted.fits.rds"), overwrite = TRUE)
         }))
  for (case in cases) {
    ok <- setdiff(c("S01", "S02", "S03"), case$affected)
    dir <- folder_copy()
    case$tamper(dir)
    # Read back: the specimen is a clear error naming it and its file.
    if (length(case$affected)) {
      expect_warning(read <- read_study(dir), "counts? as failed: S0[12]", label = case$name)
    } else {
      read <- read_study(dir)
    }
    for (id in case$affected) {
      expect_error(read[[id]], paste0("specimen ", id, " failed: its fits file .*", id, "-"),
                   class = "quillmere_input_error", label = case$name)
    }
    for (id in ok) expect_identical(read[[id]], ref[[id]], label = paste(case$name, id))
    # Resumed: the specimen is calibrated again, to the uninterrupted result,
    # with the fits held in memory too.
    again <- suppressMessages(folder_study(d, output_dir = dir, keep_fits = TRUE))
    expect_identical(again$specimens$resumed, c("S01", "S02", "S03") %in% ok, label = case$name)
    expect_identical(as.data.frame(again), as.data.frame(ref), label = case$name)
    for (id in case$affected) expect_identical(again[[id]], ref[[id]], label = case$name)
    expect_identical(read_study(dir)[["S01"]], ref[["S01"]], label = case$name)
  }
  # The population of a read-back study leaves out the specimen whose fits
  # are gone, saying so.
  dir <- folder_copy()
  unlink(spec_file(dir, "S03", "fits"))
  read <- suppressWarnings(read_study(dir))
  said <- character(0)
  pop <- withCallingHandlers(fit_population(read, iter = 300, burn_in = 100),
                             warning = function(w) {
                               said <<- c(said, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_match(said, "1 specimen failed and is left out: S03", all = FALSE)
  expect_identical(dimnames(pop$theta)[[2]], c("S01", "S02"))
})

test_that("a change of what decides the data is a conflict; the same data in another form resume", {
  skip_if(under_valgrind(), "file handling only; too slow under valgrind")
  d <- study_data(2)
  groups <- unique(d[c("specimen", "donor")])
  sets <- lapply(split(d[c("stretch", "stress")], d$specimen), `rownames<-`, NULL)
  # stress2 differs from stress for the first specimen only.
  sets <- lapply(sets, function(s) transform(s, stress2 = stress))
  sets$S01$stress2 <- sets$S01$stress * 3
  run <- function(x, dir, ...) {
    set.seed(7)
    calibrate_study(x, groups = groups, init = gt_truth, output_dir = dir, chain_len = 400,
                    n_chains = 1, ...)
  }
  dir <- tempfile("inputs")
  first <- run(sets, dir)
  # A formula read in the global environment, as at the console.
  formula_dir <- tempfile("formula")
  assign("qm_test_stress", sets$S01$stress, envir = globalenv())
  assign("qm_test_stretch", sets$S01$stretch, envir = globalenv())
  on.exit(rm("qm_test_stress", "qm_test_stretch", envir = globalenv()), add = TRUE)
  by_formula <- list(S01 = stats::as.formula("qm_test_stress ~ qm_test_stretch",
                                             env = globalenv()), S02 = sets$S02)
  expect_identical(as.data.frame(run(by_formula, formula_dir)), as.data.frame(first))
  cases <- list(
    list(name = "y names another stress column",
         call = function() run(sets, dir, y = c("stretch", "stress2"))),
    list(name = "a formula's variable changed in its environment",
         call = function() {
           assign("qm_test_stress", sets$S01$stress * 3, envir = globalenv())
           on.exit(assign("qm_test_stress", sets$S01$stress, envir = globalenv()))
           run(by_formula, formula_dir)
         }),
    list(name = "a row with NA left out by na.action",
         call = function() {
           s <- sets
           s$S01$stress[5] <- NA
           suppressMessages(run(s, dir, na.action = "na.omit"))
         }))
  for (case in cases) {
    expect_error(case$call(), "for 1 specimen: S01 \\(data\\)", class = "quillmere_input_error",
                 label = case$name)
  }
  # The same stretches and stresses, as a long data frame, a formula or
  # columns named in y, are the same specimen and resume.
  same_stress <- lapply(sets, function(s) transform(s, stress2 = stress))
  same <- list(long = function() run(d, dir),
               formula = function() run(by_formula, dir),
               y = function() run(same_stress, dir, y = c("stretch", "stress2")))
  for (name in names(same)) {
    again <- same[[name]]()
    expect_true(all(again$specimens$resumed), label = name)
    expect_identical(as.data.frame(again), as.data.frame(first), label = name)
  }
})

test_that("specimen names are data: odd names stay inside and read back, ids keep their identity", {
  skip_if(under_valgrind(), "file handling only; too slow under valgrind")
  qm <- asNamespace("Quillmere")
  odd <- c("../x", ".", "..", ".part-x", ".hidden", "case", "CASE", strrep("n", 500),
           "two\nlines", "a/b\\c:d")
  base <- synthetic_data(n = 20, seed = 3)
  sets <- stats::setNames(lapply(seq_along(odd), function(k) {
    transform(base, stress = stress * (1 + k / 50))
  }), odd)
  root <- tempfile("names")
  dir <- file.path(root, "study")
  set.seed(3)
  st <- calibrate_study(sets, output_dir = dir, chain_len = 400, n_chains = 1, init = gt_truth)
  expect_identical(list.files(root, all.files = TRUE, no.. = TRUE), "study")
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_length(files, 2 * length(odd))
  expect_true(all(grepl("^[A-Za-z0-9_][A-Za-z0-9_-]*-[0-9a-f]{16}(\\.fits)?\\.rds$", files)))
  read <- read_study(dir)
  expect_identical(names(read$records), odd)
  expect_identical(read[["two\nlines"]], st[["two\nlines"]])
  # Later calls keep every file (no name is taken for a leftover temporary).
  for (k in 1:2) {
    set.seed(3)
    again <- calibrate_study(sets, output_dir = dir, chain_len = 400, n_chains = 1,
                             init = gt_truth)
    expect_true(all(again$specimens$resumed))
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), files)
  # Numeric ids: whole numbers below 2^53 are written out in full; larger
  # ones (a double cannot tell 20240117000000001 from ...000) are refused.
  long <- function(key) {
    data.frame(specimen = rep(key, each = 3), stretch = rep(c(1, 1.02, 1.04), 2),
               stress = rep(c(0, 1, 3), 2))
  }
  ids <- qm$study_specimens(long(c(9007199254740991, 9007199254740990)), "specimen", NULL,
                            NULL)$ids
  expect_identical(ids, c("9007199254740991", "9007199254740990"))
  expect_identical(qm$study_specimens(long(c(7, -0)), "specimen", NULL, NULL)$ids, c("7", "0"))
  refused <- list(
    list(x = long(c(20240117000000001, 20240117000000003)), error = "read the column as character"),
    list(x = long(c(1.5, 2)), error = "cannot name a specimen exactly"),
    list(x = long(c("S1", "")), error = "rows? 4, 5, 6 have an empty name"),
    list(x = transform(long(c("S1", "S2")), specimen = factor(specimen, labels = c("S1", ""))),
         error = "have an empty name"),
    list(x = long(c("S1", NA)), error = "have an NA name"),
    list(x = stats::setNames(sets[1:2], c("A", NA)), error = "element 2 has an NA name"),
    list(x = stats::setNames(sets[1:2], c("", "B")), error = "element 1 has an empty name"))
  for (case in refused) {
    expect_error(calibrate_study(case$x, chain_len = 400, n_chains = 1), case$error,
                 class = "quillmere_input_error", ignore.case = TRUE)
  }
})

test_that("a folder of the earlier record format is read with a message and never resumed", {
  skip_if(under_valgrind(), "file handling only; too slow under valgrind")
  qm <- asNamespace("Quillmere")
  ref <- folder_reference()
  dir <- folder_copy()
  # The earlier format: records without checksum or token, other file names,
  # fits stored with the specimen and fingerprint only.
  for (id in c("S01", "S02", "S03")) {
    rec <- readRDS(spec_file(dir, id, "record"))
    fits <- readRDS(spec_file(dir, id, "fits"))
    unlink(c(spec_file(dir, id, "record"), spec_file(dir, id, "fits")))
    stem <- qm$file_stem(id, 1L)
    saveRDS(c(rec[setdiff(names(rec), c("format", "token", "fits_md5"))], list(stem = stem)),
            file.path(dir, paste0(stem, ".rds")))
    saveRDS(list(specimen = id, fingerprint = rec$fingerprint, fits = fits$fits),
            file.path(dir, paste0(stem, ".fits.rds")))
  }
  expect_message(read <- read_study(dir), "3 records written by an earlier version")
  expect_identical(as.data.frame(read), as.data.frame(ref))
  expect_identical(read[["S02"]], ref[["S02"]])
  # Their fits are still checked by what is stored with them.
  a <- file.path(dir, paste0(qm$file_stem("S01", 1L), ".fits.rds"))
  file.copy(file.path(dir, paste0(qm$file_stem("S03", 1L), ".fits.rds")), a, overwrite = TRUE)
  expect_error(suppressMessages(read_study(dir))[["S01"]],
               "fits of specimen S01 cannot be used: .* holds other fits",
               class = "quillmere_input_error")
  expect_error(folder_study(study_data(3), output_dir = dir),
               "records of 3 specimens \\(S01, S02, S03\\) written by an earlier version",
               class = "quillmere_input_error")
  redone <- folder_study(study_data(3), output_dir = dir, overwrite = TRUE)
  expect_false(any(redone$specimens$resumed))
  expect_length(list.files(dir, pattern = "-[0-9a-f]{8}(\\.fits)?\\.rds$"), 0)
  expect_identical(as.data.frame(read_study(dir)), as.data.frame(ref))
})
