# Accuracy of the fibril stresses at narrow recruitment ranges: the worst
# error against the recruitment integral, on the scale of the recruitment
# stress, of the closed forms alone ("closed") and of the model routines
# ("routine"), for gaps and widths from 1e-12 to 1.
#
#   R_LIBS=$PWD/.Rlib Rscript --vanilla bench/stress_accuracy.R
#
# The error of a stress v against the exact value r is
# |v - r| / (|r| + E (crit_upper - crit_lower)); the routines must keep it
# below 1e-7.
suppressPackageStartupMessages(library(Quillmere))

routine <- function(name) get(paste0("_Quillmere_", name), envir = asNamespace("Quillmere"))
gt_fib <- routine("rcpp_calc_gt_fib_cstress")
st_fib <- routine("rcpp_calc_st_fib_cstress")
gt_regime <- lapply(1:3, function(k) routine(paste0("rcpp_calc_gt_fib_cstress", k)))
st_regime <- lapply(1:3, function(k) routine(paste0("rcpp_calc_st_fib_cstress", k)))

# Gauss-Legendre rule of n points on [0, 1] (Golub-Welsch).
legendre01 <- function(n) {
  b <- seq_len(n - 1) / sqrt(4 * seq_len(n - 1)^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(1:(n - 1), 2:n)] <- b
  J[cbind(2:n, 1:(n - 1))] <- b
  e <- eigen(J, symmetric = TRUE)
  list(t = (1 + e$values) / 2, w = e$vectors[1, ]^2)
}
rule <- legendre01(40)

# E times the integral of p(x) (lambda / x - 1) over the critical stretches
# below lambda, the triangle having corners a, a + g1 and a + g1 + g2 (the
# gaps added exactly). Each half is integrated over the offset u from its
# corner, u = h t with t in [0, 1]; the integrand is analytic there (its pole
# lies at u = -corner), so 40 points are exact to rounding for h up to a few
# times the corner.
exact_stress <- function(E, a, g1, g2, lambda) {
  s <- lambda - a
  if (!(s > 0)) return(0)
  h1 <- min(g1, s)
  u <- h1 * rule$t
  lower <- h1 * sum(rule$w * (2 * u / ((g1 + g2) * g1)) * (s - u) / (a + u))
  s2 <- s - g1
  upper <- 0
  if (s2 > 0) {
    h2 <- min(g2, s2)
    u <- h2 * rule$t
    upper <- h2 * sum(rule$w * (2 * (g2 - u) / ((g1 + g2) * g2)) * (s2 - u) / ((a + g1) + u))
  }
  E * (lower + upper)
}

# The closed forms alone: the single-regime routines with the vector
# function's regime selection (and, for ST, its normalisation).
closed_stress <- function(model, lp, x) {
  E <- lp[1]; la <- lp[2]
  lower <- exp(la) + 1
  if (model == "gt") {
    mode <- exp(lp[3]) + lower
    upper <- exp(lp[4]) + mode
    call <- function(k, v) .Call(gt_regime[[k]], E, la, lp[3], lp[4], v)
    norm <- 1
  } else {
    mode <- exp(lp[3]) * 0.5 + lower
    upper <- exp(lp[3]) * 0.5 + mode
    call <- function(k, v) {
      if (k == 1) .Call(st_regime[[1]], E, la, v) else .Call(st_regime[[k]], E, la, lp[3], v)
    }
    norm <- exp(-2 * lp[3])
  }
  vapply(x, function(v) {
    k <- if (lower <= v && v <= mode) 1 else if (mode < v && v <= upper) 2 else if (upper < v) 3
    v <- if (is.null(k)) 0 else call(k, v)
    if (model == "gt") v else (4 * v) * norm
  }, numeric(1))
}

# Worst errors of one parameter set over stretches in every regime.
worst_errors <- function(model, le, g1, g2) {
  E <- 800
  lp <- if (model == "gt") c(log(E), log(le), log(g1), log(g2)) else c(log(E), log(le), log(g1 + g2))
  a <- exp(lp[2]) + 1
  # The gaps as the model forms them.
  if (model == "gt") { g1 <- exp(lp[3]); g2 <- exp(lp[4]) } else g1 <- g2 <- exp(lp[3]) * 0.5
  off <- c(0, 1e-3, 0.1, 0.3, 0.6, 0.9) * g1
  off <- c(off, g1, g1 + c(0.1, 0.4, 0.7, 0.95, 1) * g2, (g1 + g2) * c(1.001, 1.5, 4))
  x <- c(a + off, 1.03, 1.1, 1.5, 3)
  exact <- vapply(x, function(v) exact_stress(E, a, g1, g2, v), numeric(1))
  now <- if (model == "gt") .Call(gt_fib, lp[1], lp[2], lp[3], lp[4], x)
         else .Call(st_fib, lp[1], lp[2], lp[3], x)
  scale <- abs(exact) + E * (g1 + g2)
  c(closed = max(abs(closed_stress(model, lp, x) - exact) / scale),
    routine = max(abs(drop(now) - exact) / scale))
}

gaps <- 10^seq(-12, 0, by = 1)
grids <- list(
  "GT, mode_gap = upper_gap = g" = function(g) c("gt", g, g),
  "ST, width = g" = function(g) c("st", g / 2, g / 2),
  "GT, mode_gap = 1e-9, upper_gap = g" = function(g) c("gt", 1e-9, g),
  "GT, mode_gap = g, upper_gap = 1e-9" = function(g) c("gt", g, 1e-9),
  "GT, mode_gap = g, upper_gap = 0.03" = function(g) c("gt", g, 0.03),
  "GT, mode_gap = 0.03, upper_gap = g" = function(g) c("gt", 0.03, g)
)
lower_excess <- c(0.02, 0.3)

fmt <- function(v) formatC(v, format = "e", digits = 1)
overall <- c(closed = 0, routine = 0)
found <- list()
for (name in names(grids)) {
  cat("\n", name, " (worst over lower_excess ", paste(lower_excess, collapse = ", "), ")\n",
      sep = "")
  cat(sprintf("  %-8s %10s %10s\n", "g", "closed", "routine"))
  for (g in gaps) {
    case <- grids[[name]](g)
    e <- apply(vapply(lower_excess, function(le) {
      worst_errors(case[1], le, as.numeric(case[2]), as.numeric(case[3]))
    }, numeric(2)), 1, max)
    overall <- pmax(overall, e)
    found[[length(found) + 1]] <- data.frame(grid = name, g = g, closed = e[["closed"]],
                                             routine = e[["routine"]])
    cat(sprintf("  %-8s %10s %10s%s\n", fmt(g), fmt(e[["closed"]]), fmt(e[["routine"]]),
                if (e[["routine"]] > 1e-7) "  over 1e-7" else ""))
  }
}
cat(sprintf("\nWorst over every grid: closed forms %s, routines %s (bound 1e-7)\n",
            fmt(overall[["closed"]]), fmt(overall[["routine"]])))

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))), "args.R"))
write_result(do.call(rbind, found), "stress-accuracy")
