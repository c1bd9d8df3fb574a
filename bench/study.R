# Benchmark of calibrate_study(): a study of simulated specimens timed under
# a sequential plan and with multisession workers, with an output folder,
# summaries returned to this session and one core per specimen. Run through
# bench/run.sh study, which installs the package first; prints one table.
#
#   Rscript bench/study.R [--specimens 200] [--points 200] [--workers 1,2,4,8]
#
# workers = 1 is the sequential plan. Every run writes to a fresh folder
# (removed afterwards) and must give the same summaries as the first.
suppressPackageStartupMessages(library(Quillmere))

arg <- function(name, default) {
  a <- commandArgs(TRUE)
  at <- match(paste0("--", name), a)
  if (is.na(at)) default else a[at + 1]
}
n_specimens <- as.integer(arg("specimens", 200))
n_points <- as.integer(arg("points", 200))
workers <- as.integer(strsplit(arg("workers", "1,2,4,8"), ",")[[1]])

# Specimens: GT parameters spread around a typical tendon, n points over
# stretches 1 to 1.1, normal noise of 1% of the largest stress.
simulate_study <- function(n, points) {
  set.seed(2024)
  truth <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02, mode_gap = 0.015,
             upper_gap = 0.04)
  stretch <- seq(1, 1.1, length.out = points)
  do.call(rbind, lapply(seq_len(n), function(k) {
    p <- truth * exp(rnorm(5, sd = 0.15))
    clean <- tendon_stress(stretch, p)
    data.frame(specimen = sprintf("S%03d", k), donor = sprintf("D%02d", (k - 1) %/% 4 + 1),
               stretch = stretch,
               stress = clean + c(0, rnorm(points - 1, sd = 0.01 * max(clean))))
  }))
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

d <- simulate_study(n_specimens, n_points)
cat(sprintf("%d specimens of %d points, 4 chains of 50000 rows each, GT model; %d cores, load %s\n",
            n_specimens, n_points, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
rows <- list()
reference <- NULL
for (w in workers) {
  if (w == 1) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  dir <- tempfile("bench-study")
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")  # peak resident size := current
  before <- status_kb("VmRSS")
  set.seed(1)
  elapsed <- system.time(
    st <- calibrate_study(d, groups = "donor", n_chains = 4, chain_len = 50000, cores = 1,
                          output_dir = dir)
  )[["elapsed"]]
  peak <- status_kb("VmHWM")
  stats <- as.data.frame(st)
  if (is.null(reference)) reference <- stats
  same <- identical(stats, reference)
  disk <- sum(file.size(list.files(dir, full.names = TRUE)))
  unlink(dir, recursive = TRUE)
  future::plan(future::sequential)
  rows[[length(rows) + 1]] <- data.frame(
    workers = if (w == 1) "sequential" else paste(w, "multisession"), elapsed_s = elapsed,
    parent_rss_before_mb = before / 1024, parent_peak_rss_mb = peak / 1024,
    output_gb = disk / 1e9, same_as_first = same, failed = sum(st$specimens$status == "failed"))
  cat(sprintf("  %s: %.1f s\n", rows[[length(rows)]]$workers, elapsed))
}
tab <- do.call(rbind, rows)
seq_time <- tab$elapsed_s[workers == 1]
n_w <- workers
tab$speed_up <- if (length(seq_time)) seq_time / tab$elapsed_s else NA
tab$efficiency <- tab$speed_up / n_w
tab <- tab[c("workers", "elapsed_s", "speed_up", "efficiency", "parent_rss_before_mb",
             "parent_peak_rss_mb", "output_gb", "same_as_first", "failed")]
print(format(tab, digits = 3), row.names = FALSE)
