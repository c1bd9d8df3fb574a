# Checks every internal link of a built site: each relative href or src of
# every HTML page must name a file of the site. Exits non-zero and lists
# the broken links otherwise.
#
#   Rscript tools/check-site-links.R docs
args <- commandArgs(TRUE)
site <- normalizePath(if (length(args)) args[1] else "docs", mustWork = TRUE)
pages <- list.files(site, "\\.html$", recursive = TRUE, full.names = TRUE)
broken <- character(0)
n_links <- 0
for (page in pages) {
  html <- paste(readLines(page, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  refs <- regmatches(html, gregexpr("(href|src)=\"[^\"]*\"", html))[[1]]
  refs <- sub("^(href|src)=\"([^\"]*)\"$", "\\2", refs)
  refs <- refs[!grepl("^(#|[a-zA-Z][a-zA-Z0-9+.-]*:|//)", refs) & nzchar(refs)]
  for (ref in unique(refs)) {
    n_links <- n_links + 1
    target <- sub("[?#].*$", "", utils::URLdecode(ref))
    if (!nzchar(target)) next
    path <- file.path(dirname(page), target)
    if (dir.exists(path)) path <- file.path(path, "index.html")
    if (!file.exists(path)) broken <- c(broken, paste0(sub(paste0(site, "/"), "", page, fixed = TRUE),
                                                        ": ", ref))
  }
}
cat(sprintf("site links: %d pages, %d internal links, %d broken\n", length(pages), n_links,
            length(broken)))
if (length(broken)) {
  cat(paste0("  ", broken), sep = "\n")
  quit(status = 1)
}
