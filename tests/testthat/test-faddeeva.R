# The Faddeeva functions exported by the shared library, called from small
# C++ programs linked against it (R cannot reach them through .Call).

# Builds a C++ program against the installed header and library with R's own
# C++ compiler (the one that built the package); returns the executable's path.
build_faddeeva_program <- function(code) {
  skip_on_os("windows")
  r_config <- function(what) {
    system2(file.path(R.home("bin"), "R"), c("CMD", "config", what), stdout = TRUE)
  }
  # The compiler's command, then any words of it beyond the first (e.g. "ccache g++").
  cxx <- strsplit(trimws(paste(r_config("CXX17"), collapse = " ")), "[[:space:]]+")[[1]]
  skip_if(!length(cxx), "R has no C++17 compiler configured")
  header <- system.file("include", "Faddeeva.hh", package = "Quillmere")
  lib <- system.file("libs", "Quillmere.so", package = "Quillmere")
  skip_if(!nzchar(header) || !nzchar(lib), "installed header or library not found")
  dir <- tempfile("faddeeva")
  dir.create(dir)
  src <- file.path(dir, "prog.cpp")
  exe <- file.path(dir, "prog")
  writeLines(code, src)
  args <- c(cxx[-1], r_config("CXX17STD"), "-I", shQuote(dirname(header)), shQuote(src),
            "-o", shQuote(exe), shQuote(lib), paste0("-Wl,-rpath,", dirname(lib)),
            paste0("-Wl,-rpath,", R.home("lib")), r_config("--ldflags"))
  build <- suppressWarnings(system2(cxx[1], args, stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(build, "status"))) {
    fail(paste(c("building the Faddeeva test program failed:", build), collapse = "\n"))
  }
  exe
}

faddeeva_program <- '
#include <complex>
#include <cstdio>
#include "Faddeeva.hh"

typedef std::complex<double> cplx;

static void row(const char* name, double x, cplx v) {
  std::printf("%s %.17g %.17g %.17g\\n", name, x, v.real(), v.imag());
}

int main() {
  const double xs[] = {-3.0, -1.2, -0.3, 0.0, 1e-3, 0.25, 0.5, 0.9241388730, 1.0, 2.0, 3.5, 6.0};
  for (double x : xs) {
    row("erf", x, Faddeeva::erf(x));
    row("erfc", x, Faddeeva::erfc(x));
    row("erfcx", x, Faddeeva::erfcx(x));
    row("erfi", x, Faddeeva::erfi(x));
    row("dawson", x, Faddeeva::Dawson(x));
    row("w_im", x, Faddeeva::w_im(x));
    row("w_real", x, Faddeeva::w(cplx(x, 0.0)));
    row("w_imag", x, Faddeeva::w(cplx(0.0, x)));
    row("cerf_real", x, Faddeeva::erf(cplx(x, 0.0)));
    row("cerfc_real", x, Faddeeva::erfc(cplx(x, 0.0)));
    row("cerfcx_real", x, Faddeeva::erfcx(cplx(x, 0.0)));
    row("cerfi_real", x, Faddeeva::erfi(cplx(x, 0.0)));
    row("cdawson_real", x, Faddeeva::Dawson(cplx(x, 0.0)));
    // A point off both axes, for the identities between the functions.
    const cplx z(x, 0.7);
    row("w_z", x, Faddeeva::w(z));
    row("w_iz", x, Faddeeva::w(cplx(0.0, 1.0) * z));
    row("cerf_z", x, Faddeeva::erf(z));
    row("cerfc_z", x, Faddeeva::erfc(z));
    row("cerfcx_z", x, Faddeeva::erfcx(z));
    row("cerfi_z", x, Faddeeva::erfi(z));
    row("cdawson_z", x, Faddeeva::Dawson(z, 1e-10));
  }
  return 0;
}
'

run_faddeeva_program <- function() {
  exe <- build_faddeeva_program(faddeeva_program)
  out <- system2(exe, stdout = TRUE)
  values <- read.table(text = out, col.names = c("fn", "x", "re", "im"))
  split(values[-1], values$fn)
}

