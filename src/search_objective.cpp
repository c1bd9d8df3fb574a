#include "fp_exact.h"
#include "search_objective.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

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

// The sum of squared residuals to the n stresses `y` of the model's stress
// at the log-scale parameters `lp[0 .. n_params - 1]`, plus `offset`, at the
// stretches of `terms`.
double sse_at(const SamplerModel& model, SEXP terms, const double* y, R_xlen_t n,
              const double* lp, double offset) {
  const SEXP ascending = element(terms, "ascending");
  if (TYPEOF(ascending) != LGLSXP || Rf_xlength(ascending) != 1) {
    throw std::invalid_argument("terms$ascending must be TRUE or FALSE.");
  }
  const arma::vec stretch = view_of(doubles(terms, "stretch", n), n);
  // Built in place: assigning a view to a vector would copy its elements.
  const StretchTerms t{view_of(doubles(terms, "log_x", n), n),
                       view_of(doubles(terms, "sq_x", n), n),
                       view_of(doubles(terms, "inv_x", n), n), LOGICAL(ascending)[0] == TRUE};
  const arma::vec p = view_of(lp, model.n_params);
  arma::vec fit(n);
  model.stress(p, model.to_model(p), stretch, t, fit);
  long double s = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double r = y[i] - (fit[i] + offset);
    s += r * r;
  }
  return r_sum_value(s);
}

}  // namespace

double log_posterior_of(const SamplerModel& model, const Rcpp::List& objective,
                        const Rcpp::NumericVector& lp) {
  const SEXP obj = objective;
  const R_xlen_t a = static_cast<R_xlen_t>(model.n_params);
  const double* mean = doubles(obj, "prior_mean", a);
  const double* sd = doubles(obj, "prior_sd", a);
  const bool with_offset = element(obj, "offset") != R_NilValue;
  if (lp.size() < a + (with_offset ? 1 : 0)) {
    throw std::invalid_argument("lp has too few entries.");
  }
  // sum(dnorm(lp[1:a], mean, sd, log = TRUE)), in long double as sum() adds.
  long double s = 0.0L;
  for (R_xlen_t k = 0; k < a; ++k) s += R::dnorm(lp[k], mean[k], sd[k], 1);
  double prior = r_sum_value(s);
  double shift = 0.0;
  if (with_offset) {
    const double* offset = doubles(obj, "offset", 2);
    shift = lp[a];
    prior = prior + R::dnorm(shift, offset[0], offset[1], 1);
  }
  const SEXP stress = element(obj, "stress");
  const R_xlen_t n = Rf_xlength(stress);
  const double sse = sse_at(model, element(obj, "terms"), doubles(obj, "stress", n), n,
                            lp.begin(), shift);
  const double lik_const = doubles(obj, "const", 1)[0];
  const double h = doubles(obj, "h", 1)[0];
  const double nu_c = doubles(obj, "nu_c", 1)[0];
  const double value = (lik_const - h * std::log1p(sse / nu_c)) + prior;
  return std::isfinite(value) ? value : R_NegInf;
}
