// The value R gives a sum it has formed in long double (sum(), colSums()):
// the sum rounded to double, overflowing to an infinity.
#ifndef QUILLMERE_R_SUMS_H
#define QUILLMERE_R_SUMS_H

#include <Rinternals.h>

#include <cfloat>

inline double r_sum_value(long double s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

#endif
