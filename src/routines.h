// Running code that calls R's API from C++ without R's long jumps crossing
// C++ frames.
#ifndef QUILLMERE_ROUTINES_H
#define QUILLMERE_ROUTINES_H

#include <RcppArmadillo.h>

#include <exception>

// R code run from C++ can leave by a long jump: a coercion warning turned
// into an error (options(warn = 2), a calling handler), or a failed
// allocation of an R object. `step` runs under Rcpp's unwind protection: a
// jump is continued as a C++ exception, so that the C++ objects of the
// frames in between are destroyed before R resumes it at the routine's
// boundary. C++ exceptions from `step` are carried past R's frames, not
// thrown through them.
template <typename F>
void run_protected(F&& step) {
  std::exception_ptr failure;
  Rcpp::unwindProtect([&]() -> SEXP {
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    return R_NilValue;
  });
  if (failure) std::rethrow_exception(failure);
}

#endif