test_that("the exported Faddeeva functions give the error functions", {
  v <- run_faddeeva_program()
  x <- v$erf$x
  # Real error functions against R's normal distribution function.
  expect_equal(v$erf$re, 2 * pnorm(x * sqrt(2)) - 1, tolerance = 1e-15)
  expect_equal(v$erfc$re, 2 * pnorm(-x * sqrt(2)), tolerance = 1e-14)
  moderate <- abs(x) < 5
  expect_equal(v$erfcx$re[moderate], (exp(x^2) * 2 * pnorm(-x * sqrt(2)))[moderate],
               tolerance = 1e-12)
  # w on the real line: exp(-x^2) + i 2/sqrt(pi) Dawson(x); w_im is its imaginary part.
  expect_equal(v$w_real$re, exp(-x^2), tolerance = 1e-15)
  expect_equal(v$w_real$im, 2 / sqrt(pi) * v$dawson$re, tolerance = 1e-14)
  expect_equal(v$w_im$re, v$w_real$im, tolerance = 1e-15)
  # w on the imaginary axis: w(iy) = erfcx(y), real.
  expect_equal(v$w_imag$re, v$erfcx$re, tolerance = 1e-14)
  expect_identical(v$w_imag$im, rep(0, length(x)))
  # Dawson's integral: known values and exp(-x^2) * integral of exp(t^2).
  dawson <- setNames(v$dawson$re, x)
  expect_equal(dawson[["1"]], 0.5380795069127684, tolerance = 1e-15)
  expect_equal(dawson[["0.5"]], 0.4244363835020223, tolerance = 1e-15)
  expect_equal(dawson[["2"]], 0.3013403889237920, tolerance = 1e-15)
  expect_identical(dawson[["0"]], 0)
  for (k in seq_along(x)) {
    by_integral <- exp(-x[k]^2) * integrate(function(t) exp(t^2), 0, x[k], rel.tol = 1e-13,
                                            abs.tol = 0)$value
    expect_equal(v$dawson$re[k], by_integral, tolerance = 1e-12, info = x[k])
  }
  # erfi(x) = 2/sqrt(pi) exp(x^2) Dawson(x).
  expect_equal(v$erfi$re, 2 / sqrt(pi) * exp(x^2) * v$dawson$re, tolerance = 1e-13)
  # The complex forms on the real line are the real functions.
  for (fn in c("erf", "erfc", "erfcx", "erfi", "dawson")) {
    cplx <- v[[paste0("c", fn, "_real")]]
    expect_equal(cplx$re, v[[fn]]$re, tolerance = 1e-14, info = fn)
    expect_identical(cplx$im, rep(0, length(x)), info = fn)
  }
})

test_that("the complex Faddeeva functions satisfy their identities off the axes", {
  v <- run_faddeeva_program()
  z <- complex(real = v$w_z$x, imaginary = 0.7)
  as_c <- function(d) complex(real = d$re, imaginary = d$im)
  close <- function(actual, expected, tol) {
    expect_lt(max(Mod(actual - expected) / Mod(expected)), tol)
  }
  w <- as_c(v$w_z)
  close(as_c(v$cerfcx_z), as_c(v$w_iz), 1e-13)                     # erfcx(z) = w(iz)
  close(as_c(v$cerfc_z), exp(-z^2) * as_c(v$w_iz), 1e-13)          # erfc(z) = e^(-z^2) w(iz)
  close(as_c(v$cerf_z), 1 - as_c(v$cerfc_z), 1e-13)
  close(as_c(v$cerfi_z), -1i * (exp(z^2) * w - 1), 1e-12)          # w = e^(-z^2) (1 + i erfi)
  close(as_c(v$cdawson_z), sqrt(pi) / 2 * 1i * (exp(-z^2) - w), 1e-12)
})

# Evaluates every function at arguments given as "kind x y" lines (C99
# hexadecimal, so that R and the program agree on them to the bit): kind
# "complex" gives w, erf, erfc, erfcx, erfi, Dawson at x + iy as six
# (re, im) pairs; kind "real" gives erf, erfc, erfcx, erfi, Dawson, w_im at x,
# each paired with 0.
faddeeva_evaluator <- '
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include "Faddeeva.hh"

typedef std::complex<double> cplx;

