# Drives headless Chromium through its DevTools protocol over a pair of
# named pipes (--remote-debugging-pipe: JSON messages ended by NUL bytes on
# file descriptors 3 and 4), so the browser tests need no websocket client.

chromium_path <- function() {
  p <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  p <- p[nzchar(p)]
  if (length(p)) unname(p[1]) else ""
}

skip_without_browser <- function() {
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "browser tests are skipped under memory checkers")
  skip_if(.Platform$OS.type != "unix", "the browser tests drive Chromium through named pipes")
  skip_if(!nzchar(chromium_path()), "browser tests skipped: chromium is not installed")
  skip_if(!nzchar(Sys.which("mkfifo")), "browser tests skipped: mkfifo is missing")
  skip_if_not_installed("processx")
  skip_if_not_installed("jsonlite")
}

browser_start <- function(dir) {
  flags <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             paste0("--user-data-dir=", file.path(dir, "profile")),
             # Chromium refuses to run as root inside its sandbox.
             if (identical(unname(Sys.info()[["effective_user"]]), "root")) "--no-sandbox")
  fin <- file.path(dir, "devtools-in")
  fout <- file.path(dir, "devtools-out")
  system2("mkfifo", c(fin, fout))
  cmd <- sprintf("exec %s %s --remote-debugging-pipe about:blank 3<%s 4>%s",
                 shQuote(chromium_path()), paste(shQuote(flags), collapse = " "),
                 shQuote(fin), shQuote(fout))
  # Chromium's own temporary folders go into `dir` too, so that nothing of
  # it is left in the session's temporary directory.
  tmp <- file.path(dir, "tmp")
  dir.create(tmp, showWarnings = FALSE)
  proc <- processx::process$new("sh", c("-c", cmd), stdout = NULL, stderr = NULL,
                                cleanup_tree = TRUE, env = c("current", TMPDIR = tmp))
  b <- new.env()
  b$proc <- proc
  b$r <- fifo(fout, open = "rb", blocking = FALSE)
  b$w <- fifo(fin, open = "wb", blocking = TRUE)
  b$buf <- raw()
  b$id <- 0L
  b
}

browser_stop <- function(b) {
  try(close(b$w), silent = TRUE)
  try(close(b$r), silent = TRUE)
  try(b$proc$kill_tree(), silent = TRUE)
}

browser_call <- function(b, method, params = NULL, session = b$session, timeout = 20) {
  b$id <- b$id + 1L
  msg <- list(id = b$id, method = method)
  if (!is.null(params)) msg$params <- params
  if (!is.null(session)) msg$sessionId <- session
  writeBin(c(charToRaw(as.character(jsonlite::toJSON(msg, auto_unbox = TRUE))), as.raw(0)),
           b$w)
  flush(b$w)
  deadline <- Sys.time() + timeout
  repeat {
    while (length(z <- which(b$buf == 0))) {
      one <- jsonlite::fromJSON(rawToChar(b$buf[seq_len(z[1] - 1)]), simplifyVector = FALSE)
      b$buf <- b$buf[-seq_len(z[1])]
      if (identical(one$id, b$id)) {
        if (!is.null(one$error)) stop("DevTools ", method, ": ", one$error$message)
        return(one$result)
      }
    }
    if (Sys.time() > deadline) stop("DevTools: no answer to ", method)
    # A non-blocking read of an empty pipe is an error in R: nothing yet.
    chunk <- tryCatch(readBin(b$r, "raw", 65536), error = function(e) raw())
    if (length(chunk)) b$buf <- c(b$buf, chunk) else Sys.sleep(0.02)
  }
}

browser_open <- function(b, url, width = 1400, height = 1000) {
  target <- browser_call(b, "Target.createTarget", list(url = "about:blank"), session = NULL)
  b$session <- browser_call(b, "Target.attachToTarget",
                            list(targetId = target$targetId, flatten = TRUE),
                            session = NULL)$sessionId
  browser_call(b, "Emulation.setDeviceMetricsOverride",
               list(width = width, height = height, deviceScaleFactor = 1, mobile = FALSE))
  browser_call(b, "Page.navigate", list(url = url))
}

browser_js <- function(b, js) {
  r <- browser_call(b, "Runtime.evaluate", list(expression = js, returnByValue = TRUE))
  if (!is.null(r$exceptionDetails)) stop("JavaScript: ", r$exceptionDetails$text, ": ", js)
  r$result$value
}

browser_wait <- function(b, js, timeout = 30, what = js) {
  deadline <- Sys.time() + timeout
  while (!isTRUE(browser_js(b, js))) {
    if (Sys.time() > deadline) stop("the page did not show ", what, " within ", timeout, " s")
    Sys.sleep(0.1)
  }
  invisible(TRUE)
}

browser_text <- function(b, selector) {
  browser_js(b, sprintf("(function(){var e=document.querySelector(%s);return e?e.innerText:null})()",
                        jsonlite::toJSON(selector, auto_unbox = TRUE)))
}

browser_upload <- function(b, selector, path) {
  doc <- browser_call(b, "DOM.getDocument")
  node <- browser_call(b, "DOM.querySelector", list(nodeId = doc$root$nodeId, selector = selector))
  browser_call(b, "DOM.setFileInputFiles", list(files = list(normalizePath(path)),
                                                nodeId = node$nodeId))
}

browser_screenshot <- function(b, path) {
  shot <- browser_call(b, "Page.captureScreenshot", list(format = "png"))
  writeBin(jsonlite::base64_dec(shot$data), path)
  path
}

# Starts the app in a background R process on a free loopback port and
# waits until it answers.
app_start_bg <- function() {
  port <- httpuv_port()
  proc <- callr::r_bg(function(port) Quillmere::run_app(port = port, launch.browser = FALSE),
                      list(port = port), libpath = .libPaths(), supervise = TRUE)
  url <- sprintf("http://127.0.0.1:%d/", port)
  deadline <- Sys.time() + 20
  repeat {
    up <- tryCatch(suppressWarnings({
      readLines(url, warn = FALSE)
      TRUE
    }), error = function(e) FALSE)
    if (up) break
    if (!proc$is_alive() || Sys.time() > deadline) {
      proc$kill_tree()
      stop("the app did not start: ", paste(proc$read_all_error_lines(), collapse = "\n"))
    }
    Sys.sleep(0.1)
  }
  list(proc = proc, url = url)
}

# The app in a background process, opened in Chromium once its Shiny
# session is connected; both are stopped when the calling test ends.
app_in_browser <- function(dir, env = parent.frame()) {
  app <- app_start_bg()
  withr::defer(app$proc$kill_tree(), envir = env)
  b <- browser_start(dir)
  withr::defer(browser_stop(b), envir = env)
  browser_open(b, app$url)
  browser_wait(b, "!!(window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected())",
               what = "a connected Shiny session")
  b
}

httpuv_port <- function() {
  if (requireNamespace("httpuv", quietly = TRUE)) return(httpuv::randomPort())
  sample(20000:40000, 1)
}
