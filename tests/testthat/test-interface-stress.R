test_that("tendon_stress() returns the native stresses as plain vectors", {
  x <- c(0.99, 1, 1.01, 1.025, 1.035, 1.06, 1.075, 1.09)
  lg <- unname(log(gt_truth))
  ls <- unname(log(st_truth))
  cases <- list(
    list(gt_truth, "pk1", native("rcpp_calc_gt_tot_1pkstress", lg[1], lg[2], lg[3], lg[4], lg[5], x)),
    list(gt_truth, "cauchy", native("rcpp_calc_gt_tot_cstress", lg[1], lg[2], lg[3], lg[4], lg[5], x)),
    list(gt_truth, "fibril", native("rcpp_calc_gt_fib_cstress", lg[2], lg[3], lg[4], lg[5], x)),
    list(gt_truth, "matrix", native("rcpp_calc_ncm_cstress", lg[1], x)),
    list(st_truth, "pk1", native("rcpp_calc_st_tot_1pkstress", ls[1], ls[2], ls[3], ls[4], x)),
    list(st_truth, "cauchy", native("rcpp_calc_st_tot_cstress", ls[1], ls[2], ls[3], ls[4], x)),
    list(st_truth, "fibril", native("rcpp_calc_st_fib_cstress", ls[2], ls[3], ls[4], x)),
    list(st_truth, "matrix", native("rcpp_calc_ncm_cstress", ls[1], x))
  )
  for (case in cases) {
    got <- tendon_stress(x, case[[1]], type = case[[2]])
    expect_null(dim(got))
    expect_identical(got, as.vector(case[[3]]))
  }
  # The parts add up: total Cauchy = fibril + matrix, first Piola-Kirchhoff =
  # Cauchy / stretch.
  for (p in list(gt_truth, st_truth)) {
    cauchy <- tendon_stress(x, p, type = "cauchy")
    expect_identical(cauchy, tendon_stress(x, p, type = "fibril") + tendon_stress(x, p, type = "matrix"))
    expect_identical(tendon_stress(x, p), cauchy / x)
  }
  expect_identical(tendon_stress(numeric(0), gt_truth), numeric(0))
})

test_that("parameters may come as a list, in any order, with the model given or inferred", {
  x <- seq(1, 1.1, by = 0.01)
  shuffled <- as.list(rev(gt_truth))
  expect_identical(tendon_stress(x, shuffled), tendon_stress(x, gt_truth))
  expect_identical(tendon_stress(x, st_truth, model = "ST"), tendon_stress(x, st_truth))
  # A symmetric GT triangle is the ST model (to rounding).
  sym <- c(st_truth[1:3], mode_gap = 0.0275, upper_gap = 0.0275)
  expect_equal(tendon_stress(x, sym), tendon_stress(x, st_truth), tolerance = 1e-9)
  expect_error(tendon_stress(c(1, 0), gt_truth), "stretch must be positive", class = "quillmere_input_error")
  expect_error(tendon_stress(x, gt_truth, type = "nominal"), "type must be one of")
})

test_that("critical_stretches() derives the limits of the triangle", {
  expect_equal(critical_stretches(gt_truth),
               c(crit_lower = 1.02, crit_mode = 1.035, crit_upper = 1.075))
  expect_equal(critical_stretches(list(width = 0.055, lower_excess = 0.02, ncm_modulus = 1,
                                       fib_modulus = 1)),
               c(crit_lower = 1.02, crit_upper = 1.075))
  # Below crit_lower the fibrils carry nothing.
  crit <- critical_stretches(gt_truth)
  below <- c(1, crit[["crit_lower"]] - 1e-9, crit[["crit_lower"]])
  expect_identical(tendon_stress(below, gt_truth, type = "fibril"), c(0, 0, 0))
})
