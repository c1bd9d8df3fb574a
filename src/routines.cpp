// The .Call interface: one generic wrapper converts the arguments, calls the
// library function and converts the result; the table below lists every
// routine once and produces both the exported entry points and the
// registration records. Adding a routine is one line in that table.
#include "fp_exact.h"  // first: no contraction in anything below

#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fit_tracking.h"
#include "routines.h"
#include "gt_model.h"
#include "st_model.h"
#include "sampler.h"
#include "adaptive_sampler.h"
#include "draw_diagnostics.h"
#include "residual_check.h"
#include "search_objective.h"
#include "transforms.h"
#include "update_terms.h"

// Registration order and argument counts.
#define QUILLMERE_ROUTINES(X)            \
  X(rcpp_alter_closest_fits_mat, 5)      \
  X(rcpp_calc_ave_rel_err, 2)            \
  X(rcpp_transf_true_params_gt, 1)       \
  X(rcpp_transf_log_params_gt, 1)        \
  X(rcpp_gt_run_mcmc, 18)                \
  X(rcpp_calc_gt_fib_cstress1, 5)        \
  X(rcpp_calc_gt_fib_cstress2, 5)        \
  X(rcpp_calc_gt_fib_cstress3, 5)        \
  X(rcpp_calc_gt_fib_cstress, 5)         \
  X(rcpp_calc_gt_tot_cstress, 6)         \
  X(rcpp_calc_gt_tot_1pkstress, 6)       \
  X(rcpp_transf_true_params, 1)          \
  X(rcpp_transf_log_params, 1)           \
  X(rcpp_compute_prior_ratio, 4)         \
  X(rcpp_compute_dmvt, 4)                \
  X(rcpp_calc_post_pred_rat, 7)          \
  X(rcpp_compute_trans_prob, 11)         \
  X(rcpp_st_run_mcmc, 18)                \
  X(rcpp_calc_ncm_cstress, 2)            \
  X(rcpp_calc_st_fib_cstress1, 3)        \
  X(rcpp_calc_st_fib_cstress2, 4)        \
  X(rcpp_calc_st_fib_cstress3, 4)        \
  X(rcpp_calc_st_fib_cstress, 4)         \
  X(rcpp_calc_st_tot_cstress, 5)         \
  X(rcpp_calc_st_tot_1pkstress, 5)       \
  X(rcpp_gt_run_adaptive, 14)            \
  X(rcpp_st_run_adaptive, 14)            \
  X(rcpp_gt_kernel_floor, 6)             \
  X(rcpp_st_kernel_floor, 6)            \
  X(rcpp_draw_diagnostics, 3)            \
  X(rcpp_gt_run_adaptive_chains, 15)     \
  X(rcpp_st_run_adaptive_chains, 15)     \
  X(rcpp_search_terms, 1)                \
  X(rcpp_gt_fitted_curves, 3)            \
  X(rcpp_st_fitted_curves, 3)            \
  X(rcpp_serial_residuals, 2)            \
  X(rcpp_gt_log_posterior, 2)            \
  X(rcpp_st_log_posterior, 2)            \
  X(rcpp_gt_nelder_mead, 4)              \
  X(rcpp_st_nelder_mead, 4)

