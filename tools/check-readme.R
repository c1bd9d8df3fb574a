# Runs every ```r block of README.md, in order, in one R session with the
# installed package, and fails on the first error. A block preceded by a line
#   <!-- readme-check: skip: <reason> -->
# is not run; the check lists it with its reason. A block preceded by
#   <!-- readme-check: slurm -->
# runs against the Slurm cluster that QUILLMERE_SLURM=up in the environment
# announces (DIR/env of tools/slurm-cluster.sh sets it and SLURM_CONF) and
# fails when that cluster does not answer; without it the block is skipped.
# Usage: Rscript tools/check-readme.R [README.md]
args <- commandArgs(trailingOnly = TRUE)
path <- if (length(args)) args[1] else "README.md"
lines <- readLines(path, warn = FALSE)

# NULL when a Slurm cluster was started for the check and answers, else why
# the block is skipped.
slurm_missing <- function() {
  if (!identical(Sys.getenv("QUILLMERE_SLURM"), "up")) {
    return("no Slurm cluster for the check (tools/slurm-cluster.sh start DIR; . DIR/env)")
  }
  state <- if (nzchar(Sys.which("sinfo"))) {
    suppressWarnings(tryCatch(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE,
                                      stderr = FALSE, timeout = 20), error = function(e) NULL))
  }
  if (!any(state %in% c("idle", "mix", "alloc", "comp"))) {
    stop("QUILLMERE_SLURM=up, but no Slurm cluster answers to sinfo (SLURM_CONF=",
         Sys.getenv("SLURM_CONF"), ")")
  }
  NULL
}

blocks <- list()
open_at <- NULL
for (i in seq_along(lines)) {
  if (is.null(open_at) && grepl("^```\\{?r\\}?\\s*$", lines[i])) {
    open_at <- i
  } else if (!is.null(open_at) && grepl("^```\\s*$", lines[i])) {
    marker <- if (open_at > 1) lines[open_at - 1] else ""
    skip <- regmatches(marker, regexec("<!--\\s*readme-check:\\s*skip:\\s*(.*?)\\s*-->", marker))[[1]]
    skip <- if (length(skip)) skip[2] else NULL
    if (grepl("<!--\\s*readme-check:\\s*slurm\\s*-->", marker)) skip <- slurm_missing()
    blocks[[length(blocks) + 1]] <- list(
      start = open_at + 1, code = lines[seq_len(i - open_at - 1) + open_at], skip = skip)
    open_at <- NULL
  }
}
if (!is.null(open_at)) stop(path, ": the code block opened at line ", open_at, " is not closed")

work <- tempfile("readme-check")
dir.create(work)
old_wd <- setwd(work)
grDevices::pdf(NULL)
env <- new.env(parent = globalenv())
n_run <- 0
for (b in blocks) {
  if (!is.null(b$skip)) {
    cat(sprintf("skipped the block at line %d: %s\n", b$start, b$skip))
    next
  }
  exprs <- parse(text = b$code, keep.source = TRUE)
  lines_of <- vapply(attr(exprs, "srcref"), function(r) r[1], integer(1))
  for (k in seq_along(exprs)) {
    # Printed as at the console, so that print methods run too.
    res <- tryCatch({
      utils::capture.output({
        v <- withVisible(eval(exprs[[k]], env))
        if (v$visible) print(v$value)
      })
      NULL
    }, error = function(e) e)
    if (inherits(res, "error")) {
      cat(sprintf("%s, line %d: %s\n  Error: %s\n", path, b$start + lines_of[k] - 1,
                  b$code[lines_of[k]], conditionMessage(res)))
      quit(status = 1)
    }
  }
  n_run <- n_run + 1
}
setwd(old_wd)
cat(sprintf("%s: %d R code block%s ran without error, %d skipped\n", path, n_run,
            if (n_run == 1) "" else "s", length(blocks) - n_run))
