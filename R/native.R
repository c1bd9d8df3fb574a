# The one place where R calls the native library. Each routine's name stays
# literal at its .Call, so that R CMD check can match it with the registered
# routines and their argument counts.
native_call <- function(routine, ...) {
  switch(routine,
         rcpp_gt_run_mcmc = .Call(`_Quillmere_rcpp_gt_run_mcmc`, ...),
         rcpp_st_run_mcmc = .Call(`_Quillmere_rcpp_st_run_mcmc`, ...),
         rcpp_calc_gt_tot_1pkstress = .Call(`_Quillmere_rcpp_calc_gt_tot_1pkstress`, ...),
         rcpp_calc_gt_tot_cstress = .Call(`_Quillmere_rcpp_calc_gt_tot_cstress`, ...),
         rcpp_calc_gt_fib_cstress = .Call(`_Quillmere_rcpp_calc_gt_fib_cstress`, ...),
         rcpp_calc_st_tot_1pkstress = .Call(`_Quillmere_rcpp_calc_st_tot_1pkstress`, ...),
         rcpp_calc_st_tot_cstress = .Call(`_Quillmere_rcpp_calc_st_tot_cstress`, ...),
         rcpp_calc_st_fib_cstress = .Call(`_Quillmere_rcpp_calc_st_fib_cstress`, ...),
         rcpp_calc_ncm_cstress = .Call(`_Quillmere_rcpp_calc_ncm_cstress`, ...),
         rcpp_calc_ave_rel_err = .Call(`_Quillmere_rcpp_calc_ave_rel_err`, ...),
         stop("no native routine named ", routine, call. = FALSE))
}