namespace {

// Counts arrive as doubles. Only finite values in [0, 2^32) have a meaning
// (truncated toward zero); anything else would be an undefined C++ cast, so
// it is refused with an R error naming the value.
std::uint32_t count_from_r(SEXP x) {
  const double value = Rcpp::as<double>(x);
  if (!(value >= 0.0 && value < 4294967296.0)) {
    std::string shown = std::isnan(value)          ? (R_IsNA(value) ? "NA" : "NaN")
                        : std::isinf(value)        ? (value > 0 ? "Inf" : "-Inf")
                                                   : tfm::format("%.15g", value);
    throw Rcpp::not_compatible(
        "Not a valid count: [value=%s; expected a number from 0 to below 2^32].", shown);
  }
  return static_cast<std::uint32_t>(value);
}

template <typename T>
struct is_armadillo : std::false_type {};
template <typename E>
struct is_armadillo<arma::Col<E>> : std::true_type {};
template <typename E>
struct is_armadillo<arma::Row<E>> : std::true_type {};
template <typename E>
struct is_armadillo<arma::Mat<E>> : std::true_type {};

bool has_matrix_dim(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return !Rf_isNull(dim) && Rf_length(dim) == 2;
}

template <typename T>
T from_r(SEXP x) {
  if constexpr (std::is_same<T, unsigned int>::value || std::is_same<T, unsigned long>::value) {
    return static_cast<T>(count_from_r(x));
  } else if constexpr (is_armadillo<T>::value) {
    // Coercing a complex vector warns. Do it before Rcpp's exporter has
    // allocated the result, so that a handler leaving at the warning finds
    // nothing of ours half built. (A non-matrix for a matrix parameter is
    // refused first, as Rcpp does.)
    if (TYPEOF(x) == CPLXSXP && (!std::is_same<T, arma::Mat<double>>::value || has_matrix_dim(x))) {
      Rcpp::Shield<SEXP> as_double(Rf_coerceVector(x, REALSXP));
      return Rcpp::as<T>(as_double);
    }
    return Rcpp::as<T>(x);
  } else {
    return Rcpp::as<T>(x);
  }
}

template <typename R, typename... A, std::size_t... I>
void convert_and_call(R (*fn)(A...), const std::array<SEXP, sizeof...(A)>& args,
                      std::index_sequence<I...>, Rcpp::RObject& result) {
  constexpr std::size_t N = sizeof...(A);
  typedef std::tuple<std::decay_t<A>...> Values;
  Values values;
  // Last argument first: a comma fold is evaluated left to right, and index
  // I stands for argument N - 1 - I. (The order of a plain call's argument
  // evaluation is unspecified in C++.)
  (run_protected([&] {
     std::get<N - 1 - I>(values) =
         from_r<std::tuple_element_t<N - 1 - I, Values>>(args[N - 1 - I]);
   }),
   ...);
  const R value = std::apply(fn, std::move(values));
  run_protected([&] { result = Rcpp::wrap(value); });
}

// Rcpp's random-number scope around the conversion and the call, and its
// translation of any exception into an R error condition.
template <typename R, typename... A>
SEXP call_routine(R (*fn)(A...), const std::array<SEXP, sizeof...(A)>& args) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  convert_and_call(fn, args, std::index_sequence_for<A...>{}, result);
  return result;
  END_RCPP
}

template <typename R, typename... A>
constexpr std::size_t arity(R (*)(A...)) {
  return sizeof...(A);
}

}  // namespace

// Parameter and argument lists of 1 to 18 SEXPs for the entry points.
#define QM_REP_1(M) M(0)
#define QM_REP_2(M) QM_REP_1(M), M(1)
#define QM_REP_3(M) QM_REP_2(M), M(2)
#define QM_REP_4(M) QM_REP_3(M), M(3)
#define QM_REP_5(M) QM_REP_4(M), M(4)
#define QM_REP_6(M) QM_REP_5(M), M(5)
#define QM_REP_7(M) QM_REP_6(M), M(6)
#define QM_REP_8(M) QM_REP_7(M), M(7)
#define QM_REP_9(M) QM_REP_8(M), M(8)
#define QM_REP_10(M) QM_REP_9(M), M(9)
#define QM_REP_11(M) QM_REP_10(M), M(10)
#define QM_REP_12(M) QM_REP_11(M), M(11)
#define QM_REP_13(M) QM_REP_12(M), M(12)
#define QM_REP_14(M) QM_REP_13(M), M(13)
#define QM_REP_15(M) QM_REP_14(M), M(14)
#define QM_REP_16(M) QM_REP_15(M), M(15)
#define QM_REP_17(M) QM_REP_16(M), M(16)
#define QM_REP_18(M) QM_REP_17(M), M(17)
#define QM_PARAM(i) SEXP a##i
#define QM_ARG(i) a##i

#define QM_DEFINE_ENTRY(name, n)                                             \
  extern "C" SEXP _Quillmere_##name(QM_REP_##n(QM_PARAM)) {                  \
    static_assert(arity(&name) == n, "argument count of " #name);            \
    return call_routine(&name, std::array<SEXP, n>{{QM_REP_##n(QM_ARG)}});   \
  }
QUILLMERE_ROUTINES(QM_DEFINE_ENTRY)

#define QM_CALL_METHOD(name, n) {"_Quillmere_" #name, (DL_FUNC) & _Quillmere_##name, n},
static const R_CallMethodDef call_methods[] = {QUILLMERE_ROUTINES(QM_CALL_METHOD){NULL, NULL, 0}};

extern "C" void R_init_Quillmere(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
