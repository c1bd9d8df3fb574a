/* C side of the Faddeeva functions: libcerf's complex functions take and
   return C99 complex values, which C++ cannot name portably, so they are
   called here and passed across as (real, imaginary) pairs. */
#include <complex.h>
#include <cerf.h>

#include "cerf_bridge.h"

#ifdef CMPLX
#define QM_COMPLEX(x, y) CMPLX(x, y)
#else
#define QM_COMPLEX(x, y) __builtin_complex((double)(x), (double)(y))
#endif

#define QM_BRIDGE(name, fn)                                   \
  void name(double re, double im, double *out) {              \
    const double _Complex r = fn(QM_COMPLEX(re, im));         \
    out[0] = creal(r);                                        \
    out[1] = cimag(r);                                        \
  }

QM_BRIDGE(qm_cerf_w, w_of_z)
QM_BRIDGE(qm_cerf_erf, cerf)
QM_BRIDGE(qm_cerf_erfc, cerfc)
QM_BRIDGE(qm_cerf_erfcx, cerfcx)
QM_BRIDGE(qm_cerf_erfi, cerfi)
QM_BRIDGE(qm_cerf_dawson, cdawson)

double qm_cerf_w_im(double x) { return im_w_of_x(x); }
double qm_cerf_erfcx_real(double x) { return erfcx(x); }
double qm_cerf_erfi_real(double x) { return erfi(x); }
double qm_cerf_dawson_real(double x) { return dawson(x); }
