# Average relative error of a fit and the table of the closest fits.

test_that("average relative error: worked examples and IEEE cases", {
  cases <- list(
    list(c(1, 2, 4), c(100, 1, 5), 0.375),
    list(c(0, 3), c(9, 1.5), 0.5),
    list(c(0, -2), c(0, -1), 0.5),
    list(c(0, 2), c(0, 1), 0.5),
    list(c(0, 1), c(0, 2), 1),
    list(c(5, 2, 4), c(1, 1, 5, 77, 88), 0.375),  # extra model values ignored
    list(c(0, 0), c(0, 0), NaN),
    list(c(0, 0), c(0, 1), Inf),
    list(c(1, NaN, 2), c(1, 1, 2), NaN)
  )
  for (case in cases) {
    expect_identical(native("rcpp_calc_ave_rel_err", case[[1]], case[[2]]), case[[3]],
                     info = paste(case[[1]], collapse = " "))
  }
})

test_that("average relative error sums with two accumulators in index order", {
  set.seed(5)
  for (n in c(2, 3, 4, 37, 200, 1001)) {
    data <- rnorm(n, 5, 3)
    model <- data * (1 + rnorm(n, sd = 0.3))
    terms <- abs(data[-1] - model[-1]) / abs(data[-1])
    expect_identical(native("rcpp_calc_ave_rel_err", data, model), two_acc_sum(terms) / (n - 1),
                     info = n)
  }
})

