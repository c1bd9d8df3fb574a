# The model-adequacy check of calibrate(): false alarms on curves simulated
# from the models, and detection of curves the models cannot describe.
#
#   --null      curves simulated from the model that is fitted (per model):
#               random parameters, 50 points up to beyond the last critical
#               stretch, normal noise of sd 1% of the largest stress; the
#               check alarms at a nominal 1%, so at most 8 alarms in 400
#               curves are allowed (binomial 99% limit of 1%: 9);
#   --notoe     a fascicle pulled to failure with no toe region,
#               200 (1 - exp(-12 (lambda - 1))) to stretch 1.17, 50 points,
#               noise sd from 1 to 4 MPa;
#   --explin    an exponential toe running into a linear part (the model's
#               recruitment bends differently), 200 points, noise sd 0.3%
#               of the largest stress.
# Each curve is calibrated with short chains (2 chains of --chain_len) on
# one core, the curves in parallel on --workers processes; --chain_len auto
# runs each fit at calibrate()'s automatic length instead (until the chains
# converge), and stores its table as adequacy-auto. Results: one row per
# curve in OUT/adequacy-curves.csv and the alarm rates in
# OUT/adequacy-summary.csv (and printed).
#
#   Rscript bench/adequacy.R [--null 400] [--notoe 200] [--explin 100]
#                            [--chain_len 1e5 | auto] [--workers 4] [--seed 1]
#                            [--out bench/output/adequacy]
suppressPackageStartupMessages(library(Quillmere))
source(file.path("bench", "args.R"))
options(quillmere.convergence_warnings = FALSE, quillmere.adequacy_warnings = FALSE)

n_null <- as.integer(arg("null", 400))
n_notoe <- as.integer(arg("notoe", 200))
n_explin <- as.integer(arg("explin", 100))
auto <- identical(arg("chain_len", ""), "auto")
chain_len <- if (auto) NULL else as.numeric(arg("chain_len", 1e5))
workers <- as.integer(arg("workers", 4))
seed <- as.integer(arg("seed", 1))
out <- arg("out", file.path("bench", "output", if (auto) "adequacy-auto" else "adequacy"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
n_points <- 50

# A curve simulated from `model` with random parameters.
model_curve <- function(model) {
  p <- c(ncm_modulus = exp(stats::runif(1, log(0.5), log(5))),
         fib_modulus = exp(stats::runif(1, log(300), log(2000))),
         lower_excess = stats::runif(1, 0.005, 0.03))
  p <- if (model == "gt") {
    c(p, mode_gap = stats::runif(1, 0.005, 0.03), upper_gap = stats::runif(1, 0.01, 0.05))
  } else {
    c(p, width = stats::runif(1, 0.02, 0.08))
  }
  top <- max(critical_stretches(p)) + stats::runif(1, 0.01, 0.05)
  stretch <- seq(1, top, length.out = n_points)
  f <- tendon_stress(stretch, p)
  data.frame(stretch = stretch, stress = f + stats::rnorm(n_points, sd = 0.01 * max(f)))
}

notoe_curve <- function() {
  stretch <- seq(1, 1.17, length.out = n_points)
  f <- 200 * (1 - exp(-12 * (stretch - 1)))
  data.frame(stretch = stretch, stress = f + stats::rnorm(n_points, sd = stats::runif(1, 1, 4)))
}

# Exponential toe to stretch 1.03, then linear with the same slope.
explin_curve <- function() {
  stretch <- seq(1, 1.1, length.out = 200)
  k <- 60
  a <- 2
  e <- a * (exp(k * pmin(stretch - 1, 0.03)) - 1)
  f <- e + a * k * exp(k * 0.03) * pmax(stretch - 1.03, 0)
  data.frame(stretch = stretch, stress = f + stats::rnorm(200, sd = 0.003 * max(f)))
}

# n curves of one kind, each fitted by both models (a kind of 0 curves is
# left out).
kind_cases <- function(kind, n, truth) {
  data.frame(kind = rep(kind, 2 * n), truth = rep(truth, each = n),
             model = rep(c("gt", "st"), each = n), i = rep(seq_len(n), 2))
}
cases <- rbind(kind_cases("null", n_null, c("gt", "st")),
               kind_cases("notoe", n_notoe, "none"),
               kind_cases("explin", n_explin, "none"))

one <- function(k) {
  cs <- cases[k, ]
  # The curve depends on its kind and number only, so the GT and ST fits of
  # a misfit case see the same curve.
  set.seed(seed * 100003 + match(cs$kind, c("null", "notoe", "explin")) * 10007 + cs$i +
             if (cs$kind == "null" && cs$model == "st") 5003 else 0)
  d <- switch(cs$kind, null = model_curve(cs$truth), notoe = notoe_curve(),
              explin = explin_curve())
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(calibrate(d, model = cs$model, chain_len = chain_len, n_chains = 2,
                            cores = 1, verbose = FALSE),
                  error = function(e) e)
  if (inherits(fit, "error")) {
    return(cbind(cs, p_value = NA, observed = NA, alarm = NA, max_rhat = NA,
                 max_contraction = NA, seconds = NA, error = conditionMessage(fit)))
  }
  chk <- fit$adequacy$check
  cbind(cs, p_value = chk$p_value, observed = chk$observed, alarm = chk$misfit,
        max_rhat = max(fit$diagnostics$rhat, na.rm = TRUE),
        max_contraction = max(fit$adequacy$contraction),
        seconds = proc.time()[["elapsed"]] - t0, error = "")
}

start <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cases)), one, mc.cores = workers,
                           mc.preschedule = FALSE)
bad <- vapply(rows, inherits, logical(1), "try-error")
if (any(bad)) stop("a worker failed: ", as.character(rows[[which(bad)[1]]]))
res <- do.call(rbind, rows)
utils::write.csv(res, file.path(out, "adequacy-curves.csv"), row.names = FALSE)

tab <- do.call(rbind, lapply(split(res, paste(res$kind, res$model)), function(r) {
  n <- sum(!is.na(r$alarm))
  data.frame(kind = r$kind[1], model = r$model[1], curves = n, alarms = sum(r$alarm, na.rm = TRUE),
             rate = mean(r$alarm, na.rm = TRUE), failed = sum(is.na(r$alarm)),
             median_p = stats::median(r$p_value, na.rm = TRUE),
             share_rhat_above_1.01 = mean(r$max_rhat > 1.01, na.rm = TRUE),
             median_seconds = stats::median(r$seconds, na.rm = TRUE))
}))
tab$limit <- ifelse(tab$kind == "null", "at most 8 alarms", "at least 90%")
tab$met <- ifelse(tab$kind == "null", tab$alarms <= 8, tab$rate >= 0.9)
rownames(tab) <- NULL
utils::write.csv(tab, file.path(out, "adequacy-summary.csv"), row.names = FALSE)
write_result(tab, if (auto) "adequacy-auto" else "adequacy")
writeLines(c(sprintf("chain_len %s x 2 chains, %d points per curve, %d workers, seed %d",
                     if (auto) "auto" else format(chain_len), n_points, workers, seed),
             sprintf("elapsed %.0f s", proc.time()[["elapsed"]] - start)),
           file.path(out, "adequacy-settings.txt"))
print(tab, digits = 3)
cat(sprintf("elapsed %.0f s\n", proc.time()[["elapsed"]] - start))
