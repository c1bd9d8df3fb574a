/*
 * Passes the caller's objective and limits on to nmmin, whose argument order differs, with the
 * tuning constants fixed here.
 */
#include "fp_exact.h"  // first: no contraction in anything below

#include "r_nelder_mead.h"

#include <R.h>
#include <R_ext/Applic.h>

void r_nelder_mead(int n, double* start, double* best, double* value, r_objective_fn* fn,
                   void* data, double reltol, int maxit, int* count, int* fail) {
  nmmin(n, start, best, value, fn, fail, R_NegInf, reltol, data, 1.0, 0.5, 2.0, 0, count, maxit);
}
