qm <- asNamespace("Quillmere")

prep_of <- function(d) attr(d, "preparation")

test_that("strain in percent, strain as a fraction and stretch become stretches", {
  stress <- c(0, 1, 5)
  cases <- list(
    list(x = c(0, 5, 10), deformation = "percent", stretch = c(1, 1.05, 1.1)),
    list(x = c(0, 0.05, 0.1), deformation = "strain", stretch = c(1, 1.05, 1.1)),
    list(x = c(1, 1.05, 1.1), deformation = "stretch", stretch = c(1, 1.05, 1.1)),
    # Left out, the deformation is guessed, with a message.
    list(x = c(0, 5, 10), guess = "percent", stretch = c(1, 1.05, 1.1),
         says = "taken to be strain in percent"),
    list(x = c(0, 0.75, 1.5), guess = "percent", stretch = c(1, 1.0075, 1.015),
         says = "strains above 0.5 would be 50%"),
    list(x = c(0, 0.05, 0.1), guess = "strain", stretch = c(1, 1.05, 1.1),
         says = "taken to be strain as a fraction"),
    list(x = c(1, 1.05, 1.1), guess = "stretch", stretch = c(1, 1.05, 1.1),
         says = "taken to be stretch")
  )
  for (case in cases) {
    run <- function() {
      prepare_tensile(case$x, stress, deformation = case$deformation, quiet = TRUE)
    }
    if (is.null(case$guess)) {
      d <- expect_silent(run())
      expect_identical(prep_of(d)$deformation, case$deformation)
    } else {
      expect_message(d <- run(), case$says, fixed = TRUE)
      expect_identical(prep_of(d)$deformation, case$guess)
      expect_match(prep_of(d)$account[2], "(guessed: ", fixed = TRUE)
    }
    expect_equal(d$stretch, case$stretch)
    expect_identical(d$stress, stress)
  }
})

test_that("rows with NA are removed and counted, from any of the ways of giving a curve", {
  raw <- data.frame(strain = c(0, 1, NA, 3, 4, 5), stress = c(0, 1, 2, NA, NA, 5))
  forms <- list(
    function() prepare_tensile(raw, deformation = "percent", quiet = TRUE),
    function() prepare_tensile(raw$strain, raw$stress, deformation = "percent", quiet = TRUE),
    function() prepare_tensile(stress ~ strain, data = raw, deformation = "percent", quiet = TRUE),
    function() prepare_tensile(stress ~ I(1 + strain / 100), data = raw, quiet = TRUE,
                               deformation = "stretch")
  )
  for (f in forms) {
    d <- f()
    expect_equal(d$stretch, c(1, 1.01, 1.05))
    expect_identical(d$stress, c(0, 1, 5))
    expect_identical(as.vector(prep_of(d)$rows$na), 3:5)
    expect_true("Removed 3 rows (rows 3, 4, 5 of 6) with NA." %in% prep_of(d)$account)
  }
})

test_that("only one loading branch is kept when the curve unloads or cycles", {
  up <- seq(1, 1.1, by = 0.01)
  down <- seq(1.09, 1, by = -0.01)
  cycles <- c(up, down, up[-1], down, up[-1])
  cases <- list(
    list(x = c(up, down), rows = 1:11, says = "1 loading and 1 unloading branch"),
    list(x = cycles, rows = 41:51, says = "Kept the last of the 3 loading branches"),
    list(x = cycles, branch = "first", rows = 1:11, says = "Kept the first of the 3"),
    list(x = cycles, branch = 2, rows = 21:31, says = "Kept number 2 of the 3"),
    # Starting above the smallest stretch: unloading first, then loading.
    list(x = c(rev(up), up[-1]), rows = 11:21, says = "1 loading and 1 unloading branch"),
    # A dip of 1% of the range is noise, not unloading.
    list(x = c(1, 1.05, 1.049, 1.1), rows = 1:4, says = "never turns back")
  )
  for (case in cases) {
    rows <- seq_along(case$x)
    d <- prepare_tensile(case$x, rows, deformation = "stretch", quiet = TRUE,
                         branch = if (is.null(case$branch)) "last" else case$branch)
    # The stresses are the row numbers, so they tell which rows were kept.
    expect_identical(sort(d$stress), as.numeric(case$rows))
    expect_identical(prep_of(d)$branch$rows, case$rows)
    expect_match(paste(prep_of(d)$account, collapse = " "), case$says, fixed = TRUE)
  }
  expect_error(prepare_tensile(cycles, seq_along(cycles), deformation = "stretch", branch = 4),
               "asks for a loading branch the curve does not have: it has 3", fixed = TRUE,
               class = "quillmere_input_error")
})

test_that("the zero offset is subtracted as estimated, as given, or only reported", {
  x <- seq(1, 1.1, by = 0.001)
  # Straight over the lowest 5% of the points, curved beyond.
  stress <- -0.2 + 20 * (x - 1) + 1000 * pmax(0, x - 1.05)^2
  cases <- list(list(offset = "auto", value = -0.2, says = "-0.2 subtracted from every stress"),
                list(offset = 0.5, value = 0.5, says = "0.5 subtracted from every stress (given)"),
                list(offset = NULL, value = 0, says = "curve starts at a stress of -0.2"))
  for (case in cases) {
    d <- prepare_tensile(x, stress, deformation = "stretch", offset = case$offset, quiet = TRUE)
    expect_equal(prep_of(d)$offset, case$value)
    expect_equal(d$stress, stress - case$value)
    expect_match(paste(prep_of(d)$account, collapse = " "), case$says, fixed = TRUE)
  }
})

