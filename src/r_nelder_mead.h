// R's own Nelder-Mead minimiser (nmmin, as stats::optim() calls it), for
// code that includes Armadillo: R's BLAS declarations, which come with
// nmmin's header, conflict with Armadillo's, so only r_nelder_mead.cpp sees
// them.
#ifndef QUILLMERE_R_NELDER_MEAD_H
#define QUILLMERE_R_NELDER_MEAD_H

typedef double r_objective_fn(int n, double* x, void* data);

// nmmin from `start` (n values) with optim()'s defaults for Nelder-Mead
// (abstol -Inf, alpha 1, beta 0.5, gamma 2, no trace): the minimum found in
// `best` and `value`, the number of evaluations in `count`, optim()'s
// convergence code in `fail`. The objective must return normally: a C++
// exception cannot unwind through nmmin's C frames, and an R error would
// jump past the destructors of the C++ code that called it.
void r_nelder_mead(int n, double* start, double* best, double* value, r_objective_fn* fn,
                   void* data, double reltol, int maxit, int* count, int* fail);

#endif
