/* libcerf's functions as plain-double C functions (see cerf_bridge.c). */
#ifndef QUILLMERE_CERF_BRIDGE_H
#define QUILLMERE_CERF_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* out[0], out[1]: real and imaginary part of f(re + i im) */
void qm_cerf_w(double re, double im, double *out);
void qm_cerf_erf(double re, double im, double *out);
void qm_cerf_erfc(double re, double im, double *out);
void qm_cerf_erfcx(double re, double im, double *out);
void qm_cerf_erfi(double re, double im, double *out);
void qm_cerf_dawson(double re, double im, double *out);

double qm_cerf_w_im(double x);
double qm_cerf_erfcx_real(double x);
double qm_cerf_erfi_real(double x);
double qm_cerf_dawson_real(double x);

#ifdef __cplusplus
}
#endif

#endif
