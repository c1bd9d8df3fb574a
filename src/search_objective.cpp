#include "fp_exact.h"
#include "search_objective.h"

#include <cfloat>
#include <stdexcept>
#include <string>

namespace {

// An R double vector as a read-only Armadillo vector, without a copy.
arma::vec view_of(const Rcpp::NumericVector& x) {
  return arma::vec(const_cast<double*>(x.begin()), x.size(), false, true);
}

}  // namespace

Rcpp::List rcpp_search_terms(arma::vec stretch) {
  const StretchTerms t = stretch_terms(stretch);
  return Rcpp::List::create(Rcpp::Named("stretch") = Rcpp::wrap(stretch),
                            Rcpp::Named("log_x") = Rcpp::wrap(t.log_x),
                            Rcpp::Named("sq_x") = Rcpp::wrap(t.sq_x),
                            Rcpp::Named("inv_x") = Rcpp::wrap(t.inv_x),
                            Rcpp::Named("ascending") = t.ascending);
}

double sum_sq_residuals_of(const SamplerModel& model, const Rcpp::List& terms,
                           const Rcpp::NumericVector& data_stress,
                           const Rcpp::NumericVector& lp, double offset) {
  if (static_cast<arma::uword>(lp.size()) != model.n_params) {
    throw std::invalid_argument("lp must have " + std::to_string(model.n_params) + " entries.");
  }
  const Rcpp::NumericVector x = terms["stretch"], log_x = terms["log_x"], sq_x = terms["sq_x"],
                            inv_x = terms["inv_x"];
  const R_xlen_t n = x.size();
  if (data_stress.size() != n || log_x.size() != n || sq_x.size() != n || inv_x.size() != n) {
    throw std::invalid_argument("terms and data_stress must be of the same length.");
  }
  const arma::vec stretch = view_of(x);
  // Built in place: assigning a view to a vector would copy its elements.
  const StretchTerms t{view_of(log_x), view_of(sq_x), view_of(inv_x),
                       Rcpp::as<bool>(terms["ascending"])};
  const arma::vec p = view_of(lp);
  arma::vec fit(n);
  model.stress(p, model.to_model(p), stretch, t, fit);
  long double s = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double r = data_stress[i] - (fit[i] + offset);
    s += r * r;
  }
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}