test_that("average relative error needs two data values and as many model values", {
  for (case in list(list(numeric(0), numeric(0)), list(1, 1), list(c(1, 2, 3), c(1, 2)))) {
    e <- caught(native("rcpp_calc_ave_rel_err", case[[1]], case[[2]]))
    expect_identical(class(e), c("std::out_of_range", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(e), "Col::subvec(): indices out of bounds or incorrectly used")
  }
})

fits_table <- function(...) do.call(rbind, list(...))

test_that("a better fit replaces the last row and the table comes back sorted", {
  table <- fits_table(c(1, 0.2, 5), c(7, 0.5, 6), c(9, 0.9, 4))
  alter <- function(tab, err, iter = 12, params = 8, n = nrow(tab)) {
    native("rcpp_alter_closest_fits_mat", tab, n, err, iter, params)
  }
  expect_identical(alter(table, 0.3), fits_table(c(1, 0.2, 5), c(12, 0.3, 8), c(7, 0.5, 6)))
  for (err in c(0.9, 0.95, NaN, Inf)) expect_identical(alter(table, err), table, info = err)
  expect_identical(alter(table, 0.01), fits_table(c(12, 0.01, 8), c(1, 0.2, 5), c(7, 0.5, 6)))
  # Empty slots take any smaller error; after sorting it is first.
  empty <- matrix(empty_fit_error, 4, 4)
  just_below <- empty_fit_error - 1
  expect_identical(native("rcpp_alter_closest_fits_mat", empty, 4, just_below, 3, c(1, 2)),
                   rbind(c(3, just_below, 1, 2), matrix(empty_fit_error, 3, 4)))
  # Unsorted input: the last row is replaced whatever its error.
  unsorted <- fits_table(c(1, 0.9, 5), c(7, 0.1, 6), c(9, 0.5, 4))
  expect_identical(alter(unsorted, 0.6), fits_table(c(7, 0.1, 6), c(12, 0.6, 8), c(1, 0.9, 5)))
  # A NaN error elsewhere: skipped when looking for the worst row.
  with_nan <- fits_table(c(1, NaN, 5), c(7, 0.5, 6), c(9, 0.7, 4))
  expect_identical(alter(with_nan, 0.7), with_nan)
  # A NaN in the replaced last row is gone before the sort.
  expect_identical(alter(fits_table(c(1, 0.2, 5), c(7, 0.5, 6), c(9, NaN, 4)), 0.3),
                   fits_table(c(1, 0.2, 5), c(12, 0.3, 8), c(7, 0.5, 6)))
  expect_identical(alter(fits_table(c(1, NaN, 5), c(2, NaN, 6)), 0.1),
                   fits_table(c(1, NaN, 5), c(2, NaN, 6)))
  # One row: replaced whenever the new error is smaller.
  expect_identical(alter(matrix(c(1, 0.4, 5), 1), 0.3), matrix(c(12, 0.3, 8), 1))
  expect_identical(alter(matrix(c(1, 0.4, 5), 1), 0.4), matrix(c(1, 0.4, 5), 1))
  # Longer parameter rows.
  wide <- fits_table(c(1, 0.2, 1:5), c(2, 0.8, 6:10))
  expect_identical(native("rcpp_alter_closest_fits_mat", wide, 2, 0.1, 4, 11:15),
                   fits_table(c(4, 0.1, 11:15), c(1, 0.2, 1:5)))
})

test_that("closest-fits errors come in their order of checking", {
  table <- fits_table(c(1, 0.2, 5), c(7, 0.5, 6), c(9, 0.9, 4))
  too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  nan_table <- fits_table(c(1, NaN, 5), c(7, 0.5, 6), c(9, 0.9, 4))
  cases <- list(
    # fewer than 2 columns comes before everything else
    list(matrix(1, 3, 1), 2^31, 0.1, 1, numeric(0),
         "std::out_of_range", "Mat::col(): index out of bounds"),
    list(matrix(0, 0, 1), 0, 0.1, 1, 1, "std::out_of_range", "Mat::col(): index out of bounds"),
    # then the size of the result, even when no replacement is due
    list(table, 2^31, NaN, 1, 1, "std::logic_error", too_large),
    list(matrix(0, 0, 3), 2^31, 0.1, 1, 1, "std::logic_error", too_large),
    # then an empty table
    list(matrix(0, 0, 3), 3, 0.1, 1, c(1, 2, 3),
         "std::logic_error", "max(): object has no elements"),
    # then, only when the fit enters: two columns, parameter count, n_fits, NaN, rows
    list(fits_table(c(1, 0.5), c(2, 0.7)), 5, 0.1, 1, c(1, 2),
         "std::out_of_range", "Row::subvec(): indices out of bounds or incorrectly used"),
    list(table, 0, 0.1, 1, c(1, 2),
         "std::logic_error", "copy into submatrix: incompatible matrix dimensions: 1x1 and 1x2"),
    list(cbind(table, 0, 0), 3, 0.1, 1, 1:4,
         "std::logic_error", "copy into submatrix: incompatible matrix dimensions: 1x3 and 1x4"),
    list(cbind(table, 0, 0), 3, 0.1, 1, 1:2,
         "std::logic_error", "copy into submatrix: incompatible matrix dimensions: 1x3 and 1x2"),
    list(table, 0, 0.1, 1, 8, "std::out_of_range", "Mat::row(): index out of bounds"),
    list(table, 4, 0.1, 1, 8, "std::out_of_range", "Mat::row(): index out of bounds"),
    list(nan_table, 4, 0.1, 1, 8, "std::out_of_range", "Mat::row(): index out of bounds"),
    list(nan_table, 3, 0.1, 1, 8, "std::logic_error", "sort_index(): detected NaN"),
    list(nan_table, 2, 0.1, 1, 8, "std::logic_error", "sort_index(): detected NaN"),
    list(table, 2, 0.1, 1, 8, "std::out_of_range", "Mat::row(): index out of bounds")
  )
  for (case in cases) {
    e <- caught(do.call(native, c("rcpp_alter_closest_fits_mat", case[1:5])))
    expect_identical(class(e), c(case[[6]], "C++Error", "error", "condition"), info = case[[7]])
    expect_identical(conditionMessage(e), case[[7]], info = case[[7]])
  }
  # No replacement due: n_fits, fit_iter and fit_params are not examined.
  for (args in list(list(0, 0.9, 1, c(1, 2, 3)), list(10, NaN, 1, numeric(0)))) {
    expect_identical(do.call(native, c("rcpp_alter_closest_fits_mat", list(table), args)), table)
  }
})
