#include "fp_exact.h"
#include "search_objective.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_nelder_mead.h"
#include "r_sums.h"

Rcpp::List rcpp_search_terms(arma::vec stretch) {
  const StretchTerms t = stretch_terms(stretch);
  return Rcpp::List::create(Rcpp::Named("stretch") = Rcpp::wrap(stretch),
                            Rcpp::Named("log_x") = Rcpp::wrap(t.log_x),
                            Rcpp::Named("sq_x") = Rcpp::wrap(t.sq_x),
                            Rcpp::Named("inv_x") = Rcpp::wrap(t.inv_x),
                            Rcpp::Named("ascending") = t.ascending);
}

namespace {

// The element `name` of the R list `list`, R_NilValue when it has none. Read
// through R's API: the search looks its lists up thousands of times, and
// Rcpp's named lookups cost more than the stresses of a short curve.
SEXP element(SEXP list, const char* name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) {
    throw std::invalid_argument("the objective and its terms must be named lists.");
  }
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

// The double vector `name` of `list`, which must have length `n`.
const double* doubles(SEXP list, const char* name, R_xlen_t n) {
  const SEXP x = element(list, name);
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != n) {
    throw std::invalid_argument(std::string(name) + " must be a double vector of length " +
                                std::to_string(n) + ".");
  }
  return REAL(x);
}

// A read-only Armadillo view of n doubles.
arma::vec view_of(const double* x, R_xlen_t n) {
  return arma::vec(const_cast<double*>(x), n, false, true);
}

// Whether `terms$ascending` is TRUE.
bool ascending_of(SEXP terms) {
  const SEXP ascending = element(terms, "ascending");
  if (TYPEOF(ascending) != LGLSXP || Rf_xlength(ascending) != 1) {
    throw std::invalid_argument("terms$ascending must be TRUE or FALSE.");
  }
  return LOGICAL(ascending)[0] == TRUE;
}

// The objective's vectors, looked up once and read in place, with room for
// the model's stresses: a search evaluates it thousands of times.
struct Objective {
  const SamplerModel& model;
  const R_xlen_t a, n;
  const double *mean, *sd;
  const double* offset;  // its prior's mean and sd, or nullptr without one
  const double* y;
  const arma::vec stretch;
  // Built in place: assigning a view to a vector would copy its elements.
  const StretchTerms terms;
  const double lik_const, h, nu_c;
  arma::vec fit;

  Objective(const SamplerModel& m, SEXP obj, SEXP t)
      : model(m),
        a(static_cast<R_xlen_t>(m.n_params)),
        n(Rf_xlength(element(obj, "stress"))),
        mean(doubles(obj, "prior_mean", a)),
        sd(doubles(obj, "prior_sd", a)),
        offset(element(obj, "offset") != R_NilValue ? doubles(obj, "offset", 2) : nullptr),
        y(doubles(obj, "stress", n)),
        stretch(view_of(doubles(t, "stretch", n), n)),
        terms{view_of(doubles(t, "log_x", n), n), view_of(doubles(t, "sq_x", n), n),
              view_of(doubles(t, "inv_x", n), n), ascending_of(t)},
        lik_const(doubles(obj, "const", 1)[0]),
        h(doubles(obj, "h", 1)[0]),
        nu_c(doubles(obj, "nu_c", 1)[0]),
        fit(n) {}
  Objective(const SamplerModel& m, SEXP obj) : Objective(m, obj, element(obj, "terms")) {}

  // Entries of a state: the parameters, then the offset when it has one.
  R_xlen_t state_length() const { return a + (offset ? 1 : 0); }

  // The log posterior at the state `lp`.
  double log_posterior(const double* lp) {
    // sum(dnorm(lp[1:a], mean, sd, log = TRUE)), in long double as sum() adds.
    long double s = 0.0L;
    for (R_xlen_t k = 0; k < a; ++k) s += R::dnorm(lp[k], mean[k], sd[k], 1);
    double prior = r_sum_value(s);
    double shift = 0.0;
    if (offset) {
      shift = lp[a];
      prior = prior + R::dnorm(shift, offset[0], offset[1], 1);
    }
    const double sse = sse_at(lp, shift);
    const double value = (lik_const - h * std::log1p(sse / nu_c)) + prior;
    return std::isfinite(value) ? value : R_NegInf;
  }

 private:
  // The sum of squared residuals of the model's stress at the log-scale
  // parameters `lp[0 .. a - 1]`, plus `shift`.
  double sse_at(const double* lp, double shift) {
    const arma::vec p = view_of(lp, a);
    model.stress(p, model.to_model(p), stretch, terms, fit);
    long double s = 0.0L;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double r = y[i] - (fit[i] + shift);
      s += r * r;
    }
    return r_sum_value(s);
  }
};

// What optim()'s Nelder-Mead minimises: the negative log posterior. A
// failure inside (an exception, an interrupt, a non-finite state) cannot
// leave through nmmin (r_nelder_mead.h); it is kept, every later call returns
// +Inf at once so that the search ends soon, and it is raised after.
struct NelderMeadSearch {
  Objective& objective;
  std::exception_ptr failure;
  bool non_finite = false;
  int calls = 0;
};

double negative_log_posterior(int n, double* p, void* ex) {
  NelderMeadSearch& s = *static_cast<NelderMeadSearch*>(ex);
  if (s.failure || s.non_finite) return R_PosInf;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(p[i])) {
      s.non_finite = true;
      return R_PosInf;
    }
  }
  try {
    if (++s.calls % 1000 == 0) Rcpp::checkUserInterrupt();
    return -s.objective.log_posterior(p);
  } catch (...) {
    s.failure = std::current_exception();
    return R_PosInf;
  }
}

}  // namespace

double log_posterior_of(const SamplerModel& model, const Rcpp::List& objective,
                        const Rcpp::NumericVector& lp) {
  Objective o(model, objective);
  if (lp.size() < o.state_length()) throw std::invalid_argument("lp has too few entries.");
  return o.log_posterior(lp.begin());
}

Rcpp::List nelder_mead_of(const SamplerModel& model, const Rcpp::List& objective,
                          const Rcpp::NumericVector& start, int maxit, double reltol) {
  Objective o(model, objective);
  if (start.size() != o.state_length()) {
    throw std::invalid_argument("start must have one entry per parameter (and the offset).");
  }
  const int n = static_cast<int>(start.size());
  std::vector<double> from(start.begin(), start.end()), best(n);
  // nmmin raises an R error here, which would jump past this function's
  // destructors: the same error, raised as an exception instead.
  if (maxit > 0 && !std::isfinite(-o.log_posterior(from.data()))) {
    throw std::invalid_argument("function cannot be evaluated at initial parameters");
  }
  NelderMeadSearch search{o};
  double value = 0.0;
  int fail = 0, count = 0;
  r_nelder_mead(n, from.data(), best.data(), &value, negative_log_posterior, &search, reltol,
                maxit, &count, &fail);
  if (search.failure) std::rethrow_exception(search.failure);
  if (search.non_finite) throw std::runtime_error("non-finite value supplied by optim");
  return Rcpp::List::create(Rcpp::Named("par") = Rcpp::NumericVector(best.begin(), best.end()),
                            Rcpp::Named("value") = value, Rcpp::Named("counts") = count,
                            Rcpp::Named("convergence") = fail);
}
