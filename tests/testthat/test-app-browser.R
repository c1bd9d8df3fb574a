# The lab app in a real browser: headless Chromium, driven through its
# DevTools protocol, uploads an export, changes a preparation option,
# calibrates with short chains, and the values and messages the page shows
# are checked against the package's functions run directly.

skip_if_not_installed("shiny")
skip_if_not_installed("bslib")
skip_if_not_installed("callr")

test_that("the app in Chromium reads an upload, calibrates, and offers a script that repeats it", {
  skip_without_browser()
  dir <- withr::local_tempdir()
  shots <- Sys.getenv("QUILLMERE_SCREENSHOTS", dir)
  dir.create(shots, showWarnings = FALSE, recursive = TRUE)
  path <- export_file(metadata_style(), dir = dir, name = "T01.csv")

  b <- app_in_browser(dir)

  expect_identical(browser_js(b, "document.title"), "Quillmere lab app")
  browser_wait(b, "document.body.innerText.includes('Upload a load-frame export to start')",
               what = "the start message")
  expect_true(browser_js(b, "document.querySelector('input#one-file[type=file]') !== null"))
  expect_true(browser_js(b, "document.querySelector('input#study-files[type=file][multiple]') !== null"))
  browser_screenshot(b, file.path(shots, "app-start.png"))

  browser_upload(b, "#one-file", path)
  browser_wait(b, "(document.querySelector('#one-preparation')||{}).innerText > ''",
               what = "the preparation's account")
  expect_match(browser_text(b, "#one-reading"), "Extension")
  expect_match(browser_text(b, "#one-preparation"), "Read 51 rows")
  # The drop-downs were filled from the header.
  expect_identical(browser_js(b, "$('#one-xcol').val()"), "Extension")
  expect_identical(browser_js(b, "$('#one-ycol').val()"), "Load")

  # A preparation option, typed as a user does: the account changes.
  before <- browser_text(b, "#one-preparation")
  set_number <- "$('#%s').val(%s).trigger('change')"
  browser_js(b, sprintf(set_number, "one-preload", "0.5"))
  browser_wait(b, sprintf("document.querySelector('#one-preparation').innerText !== %s",
                          jsonlite::toJSON(before, auto_unbox = TRUE)),
               what = "the account after the preload")
  expect_match(browser_text(b, "#one-preparation"), "preload", ignore.case = TRUE)
  browser_screenshot(b, file.path(shots, "app-curve.png"))

  browser_js(b, sprintf(set_number, "one-chain_len", "3000"))
  browser_js(b, sprintf(set_number, "one-n_chains", "2"))
  browser_js(b, sprintf(set_number, "one-seed", "7"))
  Sys.sleep(0.3)
  browser_js(b, "document.getElementById('one-run').click()")
  browser_wait(b, "(document.querySelector('#one-verdict')||{}).innerText > ''", timeout = 60,
               what = "the comparison's verdict")
  browser_wait(b, "document.querySelector('#one-summary table') !== null", what = "the summary")
  browser_wait(b, "document.querySelector('#one-fit_plot img') !== null", what = "the fit plot")
  browser_screenshot(b, file.path(shots, "app-fit.png"))

  # The page shows what calibrate() gives for the same data and seed.
  d <- prepare_tensile(read_tensile(path, quiet = TRUE), y = c("Extension", "Load"),
                       preload = 0.5, quiet = TRUE)
  withr::with_seed(7, {
    gt <- calibrate(d, model = "gt", chain_len = 3000, n_chains = 2)
    st <- calibrate(d, model = "st", chain_len = 3000, n_chains = 2)
    cmp <- compare_fits(list(gt = gt, st = st))
  })
  rows <- browser_js(b, paste0("Array.from(document.querySelectorAll('#one-summary tbody tr'))",
                               ".map(r => Array.from(r.cells).map(c => c.innerText))"))
  shown <- do.call(rbind, lapply(rows, unlist))
  mean_col <- match("mean", unlist(browser_js(b, paste0(
    "Array.from(document.querySelectorAll('#one-summary thead th')).map(c => c.innerText)"))))
  gt_fib <- as.numeric(shown[shown[, 1] == "GT" & shown[, 2] == "fib_modulus", mean_col])
  expect_equal(gt_fib, summary(gt)$statistics["fib_modulus", "mean"], tolerance = 1e-3)
  expect_identical(browser_text(b, "#one-verdict"), attr(cmp, "verdict"))
  expect_match(browser_text(b, "#one-warnings"), "may not represent the posterior")

  # The script, fetched from the download link, repeats the analysis.
  browser_js(b, "$('a[data-value=\"Downloads\"]').click()")
  browser_wait(b, "document.getElementById('one-dl_script').href.includes('download')",
               what = "the script's download link")
  href <- browser_js(b, "document.getElementById('one-dl_script').href")
  run_dir <- file.path(dir, "script")
  dir.create(run_dir)
  file.copy(path, run_dir)
  script <- file.path(run_dir, "analysis.R")
  utils::download.file(href, script, quiet = TRUE)
  cat('saveRDS(lapply(fits, coef), "coef.rds")\n', file = script, append = TRUE)
  run <- callr::rscript(script, wd = run_dir, stderr = "2>&1", libpath = .libPaths(),
                          show = FALSE, fail_on_status = FALSE)
  expect_identical(run$status, 0L, info = run$stdout)
  expect_equal(readRDS(file.path(run_dir, "coef.rds")), list(gt = coef(gt), st = coef(st)))
})

