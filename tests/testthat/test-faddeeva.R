# The Faddeeva functions exported by the shared library, called from a small
# C++ program linked against it (R cannot reach them through .Call).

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
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("g++")), "g++ is not available")
  header <- system.file("include", "Faddeeva.hh", package = "Quillmere")
  lib <- system.file("libs", "Quillmere.so", package = "Quillmere")
  skip_if(!nzchar(header) || !nzchar(lib), "installed header or library not found")
  dir <- tempfile("faddeeva")
  dir.create(dir)
  src <- file.path(dir, "prog.cpp")
  exe <- file.path(dir, "prog")
  writeLines(faddeeva_program, src)
  r_ldflags <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "--ldflags"),
                       stdout = TRUE)
  args <- c("-std=c++11", "-I", shQuote(dirname(header)), shQuote(src), "-o", shQuote(exe),
            shQuote(lib), paste0("-Wl,-rpath,", dirname(lib)),
            paste0("-Wl,-rpath,", R.home("lib")), r_ldflags)
  build <- suppressWarnings(system2("g++", args, stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(build, "status"))) {
    fail(paste(c("building the Faddeeva test program failed:", build), collapse = "\n"))
  }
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
