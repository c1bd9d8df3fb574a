# Benchmark of calibrate_study(): a study of simulated specimens timed under
# a sequential plan and with multisession workers, with an output folder,
# summaries returned to the calling session and one core per specimen. Run
# through `bash bench/run.sh study`, which installs the package first;
# prints one table.
#
#   Rscript bench/study.R [--specimens 200] [--points 200] [--workers 1,2,4,8,1]
#   Rscript bench/study.R --child W N POINTS OUT   (internal) one timed study
#
# workers = 1 is the sequential plan; the default runs it first and last,
# so that a change in the machine's load shows. Every study runs in a fresh
# R process (so that its resident size is its own), writes to a fresh folder
# (removed afterwards) and must give the same summaries as the first.
suppressPackageStartupMessages(library(Quillmere))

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
load_1min <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

child <- match("--child", commandArgs(TRUE))
if (!is.na(child)) {
  a <- commandArgs(TRUE)[child + 1:4]
  w <- as.integer(a[1])
  d <- simulate_study(as.integer(a[2]), as.integer(a[3]))
  if (w == 1) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  dir <- tempfile("bench-study")
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")  # peak resident size := current
  before <- status_kb("VmRSS")
  load_start <- load_1min()
  set.seed(1)
  elapsed <- system.time(
    st <- calibrate_study(d, groups = "donor", n_chains = 4, chain_len = 50000, cores = 1,
                          output_dir = dir)
  )[["elapsed"]]
  res <- list(elapsed = elapsed, before = before, peak = status_kb("VmHWM"),
              load_start = load_start, load_end = load_1min(),
              disk = sum(file.size(list.files(dir, full.names = TRUE))),
              failed = sum(st$specimens$status == "failed"), stats = as.data.frame(st))
  unlink(dir, recursive = TRUE)
  saveRDS(res, a[4])
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "args.R"))
n_specimens <- as.integer(arg("specimens", 200))
n_points <- as.integer(arg("points", 200))
workers <- as.integer(strsplit(arg("workers", "1,2,4,8,1"), ",")[[1]])

cat(sprintf("%d specimens of %d points, GT model, 4 chains of 50000 rows; %d cores\n",
            n_specimens, n_points, parallel::detectCores()))
rows <- list()
reference <- NULL
for (w in workers) {
  out <- tempfile(fileext = ".rds")
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(script), "--child", w, n_specimens, n_points, shQuote(out)))
  r <- readRDS(out)
  if (is.null(reference)) reference <- r$stats
  rows[[length(rows) + 1]] <- data.frame(
    plan = if (w == 1) "sequential" else paste(w, "multisession"), workers = w,
    elapsed_s = r$elapsed, load_start = r$load_start, load_end = r$load_end,
    parent_rss_mb = r$before / 1024, parent_peak_mb = r$peak / 1024,
    output_gb = r$disk / 1e9, same = identical(r$stats, reference), failed = r$failed)
  cat(sprintf("  %s: %.1f s\n", rows[[length(rows)]]$plan, r$elapsed))
}
tab <- do.call(rbind, rows)
seq_time <- mean(tab$elapsed_s[tab$workers == 1])
tab$speed_up <- seq_time / tab$elapsed_s
tab$efficiency <- tab$speed_up / tab$workers
cat(sprintf("speed-up and efficiency against the mean sequential time, %.1f s\n", seq_time))
print(format(tab[c("plan", "elapsed_s", "speed_up", "efficiency", "load_start", "load_end",
                   "parent_rss_mb", "parent_peak_mb", "output_gb", "same", "failed")],
             digits = 3), row.names = FALSE)
write_result(tab, "study")