test_that("the study tab in Chromium splits one long export and shows each specimen's state", {
  skip_without_browser()
  dir <- withr::local_tempdir()
  shots <- Sys.getenv("QUILLMERE_SCREENSHOTS", dir)
  dir.create(shots, showWarnings = FALSE, recursive = TRUE)
  path <- export_file(long_style(c("A", "B", "C"), c(1, 1, 1.4)), dir = dir, name = "long.csv")

  b <- app_in_browser(dir)
  browser_js(b, "$('a[data-value=\"A study\"]').click()")
  browser_upload(b, "#study-files", path)
  browser_wait(b, "document.querySelectorAll('#study-groups input').length === 3",
               what = "the groups table of the three specimens")
  # The specimen column was found by its name, the curve's columns by theirs.
  expect_identical(browser_js(b, "$('#study-specimen_col').val()"), "Specimen")
  expect_identical(browser_js(b, "$('#study-xcol').val()"), "Strain")
  expect_identical(browser_js(b, "$('#study-ycol').val()"), "Stress")
  expect_match(browser_text(b, "#study-groups"), "A.*B.*C")

  set_value <- "$('#%s').val(%s).trigger('change')"
  browser_js(b, sprintf(set_value, "study-group_3", "'b'"))
  browser_js(b, sprintf(set_value, "study-chain_len", "2000"))
  browser_js(b, sprintf(set_value, "study-n_chains", "2"))
  browser_js(b, sprintf(set_value, "study-workers", "2"))
  Sys.sleep(0.3)
  browser_js(b, "document.getElementById('study-run').click()")
  browser_wait(b, "document.querySelector('#study-specimen_status table') !== null",
               what = "the per-specimen table")
  expect_match(browser_text(b, "#study-specimen_status thead"), "state.*max R-hat")
  # A specimen is running for a fraction of a second: the screenshot shows
  # one if the page is caught then, else the table as it was.
  try(browser_wait(b, "document.querySelector('#study-specimen_status').innerText.includes('running')",
                   timeout = 15), silent = TRUE)
  browser_screenshot(b, file.path(shots, "app-study-running.png"))
  done_rows <- paste0("Array.from(document.querySelectorAll('#study-specimen_status tbody tr'))",
                      ".filter(r => r.cells[2].innerText.startsWith('done')).length")
  browser_wait(b, paste(done_rows, "=== 3"), timeout = 60, what = "three specimens done")
  rows <- browser_js(b, paste0("Array.from(document.querySelectorAll('#study-specimen_status ",
                               "tbody tr')).map(r => Array.from(r.cells).map(c => c.innerText))"))
  shown <- do.call(rbind, lapply(rows, unlist))
  expect_identical(shown[, 1], c("A", "B", "C"))
  expect_identical(shown[, 2], c("A", "A", "b"))
  expect_true(all(as.numeric(shown[, 5]) >= 1))
  browser_screenshot(b, file.path(shots, "app-study-done.png"))
  # The population fit is not waited for: Cancel ends it (unless it has just
  # finished), and the table stays.
  browser_js(b, "document.getElementById('study-cancel').click()")
  browser_wait(b, paste0("document.querySelector('#study-message').innerText.includes('cancelled')",
                         " || document.querySelector('#study-study').innerText > ''"),
               what = "the cancel message")
  expect_match(browser_text(b, "#study-specimen_status"), "done")
})
