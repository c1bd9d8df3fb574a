// Real and complex error functions, declared as the Faddeeva package declares
// them. Quillmere's shared library exports these symbols; they are computed in
// src/faddeeva.cpp. The relerr arguments are accepted for compatibility: every
// function works to near machine precision.
#ifndef QUILLMERE_FADDEEVA_HH
#define QUILLMERE_FADDEEVA_HH

#include <complex>

namespace Faddeeva {

// w(z) = exp(-z^2) erfc(-iz), the Faddeeva function
extern std::complex<double> w(std::complex<double> z, double relerr = 0);
// Im[w(x)] for real x
extern double w_im(double x);

// erfcx(z) = exp(z^2) erfc(z), the scaled complementary error function
extern std::complex<double> erfcx(std::complex<double> z, double relerr = 0);
extern double erfcx(double x);

extern std::complex<double> erf(std::complex<double> z, double relerr = 0);
extern double erf(double x);

// erfi(z) = -i erf(iz), the imaginary error function
extern std::complex<double> erfi(std::complex<double> z, double relerr = 0);
extern double erfi(double x);

extern std::complex<double> erfc(std::complex<double> z, double relerr = 0);
extern double erfc(double x);

// Dawson(z) = sqrt(pi)/2 * exp(-z^2) * erfi(z)
extern std::complex<double> Dawson(std::complex<double> z, double relerr = 0);
extern double Dawson(double x);

}  // namespace Faddeeva

#endif
