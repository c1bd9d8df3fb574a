# The Faddeeva functions: accuracy against the high-precision reference values
# of tests/testthat/fixtures/faddeeva-reference.csv.gz (max relative error in
# the modulus, per function and region), and time per call, against libcerf
# where libcerf is installed (it is not needed to build the package; here it
# is only timed, through a small C bridge linked with -lcerf).
#
#   R_LIBS=$PWD/.Rlib Rscript --vanilla bench/faddeeva.R [--out bench/output]
#
# Writes faddeeva-accuracy.csv and faddeeva-speed.csv to --out and prints both.
suppressPackageStartupMessages(library(Quillmere))
source("bench/args.R")
out_dir <- arg("out", file.path("bench", "output"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

header <- system.file("include", "Faddeeva.hh", package = "Quillmere")
lib <- system.file("libs", "Quillmere.so", package = "Quillmere")
stopifnot(nzchar(header), nzchar(lib))
r_config <- function(what) system2(file.path(R.home("bin"), "R"), c("CMD", "config", what), stdout = TRUE)
cxx <- r_config("CXX17")
cc <- r_config("CC")
work <- tempfile("faddeeva-bench")
dir.create(work)

# ---- Accuracy ------------------------------------------------------------------

evaluator <- '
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
  std::FILE* in = std::fopen(argv[1], "r");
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
link_args <- c(shQuote(lib), paste0("-Wl,-rpath,", dirname(lib)),
               paste0("-Wl,-rpath,", R.home("lib")), r_config("--ldflags"))
build <- function(name, code, extra = character(), objects = character()) {
  src <- file.path(work, paste0(name, ".cpp"))
  exe <- file.path(work, name)
  writeLines(code, src)
  log <- suppressWarnings(system2(cxx, c("-O2", "-I", shQuote(dirname(header)), shQuote(src),
                                         objects, "-o", shQuote(exe), link_args, extra),
                                  stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(log, "status"))) stop(paste(log, collapse = "\n"))
  exe
}
eval_exe <- build("evaluate", evaluator)

ref <- utils::read.csv(file.path("tests", "testthat", "fixtures", "faddeeva-reference.csv.gz"),
                       colClasses = c(rep("character", 3), rep("numeric", 12)))
input <- file.path(work, "args.txt")
writeLines(paste(ref$kind, ref$x, ref$y), input)
got <- vapply(strsplit(trimws(system2(eval_exe, shQuote(input), stdout = TRUE)), " "),
              as.numeric, numeric(12))
x <- as.numeric(ref$x)
y <- as.numeric(ref$y)
r <- sqrt(x^2 + y^2)
region <- ifelse(ref$kind == "real",
                 paste("real", as.character(cut(abs(x), c(-1, 0.5, 7, 1e8, Inf), right = FALSE,
                                                labels = c("|x| < 0.5", "0.5 <= |x| < 7",
                                                           "7 <= |x| < 1e8", "|x| >= 1e8")))),
                 paste(as.character(cut(r, c(-1, 0.5, 7, 1e3, Inf), right = FALSE,
                                        labels = c("|z| < 0.5", "0.5 <= |z| < 7",
                                                   "7 <= |z| < 1e3", "|z| >= 1e3"))),
                       ifelse(y >= 0, "Im z >= 0", "Im z < 0")))
complex_fns <- c("w", "erf", "erfc", "erfcx", "erfi", "Dawson")
real_fns <- c("erf", "erfc", "erfcx", "erfi", "Dawson", "w_im")
acc <- list()
for (k in 1:6) {
  expected <- complex(real = ref[[2 + 2 * k]], imaginary = ref[[3 + 2 * k]])
  actual <- complex(real = got[2 * k - 1, ], imaginary = got[2 * k, ])
  size <- Mod(expected)
  err <- Mod(actual - expected)
  finite <- is.finite(size)
  normal <- finite & size >= 1e-290
  ok <- ifelse(finite, err <= 1e-13 * size | (size < 1e-290 & err <= 1e-300),
               is.infinite(Mod(actual)))
  ok[is.na(ok)] <- FALSE
  for (g in sort(unique(region))) {
    s <- region == g
    fn <- if (startsWith(g, "real")) real_fns[k] else complex_fns[k]
    acc[[length(acc) + 1]] <- data.frame(
      fn = fn, region = sub("^real ", "", g), kind = if (startsWith(g, "real")) "real" else "complex",
      n = sum(s), max_rel_err = if (any(s & normal)) max((err / size)[s & normal]) else NA,
      tiny_or_overflow = sum(s & !normal), fails = sum(s & !ok))
  }
}
acc <- do.call(rbind, acc)
acc <- acc[order(acc$kind, acc$fn, acc$region), ]
utils::write.csv(acc, file.path(out_dir, "faddeeva-accuracy.csv"), row.names = FALSE)
write_result(acc, "faddeeva")
cat("Accuracy against mpmath (relative error in |f|; tolerance 1e-13, or 1e-300 where |f| < 1e-290)\n")
print(format(acc, digits = 2), row.names = FALSE)

# ---- Speed ---------------------------------------------------------------------

# The same timing loop over both libraries: each function over a fixed array of
# arguments of one region (4096 random points).
timing <- '
#include <chrono>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>
#include "Faddeeva.hh"
typedef std::complex<double> cplx;
#ifdef WITH_CERF
extern "C" {
void bench_cerf(int fn, const double* re, const double* im, double* out, int n);
}
#endif
static void ours(int fn, const double* re, const double* im, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    const cplx z(re[i], im[i]);
    cplx v;
    switch (fn) {
      case 0: v = Faddeeva::w(z); break;
      case 1: v = Faddeeva::erf(z); break;
      case 2: v = Faddeeva::erfc(z); break;
      case 3: v = Faddeeva::erfcx(z); break;
      case 4: v = Faddeeva::erfi(z); break;
      case 5: v = Faddeeva::Dawson(z); break;
      case 6: v = Faddeeva::erfcx(re[i]); break;
      case 7: v = Faddeeva::erfi(re[i]); break;
      case 8: v = Faddeeva::Dawson(re[i]); break;
      default: v = Faddeeva::w_im(re[i]); break;
    }
    out[2 * i] = v.real();
    out[2 * i + 1] = v.imag();
  }
}
typedef void (*impl)(int, const double*, const double*, double*, int);
// The fastest of five rounds of 0.06 s each, so that other load on the
// machine weighs less.
static double time_ns(impl f, int fn, const std::vector<double>& re, const std::vector<double>& im) {
  const int n = static_cast<int>(re.size());
  std::vector<double> out(2 * n);
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    long calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double el = 0;
    do {
      f(fn, re.data(), im.data(), out.data(), n);
      calls += n;
      el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (el < 0.06);
    if (el / calls < best) best = el / calls;
  }
  volatile double sink = out[0];
  (void)sink;
  return best * 1e9;
}
int main() {
  const char* fns[] = {"w", "erf", "erfc", "erfcx", "erfi", "Dawson",
                       "erfcx (real)", "erfi (real)", "Dawson (real)", "w_im"};
  struct Region { const char* name; double rmin, rmax; bool lower; };
  const Region regions[] = {{"|z| < 0.5", 0, 0.5, false}, {"0.5 <= |z| < 7", 0.5, 7, false},
                            {"7 <= |z| < 100", 7, 100, false}, {"1e3 <= |z| < 1e6", 1e3, 1e6, false},
                            {"|z| < 7, Im z < 0", 0.5, 7, true}};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  const int n = 4096;
  for (int fn = 0; fn < 10; ++fn) {
    const bool real = fn >= 6;
    for (const Region& g : regions) {
      if (real && g.lower) continue;
      std::vector<double> re(n), im(n);
      for (int i = 0; i < n; ++i) {
        const double r = g.rmin == 0 ? g.rmax * u(rng) : g.rmin * std::pow(g.rmax / g.rmin, u(rng));
        const double a = real ? (u(rng) < 0.5 ? 0 : 3.141592653589793)
                              : (g.lower ? -3.141592653589793 * u(rng) : 3.141592653589793 * u(rng));
        re[i] = r * std::cos(a);
        im[i] = real ? 0 : r * std::sin(a);
      }
      const double a = time_ns(ours, fn, re, im);
#ifdef WITH_CERF
      const double b = time_ns(bench_cerf, fn, re, im);
#else
      const double b = -1;
#endif
      std::printf("%s\\t%s\\t%.2f\\t%.2f\\n", fns[fn], g.name, a, b);
    }
  }
  return 0;
}
'
# libcerf through C (its complex type is C99 _Complex), if it is installed.
cerf_bridge <- '
#include <complex.h>
#include <cerf.h>
#ifdef CMPLX
#define MK(x, y) CMPLX(x, y)
#else
#define MK(x, y) __builtin_complex((double)(x), (double)(y))
#endif
void bench_cerf(int fn, const double* re, const double* im, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    const double _Complex z = MK(re[i], im[i]);
    double _Complex v;
    switch (fn) {
      case 0: v = w_of_z(z); break;
      case 1: v = cerf(z); break;
      case 2: v = cerfc(z); break;
      case 3: v = cerfcx(z); break;
      case 4: v = cerfi(z); break;
      case 5: v = cdawson(z); break;
      case 6: v = erfcx(re[i]); break;
      case 7: v = erfi(re[i]); break;
      case 8: v = dawson(re[i]); break;
      default: v = im_w_of_x(re[i]); break;
    }
    out[2 * i] = creal(v);
    out[2 * i + 1] = cimag(v);
  }
}
'
bridge_src <- file.path(work, "cerf_bridge.c")
bridge_obj <- file.path(work, "cerf_bridge.o")
writeLines(cerf_bridge, bridge_src)
have_cerf <- is.null(attr(suppressWarnings(system2(cc, c("-O2", "-c", shQuote(bridge_src), "-o",
                                                         shQuote(bridge_obj)),
                                                   stdout = TRUE, stderr = TRUE)), "status"))
time_exe <- if (have_cerf) {
  tryCatch(build("timing", timing, c("-DWITH_CERF", "-lcerf"), shQuote(bridge_obj)),
           error = function(e) { have_cerf <<- FALSE; build("timing", timing) })
} else {
  build("timing", timing)
}
speed <- utils::read.delim(text = system2(time_exe, stdout = TRUE), header = FALSE,
                           col.names = c("fn", "region", "quillmere_ns", "libcerf_ns"))
if (!have_cerf) speed$libcerf_ns <- NA
speed$ratio <- speed$quillmere_ns / speed$libcerf_ns
utils::write.csv(speed, file.path(out_dir, "faddeeva-speed.csv"), row.names = FALSE)
write_result(speed, "faddeeva-speed")
cat("\nTime per call (ns; ratio = Quillmere / libcerf", if (!have_cerf) ", libcerf not installed", ")\n",
    sep = "")
print(format(speed, digits = 3), row.names = FALSE)
cat("\nmedian ratio:", format(stats::median(speed$ratio), digits = 3), "\n")