static void put(double v) {
  if (std::isnan(v)) std::printf(" NaN");
  else if (std::isinf(v)) std::printf(v > 0 ? " Inf" : " -Inf");
  else std::printf(" %a", v);
}

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "r") : nullptr;
  if (!in) return 2;
  char kind[16], xs[64], ys[64];
  while (std::fscanf(in, "%15s %63s %63s", kind, xs, ys) == 3) {
    const double x = std::strtod(xs, nullptr), y = std::strtod(ys, nullptr);
    if (kind[0] == \'c\') {
      const cplx z(x, y);
      const cplx v[6] = {Faddeeva::w(z), Faddeeva::erf(z), Faddeeva::erfc(z),
                         Faddeeva::erfcx(z), Faddeeva::erfi(z), Faddeeva::Dawson(z)};
      for (const cplx& u : v) { put(u.real()); put(u.imag()); }
    } else {
      const double v[6] = {Faddeeva::erf(x), Faddeeva::erfc(x), Faddeeva::erfcx(x),
                           Faddeeva::erfi(x), Faddeeva::Dawson(x), Faddeeva::w_im(x)};
      for (double u : v) { put(u); put(0); }
    }
    std::printf("\\n");
  }
  return 0;
}
'
complex_fns <- c("w", "erf", "erfc", "erfcx", "erfi", "dawson")
real_fns <- c("erf", "erfc", "erfcx", "erfi", "dawson", "w_im")

# Values at the arguments (kind, x, y as numbers): a list of six complex
# vectors, named by complex_fns (for real rows the real functions, in
# real_fns' order).
evaluate_faddeeva <- function(kind, x, y) {
  exe <- build_faddeeva_program(faddeeva_evaluator)
  input <- tempfile("faddeeva-args")
  writeLines(paste(kind, sprintf("%a", x), sprintf("%a", y)), input)
  out <- system2(exe, shQuote(input), stdout = TRUE)
  expect_length(out, length(x))
  v <- vapply(strsplit(trimws(out), " ", fixed = TRUE), as.numeric, numeric(12))
  setNames(lapply(1:6, function(k) complex(real = v[2 * k - 1, ], imaginary = v[2 * k, ])),
           complex_fns)
}

# ifelse() for logical vectors that counts NA (a NaN result) as FALSE.
if_else_na <- function(test, yes, no) {
  out <- ifelse(test, yes, no)
  out[is.na(out)] <- FALSE
  out
}

test_that("the Faddeeva functions match high-precision values over the plane and the line", {
  # tests/testthat/fixtures/faddeeva-reference.csv.gz, from
  # data-raw/faddeeva-reference.py (mpmath): 2523 complex arguments (rays out
  # to |z| = 1e6 in every quadrant, just off both axes and the diagonals,
  # the expansions' seams at |z| = 0.5 and 7, a scatter over |x|, |y| < 10,
  # the region where erfc underflows) and 982 real ones (1e-300 to 1e308 of
  # both signs, erfc, erfcx and erfi where they under- and overflow).
  ref <- utils::read.csv(test_path("fixtures", "faddeeva-reference.csv.gz"),
                         colClasses = c(rep("character", 3), rep("numeric", 12)))
  x <- as.numeric(ref$x)
  y <- as.numeric(ref$y)
  got <- evaluate_faddeeva(ref$kind, x, y)
  for (k in 1:6) {
    expected <- complex(real = ref[[2 + 2 * k]], imaginary = ref[[3 + 2 * k]])
    actual <- got[[k]]
    size <- Mod(expected)
    err <- Mod(actual - expected)
    # Relative error in the modulus, an absolute 1e-300 where the value is
    # below 1e-290; where the value overflows, an infinite modulus.
    ok <- if_else_na(is.infinite(size), is.infinite(Mod(actual)),
                     err <= 1e-13 * size | (size < 1e-290 & err <= 1e-300))
    for (kind in c("complex", "real")) {
      rows <- ref$kind == kind
      fn <- if (kind == "complex") complex_fns[k] else real_fns[k]
      bad <- which(rows & !ok)
      worst <- bad[order(-(err / size)[bad])][seq_len(min(5, length(bad)))]
      expect(length(bad) == 0,
             sprintf("%s %s: %d of %d arguments off, e.g. z = %s: %s instead of %s",
                     kind, fn, length(bad), sum(rows),
                     paste(format(complex(real = x[worst], imaginary = y[worst]), digits = 17),
                           collapse = ", "),
                     paste(format(actual[worst], digits = 17), collapse = ", "),
                     paste(format(expected[worst], digits = 17), collapse = ", ")))
    }
  }
})