test_that("a preload sets stretch 1 and stress 0 where the stress last rises through it", {
  x <- seq(1, 1.1, by = 0.01)
  taut <- pmax(0, 100 * (x - 1.025))          # reaches 1 at stretch 1.035
  spiked <- replace(taut, 2, 3)              # noise in the slack above the preload
  cases <- list(
    list(stress = taut, preload = 1, at = 1.035, slack = 4, offset = NULL),
    list(stress = spiked, preload = 1, at = 1.035, slack = 4, offset = NULL),
    # The preload counts from the zero after the offset.
    list(stress = taut - 0.5, preload = 1, at = 1.035, slack = 4, offset = -0.5)
  )
  for (case in cases) {
    d <- prepare_tensile(x, case$stress, deformation = "stretch", preload = case$preload,
                         offset = case$offset, quiet = TRUE)
    keep <- seq(case$slack + 1, length(x))
    expect_equal(prep_of(d)$preload, list(stretch = case$at, slack_points = case$slack))
    expect_equal(d$stretch, x[keep] / case$at)
    expect_equal(d$stress, taut[keep] - case$preload)
  }
  errors <- list(list(taut, 100, "never reaches the preload of 100 MPa"),
                 list(taut + 2, 1, "at or above the preload of 1 MPa from the smallest stretch on"))
  for (e in errors) {
    expect_error(prepare_tensile(x, e[[1]], deformation = "stretch", preload = e[[2]],
                                 unit = "MPa"), e[[3]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("long curves are reduced along the stretch by binning or thinning", {
  x <- 1 + (1:10) / 100
  cases <- list(list(reduce = "bin", stretch = c(1.02, 1.05, 1.08, 1.1), stress = c(2, 5, 8, 10)),
                list(reduce = "thin", stretch = c(1.01, 1.04, 1.07, 1.1), stress = c(1, 4, 7, 10)))
  for (case in cases) {
    # Given in reverse: the groups follow the stretch, not the rows (and a
    # stretch that only falls is warned about as an unloading curve).
    expect_warning(d <- prepare_tensile(rev(x), rev(as.numeric(1:10)), deformation = "stretch",
                                        max_points = 4, reduce = case$reduce, quiet = TRUE),
                   "the curve only unloads", fixed = TRUE)
    expect_equal(d$stretch, case$stretch)
    expect_equal(d$stress, case$stress)
    expect_identical(prep_of(d)$group, 3)
    expect_match(prep_of(d)$account[length(prep_of(d)$account)], "10 reduced to 4")
  }
  d <- prepare_tensile(x, 1:10, deformation = "stretch", quiet = TRUE)
  expect_identical(prep_of(d)$group, 1)
})

test_that("the preparation is printed, kept through subsetting, and stored by calibrate()", {
  expect_message(d <- prepare_tensile(tendon_example, deformation = "stretch", unit = "kPa"),
                 "Tensile test prepared for calibrate(): 51 points", fixed = TRUE)
  expect_s3_class(d, c("quillmere_data", "data.frame"))
  out <- capture.output(print(d))
  expect_true(all(paste0("  ", prep_of(d)$account) %in% out))
  expect_true("... 45 more rows" %in% out)
  part <- d[d$stretch < 1.05, ]
  expect_s3_class(part, "quillmere_data")
  expect_identical(utils::tail(prep_of(part)$account, 1),
                   "Rows selected afterwards: 25 of 51 points kept.")
  expect_false(inherits(d[, "stress", drop = FALSE], "quillmere_data"))

  set.seed(1)
  fit <- calibrate(d, chain_len = 500, n_chains = 1)
  expect_identical(fit$data_info$unit, "kPa")
  expect_identical(fit$data_info$account, prep_of(d)$account)
  expect_identical(fit$data, data.frame(stretch = tendon_example$stretch,
                                        stress = tendon_example$stress))
  expect_output(print(fit), "Data: stresses and moduli in kPa; prepared by prepare_tensile()")
  expect_output(print(summary(fit)), "stresses and moduli in kPa")
  expect_error(calibrate(d, y = c("a", "b")), "y is not used with data from prepare_tensile()",
               fixed = TRUE, class = "quillmere_input_error")
})

test_that("prepare_tensile() refuses bad arguments, naming them", {
  x <- c(0, 5, 10)
  cases <- list(
    list(list(deformation = "percentage"), "deformation must be one of \"stretch\", \"strain\""),
    list(list(unit = 3), "unit must be the stress unit as a label"),
    list(list(unit = ""), "unit must be the stress unit as a label"),
    list(list(branch = "middle"), "branch must be \"last\", \"first\" or the number"),
    list(list(branch = 0), "branch must be a whole number from 1"),
    list(list(offset = "none"), "offset must be NULL, \"auto\" or a number"),
    list(list(preload = -1), "preload must be greater than 0"),
    list(list(max_points = 70000), "max_points must be a whole number from 2 to 65535"),
    list(list(reduce = "mean"), "reduce must be one of \"bin\", \"thin\""),
    list(list(quiet = NA), "quiet must be TRUE or FALSE")
  )
  for (case in cases) {
    args <- c(list(x = x, y = c(0, 1, 2), deformation = "percent"), case[[1]])
    args <- args[!duplicated(names(args), fromLast = TRUE)]
    expect_error(do.call(prepare_tensile, args), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
  expect_error(prepare_tensile(c(NA, 1), c(1, NA), deformation = "stretch"),
               "the curve has 0 complete rows (2 read)", fixed = TRUE)
})
