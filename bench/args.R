# Command-line options of the benchmark scripts: `--name value`, or the
# default when the option is not given.
arg <- function(name, default) {
  a <- commandArgs(TRUE)
  at <- match(paste0("--", name), a)
  if (is.na(at)) default else a[at + 1]
}
