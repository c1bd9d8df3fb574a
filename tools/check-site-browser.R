# Renders pages of a built site in headless Chromium, served over HTTP on
# the loopback interface, and checks what a reader sees: each page's title
# and main headings in the rendered DOM, and that every local asset the
# pages ask for (images, scripts, style sheets) was served. Saves a
# screenshot of each page.
#
#   Rscript tools/check-site-browser.R docs docs-check
args <- commandArgs(TRUE)
site <- normalizePath(if (length(args) > 0) args[1] else "docs", mustWork = TRUE)
shots <- if (length(args) > 1) args[2] else "docs-check"
dir.create(shots, showWarnings = FALSE, recursive = TRUE)
chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
chromium <- chromium[nzchar(chromium)][1]
if (is.na(chromium)) {
  cat("site browser check: no chromium found; skipped\n")
  quit(status = 0)
}
# The site must be served: file:// pages cannot show which assets failed.
port <- 8000 + sample.int(2000, 1)
log <- tempfile(fileext = ".log")
cmd <- sprintf("cd %s && exec python3 -m http.server %d --bind 127.0.0.1 > %s 2>&1",
               shQuote(site), port, shQuote(log))
pid_file <- tempfile()
system(sprintf("(%s) & echo $! > %s", cmd, shQuote(pid_file)))
pid <- as.integer(readLines(pid_file))
on.exit(tools::pskill(pid), add = TRUE)
for (i in 1:50) {
  ok <- (function() {
    con <- url(sprintf("http://127.0.0.1:%d/", port))
    on.exit(close(con))
    tryCatch({
      suppressWarnings(readLines(con, 1, warn = FALSE))
      TRUE
    }, error = function(e) FALSE)
  })()
  if (ok) break
  Sys.sleep(0.1)
}
root_flags <- if (identical(Sys.info()[["effective_user"]], "root")) "--no-sandbox" else ""
flags <- paste("--headless --disable-gpu --disable-quic --no-first-run",
               "--disable-background-networking --disable-component-update --disable-sync",
               root_flags)
articles <- list.files(file.path(site, "articles"), "\\.html$")
articles <- setdiff(articles, "index.html")
pages <- list(
  list(path = "index.html", title = "Quillmere", heading = "Quillmere"),
  list(path = "reference/index.html", title = "Function reference", heading = "Calibrate"),
  list(path = file.path("articles", if (length(articles)) articles[1] else "index.html"),
       title = "", heading = ""))
failures <- character(0)
for (p in pages) {
  url <- sprintf("http://127.0.0.1:%d/%s", port, p$path)
  profile <- tempfile("chromium-profile")
  dom <- system(paste(shQuote(chromium), flags, paste0("--user-data-dir=", profile),
                      "--virtual-time-budget=5000 --dump-dom", shQuote(url), "2>/dev/null"),
                intern = TRUE)
  dom <- paste(dom, collapse = "\n")
  shot <- file.path(normalizePath(shots), paste0(gsub("[/.]", "-", p$path), ".png"))
  system(paste(shQuote(chromium), flags, paste0("--user-data-dir=", profile),
               "--window-size=1280,1600 --virtual-time-budget=5000",
               paste0("--screenshot=", shot), shQuote(url), ">/dev/null 2>&1"))
  unlink(profile, recursive = TRUE)
  title <- sub(".*<title>([^<]*)</title>.*", "\\1", dom)
  h1 <- regmatches(dom, gregexpr("<h1[^>]*>.*?</h1>", dom))[[1]]
  h1 <- gsub("<[^>]+>", "", h1)
  cat(sprintf("%s: title \"%s\"; h1: %s; screenshot %s\n", p$path, title,
              paste(trimws(h1), collapse = " | "), basename(shot)))
  if (!grepl(p$title, title, fixed = TRUE) || !nzchar(title)) {
    failures <- c(failures, paste0(p$path, ": title \"", title, "\""))
  }
  headings <- gsub("<[^>]+>", "", regmatches(dom, gregexpr("<h[12][^>]*>.*?</h[12]>", dom))[[1]])
  if (!length(headings) || !any(grepl(p$heading, headings, fixed = TRUE))) {
    failures <- c(failures, paste0(p$path, ": no heading \"", p$heading, "\""))
  }
  if (!file.exists(shot)) failures <- c(failures, paste0(p$path, ": no screenshot"))
}
served <- readLines(log, warn = FALSE)
# The browser asks for /favicon.ico by itself; the pages do not.
missing <- grep("\" 404 ", grep("GET /favicon.ico ", served, value = TRUE, invert = TRUE),
                value = TRUE)
cat(sprintf("site browser check: %d pages, %d requests, %d not found\n", length(pages),
            length(grep("\"GET ", served)), length(missing)))
if (length(missing)) failures <- c(failures, missing)
if (length(failures)) {
  cat(paste0("  ", failures), sep = "\n")
  quit(status = 1)
}