test_that("the Faddeeva functions give the limits at 0, -0, infinities and NaN", {
  # The same bits, including the sign of a zero; NaN for NaN.
  same_bits <- function(a, b) {
    (is.nan(a) & is.nan(b)) | (!is.nan(a) & !is.nan(b) & a == b & sign(1 / a) == sign(1 / b))
  }
  nan <- NaN
  real_cases <- rbind(
    #           erf  erfc erfcx  erfi dawson  w_im
    "0"    = c(0,    1,   1,     0,    0,     0),
    "-0"   = c(-0,   1,   1,     -0,   -0,    -0),
    "Inf"  = c(1,    0,   0,     Inf,  0,     0),
    "-Inf" = c(-1,   2,   Inf,   -Inf, -0,    -0),
    "NaN"  = c(nan,  nan, nan,   nan,  nan,   nan)
  )
  args <- c(0, -0, Inf, -Inf, NaN)
  got <- evaluate_faddeeva(rep("real", 5), args, rep(0, 5))
  for (k in seq_along(real_fns)) {
    expect_true(all(same_bits(Re(got[[k]]), real_cases[, k])),
                info = paste(real_fns[k], "at", paste(format(Re(got[[k]])), collapse = " ")))
  }

  # Complex arguments: the limits along the line of approach (an oscillating
  # exp(-z^2) of unbounded modulus gives NaN).
  z_cases <- list(
    list("w", 0, 0, 1, 0), list("w", -0, 0, 1, -0), list("w", Inf, 0, 0, 0),
    list("w", -Inf, 0, 0, -0), list("w", 2, Inf, 0, 0), list("w", 0, -Inf, Inf, 0),
    list("w", 2, -Inf, nan, nan), list("w", Inf, -3, 0, 0),
    list("erf", 0, 0, 0, 0), list("erf", -0, -0, -0, -0), list("erf", Inf, 2, 1, 0),
    list("erf", -Inf, 2, -1, 0), list("erf", 0, Inf, 0, Inf), list("erf", 1, Inf, nan, nan),
    list("erfc", 0, 0, 1, -0), list("erfc", Inf, 2, 0, -0), list("erfc", -Inf, 2, 2, -0),
    list("erfc", 0, -Inf, 1, Inf),
    list("erfcx", 0, 0, 1, -0), list("erfcx", Inf, 0, 0, -0), list("erfcx", Inf, -0, 0, 0),
    list("erfcx", -Inf, 0, Inf, -0),
    list("erfi", 0, 0, 0, 0), list("erfi", Inf, -0, Inf, -0), list("erfi", 2, Inf, 0, 1),
    # Dawson -> 1/(2z) = conj(z)/(2|z|^2) as Re z -> +-Inf: the imaginary part has y's opposite sign.
    list("dawson", 0, 0, 0, 0), list("dawson", -0, 0, -0, 0), list("dawson", Inf, 1, 0, -0),
    list("dawson", Inf, 0, 0, -0), list("dawson", Inf, -3, 0, 0), list("dawson", -Inf, 2, -0, -0),
    list("dawson", 0, Inf, 0, Inf), list("dawson", 1, -Inf, nan, nan)
  )
  for (fn in complex_fns) {
    z_cases[[length(z_cases) + 1]] <- list(fn, nan, 1, nan, nan)
    z_cases[[length(z_cases) + 1]] <- list(fn, 1, nan, nan, nan)
  }
  cases <- do.call(rbind, lapply(z_cases, as.data.frame, col.names = c("fn", "x", "y", "re", "im")))
  got <- evaluate_faddeeva(rep("complex", nrow(cases)), cases$x, cases$y)
  for (i in seq_len(nrow(cases))) {
    v <- got[[cases$fn[i]]][i]
    expect_true(same_bits(Re(v), cases$re[i]) && same_bits(Im(v), cases$im[i]),
                info = sprintf("%s(%s, %s) = (%s, %s)", cases$fn[i], cases$x[i], cases$y[i],
                               format(Re(v)), format(Im(v))))
  }
})
