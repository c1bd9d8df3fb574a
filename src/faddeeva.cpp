// The Faddeeva package's interface, exported from the shared library beside
// the routines (not registered for .Call). Real erf and erfc come from the C
// library; everything else from libcerf.
#include "../inst/include/Faddeeva.hh"

#include <cmath>

#include "cerf_bridge.h"

namespace {

typedef void (*complex_fn)(double, double, double*);

std::complex<double> call_complex(complex_fn fn, std::complex<double> z) {
  double out[2];
  fn(z.real(), z.imag(), out);
  return std::complex<double>(out[0], out[1]);
}

}  // namespace

namespace Faddeeva {

std::complex<double> w(std::complex<double> z, double) { return call_complex(qm_cerf_w, z); }
double w_im(double x) { return qm_cerf_w_im(x); }

std::complex<double> erfcx(std::complex<double> z, double) {
  return call_complex(qm_cerf_erfcx, z);
}
double erfcx(double x) { return qm_cerf_erfcx_real(x); }

std::complex<double> erf(std::complex<double> z, double) { return call_complex(qm_cerf_erf, z); }
double erf(double x) { return std::erf(x); }

std::complex<double> erfi(std::complex<double> z, double) { return call_complex(qm_cerf_erfi, z); }
double erfi(double x) { return qm_cerf_erfi_real(x); }

std::complex<double> erfc(std::complex<double> z, double) { return call_complex(qm_cerf_erfc, z); }
double erfc(double x) { return std::erfc(x); }

std::complex<double> Dawson(std::complex<double> z, double) {
  return call_complex(qm_cerf_dawson, z);
}
double Dawson(double x) { return qm_cerf_dawson_real(x); }

}  // namespace Faddeeva
