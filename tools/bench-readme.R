# Writes bench/README.md from the benchmark scripts' own header comments and
# the result tables they wrote to inst/bench-results/, so that no number in
# it is copied by hand.
#
#   Rscript tools/bench-readme.R
results <- file.path("inst", "bench-results")
scripts <- setdiff(list.files("bench", "\\.R$"), c("args.R", "population_design.R",
                                                   "plain_r_sampler.R"))
header <- function(path) {
  lines <- readLines(path, warn = FALSE)
  end <- which(!grepl("^#", lines))[1]
  text <- sub("^# ?", "", lines[seq_len(if (is.na(end)) length(lines) else end - 1)])
  text[!grepl("^!", text)]
}
md_table <- function(tab) {
  fmt <- vapply(tab, function(x) if (is.numeric(x)) format(signif(x, 4), trim = TRUE) else
    as.character(x), character(nrow(tab)))
  fmt <- matrix(gsub("|", "\\|", fmt, fixed = TRUE), nrow = nrow(tab))  # |z| in a cell
  c(paste0("| ", paste(names(tab), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
    apply(fmt, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
session_of <- function(csv) {
  s <- sub("\\.csv$", "-session.txt", csv)
  if (file.exists(s)) readLines(s, warn = FALSE) else character(0)
}
out <- c("# Benchmarks", "",
         "Written by `Rscript tools/bench-readme.R` from the scripts' header comments and the",
         "result tables in `inst/bench-results/`; run a benchmark again with",
         "`bash bench/run.sh NAME` and regenerate this page. `bash bench/run.sh` lists them.", "")
csvs <- list.files(results, "\\.csv$", full.names = TRUE)
used <- character(0)
for (f in scripts) {
  name <- gsub("_", "-", sub("\\.R$", "", f))
  out <- c(out, paste0("## ", name), "", "```", header(file.path("bench", f)), "```", "")
  mine <- Filter(function(csv) {
    any(grepl(paste0("bench/", f), session_of(csv), fixed = TRUE))
  }, csvs)
  for (csv in mine) {
    s <- session_of(csv)
    out <- c(out, paste0("**", basename(csv), "** (", sub("^measured: ", "", s[1]), ", ",
                         sub("^cores: ", "", s[2]), " cores):"), "",
             md_table(utils::read.csv(csv, stringsAsFactors = FALSE)), "")
    used <- c(used, csv)
  }
}
writeLines(out, file.path("bench", "README.md"))
cat("bench/README.md:", length(scripts), "benchmarks,", length(used), "result tables\n")
