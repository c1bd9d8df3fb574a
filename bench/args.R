# Command-line options of the benchmark scripts: `--name value`, or the
# default when the option is not given.
arg <- function(name, default) {
  a <- commandArgs(TRUE)
  at <- match(paste0("--", name), a)
  if (is.na(at)) default else a[at + 1]
}

# Writes a benchmark's result table where the package and its vignettes can
# read it: inst/bench-results/NAME.csv, with NAME-session.txt beside it (the
# date, the machine's cores and the R session that measured it).
write_result <- function(table, name, root = ".") {
  dir <- file.path(root, "inst", "bench-results")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(table, file.path(dir, paste0(name, ".csv")), row.names = FALSE)
  info <- c(paste("measured:", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
            paste("cores:", parallel::detectCores()),
            paste("command:", paste(commandArgs(), collapse = " ")), "",
            utils::capture.output(utils::sessionInfo()))
  writeLines(info, file.path(dir, paste0(name, "-session.txt")))
  invisible(file.path(dir, paste0(name, ".csv")))
}
