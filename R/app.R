# The lab app: a Shiny front end to read_tensile(), prepare_tensile(),
# calibrate() and compare_fits() for people who do not write R. It holds no
# calibration logic of its own; calibrations run in a background R process
# so that the page stays responsive and Cancel can end them.

#' Start the lab app
#'
#' Starts a local web app for one specimen's tensile test: upload a load
#' frame's export (CSV, TSV, text or `.xlsx`), choose the columns and the
#' preparation options of [prepare_tensile()] (deformation, unit, branch,
#' offset, preload, reduction) while seeing the raw and the prepared curve
#' side by side, calibrate the GT model, the ST model or both with
#' [calibrate()], and see the fit, its diagnostics with their warnings, and
#' the verdict of [compare_fits()]. Figures (PNG, PDF), the summary table
#' (CSV), the fits (RDS) and an R script that repeats the analysis with the
#' package's functions can be downloaded.
#'
#' A second tab takes a study: several exports, one per specimen, or one
#' export with a column naming the specimen of each row (chosen from a
#' drop-down; [read_tensile()] with `specimen_column` splits it); each
#' specimen is given a group in a table and calibrated by
#' [calibrate_study()] on a number of local workers chosen in the app (a
#' `future` multisession plan), then [fit_population()] gives the group
#' ratios, their intervals and probabilities; everything downloads as a zip
#' file. While the study runs, a table shows each specimen's state
#' (waiting, running, done, done with warnings, failed) and, once it is
#' done, its run time, largest R-hat, smallest bulk effective sample size
#' and first warning, read with [read_study()] from the study's output
#' folder as the workers write it.
#'
#' Calibrations run in a background R process (through callr), so the page
#' stays responsive; Cancel ends that process and the processes running its
#' chains. The app reads files only through its upload control and writes
#' only to its own temporary folder.
#'
#' The app needs the suggested packages shiny, bslib and callr.
#'
#' @param host The address to listen on: the loopback address
#'   `"127.0.0.1"` (default), so that only this computer can reach the app;
#'   give another (such as `"0.0.0.0"`) only to serve it on a network.
#' @param port The port; `NULL` picks a free one.
#' @param launch.browser Whether to open the app in the web browser; by
#'   default, in an interactive session.
#' @return Called for its side effect; runs until the app is stopped.
#' @seealso [read_tensile()], [prepare_tensile()], [calibrate()],
#'   [compare_fits()].
#' @examples
#' if (interactive()) run_app()
#' @export
run_app <- function(host = "127.0.0.1", port = NULL, launch.browser = interactive()) {
  check_app_packages()
  if (!is.character(host) || length(host) != 1 || is.na(host) || !nzchar(host)) {
    input_error("host must be one address as a string, such as \"127.0.0.1\", not ",
                show_value(host), ".")
  }
  if (!is.null(port)) port <- check_count(port, "port", lower = 1, upper = 65535)
  launch.browser <- check_flag(launch.browser, "launch.browser")
  # Load-frame exports of a million rows run to tens of megabytes.
  old <- options(shiny.maxRequestSize = 500 * 1024^2)
  on.exit(options(old), add = TRUE)
  shiny::runApp(app_object(), host = host, port = port, launch.browser = launch.browser)
}

# The packages the app needs beyond the package's own imports.
app_packages <- c("shiny", "bslib", "callr")

check_app_packages <- function(pkgs = app_packages) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    input_error("the app needs the package", if (length(missing) > 1) "s", " ",
                paste(missing, collapse = ", "), ", which ",
                if (length(missing) > 1) "are" else "is", " not installed; install ",
                if (length(missing) > 1) "them" else "it", " with install.packages(c(",
                paste0("\"", missing, "\"", collapse = ", "), ")) (on Debian: apt-get install ",
                paste0("r-cran-", missing, collapse = " "), ").")
  }
  invisible(TRUE)
}

app_object <- function() {
  shiny::shinyApp(app_ui(), function(input, output, session) {
    specimen_server("one")
    study_server("study")
  })
}

app_ui <- function() {
  shiny::navbarPage(
    title = "Quillmere lab app", id = "nav",
    theme = bslib::bs_theme(version = 5),
    shiny::tabPanel("One specimen", specimen_ui("one")),
    shiny::tabPanel("A study", study_ui("study"))
  )
}

# ---- one specimen -------------------------------------------------------

specimen_ui <- function(id) {
  ns <- shiny::NS(id)
  side <- shiny::sidebarPanel(
    width = 3,
    shiny::h4("1. The export"),
    shiny::fileInput(ns("file"), "Load-frame export (CSV, TSV, TXT, XLSX)",
                     accept = c(".csv", ".tsv", ".txt", ".dat", ".xlsx", ".xls")),
    shiny::selectInput(ns("xcol"), "Deformation column", choices = character()),
    shiny::selectInput(ns("ycol"), "Stress or force column", choices = character()),
    shiny::h4("2. Preparation"),
    shiny::selectInput(ns("deformation"), "The deformation is",
                       c("guess from the column" = "", "stretch" = "stretch",
                         "strain (fraction)" = "strain", "strain in percent" = "percent",
                         "extension (length)" = "extension")),
    shiny::textInput(ns("unit"), "Stress unit (blank: from the file)", ""),
    shiny::textInput(ns("area"), "Cross-section, for force (blank: from the file)", ""),
    shiny::textInput(ns("gauge_length"), "Gauge length, for extension (blank: from the file)", ""),
    shiny::textInput(ns("branch"), "Loading branch (last, first or its number)", "last"),
    shiny::selectInput(ns("offset"), "Zero offset of the stresses",
                       c("none" = "none", "estimate from the toe" = "auto", "a value" = "value")),
    shiny::numericInput(ns("offset_value"), "Offset value (stress unit)", 0),
    shiny::numericInput(ns("preload"), "Preload for stretch 1 (blank: none)", NA, min = 0),
    shiny::numericInput(ns("max_points"), "Largest number of points", 65535, min = 2,
                        max = 65535),
    shiny::selectInput(ns("reduce"), "Reduction of a longer curve",
                       c("means of neighbours" = "bin", "every k-th point" = "thin")),
    shiny::h4("3. Calibration"),
    shiny::radioButtons(ns("model"), "Model", c("GT" = "gt", "ST" = "st", "both" = "both"),
                        selected = "both", inline = TRUE),
    shiny::numericInput(ns("chain_len"), "Chain length (blank: until converged)", NA, min = 1000),
    shiny::numericInput(ns("n_chains"), "Chains", 4, min = 2, max = 16),
    shiny::numericInput(ns("seed"), "Seed", 1),
    shiny::actionButton(ns("run"), "Calibrate", class = "btn-primary"),
    shiny::actionButton(ns("cancel"), "Cancel", class = "btn-warning")
  )
  main <- shiny::mainPanel(
    width = 9,
    # The accounts are sentences: wrap them rather than scroll.
    shiny::tags$style("pre.shiny-text-output { white-space: pre-wrap; }"),
    shiny::uiOutput(ns("message")),
    shiny::tabsetPanel(
      id = ns("tabs"),
      shiny::tabPanel(
        "Curve",
        shiny::fluidRow(
          shiny::column(6, shiny::h4("Raw curve"), shiny::plotOutput(ns("raw_plot"), height = 320)),
          shiny::column(6, shiny::h4("Prepared curve"),
                        shiny::plotOutput(ns("prepared_plot"), height = 320))
        ),
        shiny::fluidRow(
          shiny::column(6, shiny::h5("How the file was read"),
                        shiny::verbatimTextOutput(ns("reading"))),
          shiny::column(6, shiny::h5("How the curve was prepared"),
                        shiny::verbatimTextOutput(ns("preparation")))
        )
      ),
      shiny::tabPanel(
        "Fit",
        shiny::uiOutput(ns("progress")),
        shiny::selectInput(ns("show"), "Show the fit of", choices = character()),
        shiny::plotOutput(ns("fit_plot"), height = 420),
        shiny::h4("Warnings"),
        shiny::uiOutput(ns("warnings")),
        shiny::h4("Posterior summary and diagnostics"),
        shiny::div(style = "overflow-x: auto", shiny::tableOutput(ns("summary"))),
        shiny::h4("Model comparison"),
        shiny::textOutput(ns("verdict")),
        shiny::div(style = "overflow-x: auto", shiny::tableOutput(ns("comparison")))
      ),
      shiny::tabPanel(
        "Downloads",
        shiny::p("The figure is the fit shown on the Fit tab."),
        shiny::downloadButton(ns("dl_png"), "Figure (PNG)"),
        shiny::downloadButton(ns("dl_pdf"), "Figure (PDF)"),
        shiny::downloadButton(ns("dl_csv"), "Summary table (CSV)"),
        shiny::downloadButton(ns("dl_rds"), "Fits (RDS)"),
        shiny::downloadButton(ns("dl_script"), "R script")
      )
    )
  )
  shiny::sidebarLayout(side, main)
}

# Rows above which the app says the curve was reduced for being huge.
app_huge_rows <- 1e6

# The arguments of prepare_tensile() from the controls, as they are given
# both to the call and to the script. Blank controls mean the default.
app_prepare_args <- function(xcol, ycol, deformation = "", unit = "", area = "",
                             gauge_length = "", branch = "last", offset = "none",
                             offset_value = 0, preload = NA, max_points = 65535,
                             reduce = "bin") {
  blank <- function(v) is.null(v) || length(v) == 0 || is.na(v) || !nzchar(trimws(v))
  size <- function(v) {
    v <- trimws(v)
    num <- suppressWarnings(as.numeric(v))
    if (is.na(num)) v else num
  }
  args <- list(y = c(xcol, ycol))
  if (!blank(deformation)) args$deformation <- deformation
  if (!blank(unit)) args$unit <- trimws(unit)
  br <- if (blank(branch)) "last" else trimws(branch)
  if (!br %in% c("last", "first")) br <- suppressWarnings(as.numeric(br)) %|NA|% br
  if (!identical(br, "last")) args$branch <- br
  if (identical(offset, "auto")) args$offset <- "auto"
  if (identical(offset, "value") && !blank(offset_value)) args$offset <- offset_value
  if (!blank(preload)) args$preload <- preload
  if (!blank(max_points) && max_points != 65535) args$max_points <- max_points
  if (!blank(reduce) && reduce != "bin") args$reduce <- reduce
  if (!blank(area)) args$area <- size(area)
  if (!blank(gauge_length)) args$gauge_length <- size(gauge_length)
  args
}

`%|NA|%` <- function(a, b) if (is.na(a)) b else a

# The columns to offer first: the deformation and the stress (or force)
# by their names, else the first two.
app_guess_columns <- function(names) {
  find <- function(pattern, not = character()) {
    hit <- setdiff(names[grepl(pattern, names, ignore.case = TRUE)], not)
    if (length(hit)) hit[1] else NA_character_
  }
  x <- find("stretch|strain|exten|elong|displ|position|deform")
  y <- find("stress|load|force", x)
  if (is.na(x)) x <- setdiff(names, y)[1]
  if (is.na(y)) y <- setdiff(names, x)[1]
  c(x = x, y = y)
}

# Calls f, returning list(value, warnings, error) with the messages as
# plain sentences instead of conditions.
app_try <- function(expr) {
  warns <- character()
  value <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")),
    error = function(e) structure(conditionMessage(e), class = "app_error"))
  if (inherits(value, "app_error")) {
    return(list(value = NULL, warnings = warns, error = unclass(value)))
  }
  list(value = value, warnings = warns, error = NULL)
}

# Reads an upload; a read without numeric columns is refused here with
# the words a lab user needs.
app_read <- function(path, name) {
  r <- app_try(read_tensile(path, quiet = TRUE))
  if (!is.null(r$error)) {
    r$error <- paste0("The file ", name, " could not be read as a table: ", r$error)
  } else if (!is.data.frame(r$value$data) || ncol(r$value$data) < 2) {
    r$error <- paste0("The file ", name, " has ", if (is.data.frame(r$value$data)) {
      ncol(r$value$data)
    } else 0, " numeric column(s); a tensile curve needs a deformation and a stress ",
    "or force column.")
    r$value <- NULL
  }
  r
}

app_prepare <- function(raw, args, huge_rows = app_huge_rows) {
  r <- app_try(do.call(prepare_tensile, c(list(raw), args, quiet = TRUE)))
  if (!is.null(r$error)) {
    r$error <- paste0("The curve could not be prepared: ", r$error)
    return(r)
  }
  n <- nrow(raw$data)
  if (n > huge_rows) {
    r$note <- paste0("The file has ", format(n, big.mark = ","), " rows, more than ",
                     format(huge_rows, big.mark = ",", scientific = FALSE), ": ",
                     "the curve was reduced to ", format(nrow(r$value), big.mark = ","),
                     " points (", if (identical(args$reduce, "thin")) "every k-th point" else
                       "means of neighbouring points", ").")
  }
  r
}

# The background job: calibrates each model in turn from one seed, then
# compares them, so that the script repeats the same draws. Runs in a
# fresh R process, hence only exported functions, called with ::.
app_job <- function(data, models, chain_len, n_chains, seed) {
  set.seed(seed)
  fits <- list()
  warns <- list()
  for (m in models) {
    message("Calibrating the ", toupper(m), " model (", match(m, models), " of ",
            length(models), ")")
    w <- character()
    fits[[m]] <- withCallingHandlers(
      Quillmere::calibrate(data, model = m, chain_len = chain_len, n_chains = n_chains,
                           verbose = TRUE),
      warning = function(cond) {
        w <<- c(w, conditionMessage(cond))
        invokeRestart("muffleWarning")
      })
    warns[[m]] <- w
  }
  comparison <- if (length(fits) > 1) {
    withCallingHandlers(Quillmere::compare_fits(fits),
                        warning = function(cond) invokeRestart("muffleWarning"))
  }
  list(fits = fits, warnings = warns, comparison = comparison)
}

# Starts the job in a background R process, its messages going to a file
# that the progress display reads.
app_start_job <- function(data, settings, dir) {
  log <- tempfile("calibration-", tmpdir = dir, fileext = ".log")
  proc <- callr::r_bg(app_job, args = c(list(data = data), settings), stdout = log,
                      stderr = "2>&1", wd = dir, supervise = TRUE,
                      package = FALSE)
  list(proc = proc, log = log, started = Sys.time())
}

# What the job has got to: the stage line and the last share of the
# iterations done.
app_job_status <- function(log) {
  lines <- if (file.exists(log)) tryCatch(readLines(log, warn = FALSE), error = function(e) "")
  stage <- utils::tail(grep("^Calibrating", lines, value = TRUE), 1)
  pct <- utils::tail(regmatches(lines, regexpr("[0-9]+(?=% of the iterations)", lines,
                                               perl = TRUE)), 1)
  last <- utils::tail(lines[nzchar(trimws(lines))], 1)
  list(stage = if (length(stage)) stage else "Starting the calibration",
       percent = if (length(pct)) as.numeric(pct) else NA_real_,
       detail = if (length(last)) trimws(last) else "")
}

# The summary table of the fits: one row a parameter and model.
app_summary_table <- function(fits) {
  do.call(rbind, lapply(names(fits), function(m) {
    st <- summary(fits[[m]])$statistics
    data.frame(model = toupper(m), parameter = rownames(st), st, row.names = NULL,
               check.names = FALSE)
  }))
}

# The R script that repeats the app's analysis: read, prepare, calibrate
# from the same seed, compare, plot. Pure, so it can be run to test it.
app_script <- function(file, prepare_args, models, chain_len, n_chains, seed) {
  arg_text <- function(args) {
    if (!length(args)) return("")
    paste0(", ", paste(names(args), vapply(args, function(a) {
      paste(deparse(a, width.cutoff = 500L), collapse = " ")
    }, ""), sep = " = ", collapse = ", "))
  }
  fit_lines <- vapply(models, function(m) {
    paste0("fit_", m, " <- calibrate(d, model = ", deparse(m),
           arg_text(c(list(chain_len = chain_len)[!is.null(chain_len)],
                      list(n_chains = n_chains))), ")")
  }, "")
  c("# Written by the Quillmere lab app: repeats its analysis with the package's functions.",
    paste0("# Run it in the folder that holds ", file, "."),
    "library(Quillmere)",
    "",
    paste0("raw <- read_tensile(", deparse(file), ")"),
    paste0("d <- prepare_tensile(raw", arg_text(prepare_args), ")"),
    "",
    paste0("set.seed(", deparse(seed), ")"),
    fit_lines,
    paste0("fits <- list(", paste0(models, " = fit_", models, collapse = ", "), ")"),
    if (length(models) > 1) "comparison <- compare_fits(fits)",
    "",
    "for (m in names(fits)) print(summary(fits[[m]]))",
    if (length(models) > 1) "print(comparison)",
    "for (m in names(fits)) {",
    "  png(paste0(\"fit-\", m, \".png\"), width = 800, height = 600)",
    "  plot(fits[[m]])",
    "  dev.off()",
    "}")
}

app_plot_curve <- function(x, y, xlab, ylab) {
  n <- length(x)
  # A million points draw slowly and look no different from a few thousand.
  if (n > 5000) {
    keep <- unique(round(seq(1, n, length.out = 5000)))
    x <- x[keep]
    y <- y[keep]
  }
  graphics::plot(x, y, xlab = xlab, ylab = ylab, pch = 20, cex = 0.6, col = "grey30")
}

# `dir` is the app's own folder; `huge_rows` the length of a file the app
# warns about (lowered in tests, which cannot wait for a million rows).
specimen_server <- function(id, dir = NULL, huge_rows = app_huge_rows) {
  shiny::moduleServer(id, function(input, output, session) {
    if (is.null(dir)) dir <- tempfile("quillmere-app-")
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    state <- shiny::reactiveValues(job = NULL, result = NULL, job_error = NULL,
                                   cancelled = FALSE, settings = NULL)

    raw <- shiny::reactive({
      shiny::req(input$file)
      # A copy under the name it was uploaded with, so the account names it.
      name <- input$file$name[1]
      up <- file.path(dir, "upload")
      unlink(up, recursive = TRUE)
      dir.create(up)
      path <- file.path(up, gsub("[^A-Za-z0-9._ -]", "_", basename(name)))
      file.copy(input$file$datapath[1], path)
      app_read(path, name)
    })

    shiny::observeEvent(raw(), {
      r <- raw()
      cols <- if (is.null(r$value)) character() else names(r$value$data)
      labels <- cols
      if (length(cols)) {
        u <- r$value$units[cols]
        labels <- ifelse(is.na(u), cols, paste0(cols, " (", u, ")"))
      }
      g <- if (length(cols) >= 2) app_guess_columns(cols) else c(x = NA, y = NA)
      shiny::updateSelectInput(session, "xcol", choices = stats::setNames(cols, labels),
                               selected = g[["x"]])
      shiny::updateSelectInput(session, "ycol", choices = stats::setNames(cols, labels),
                               selected = g[["y"]])
    })

    prepare_args <- shiny::reactive({
      r <- raw()
      shiny::req(r$value, input$xcol, input$ycol,
                 all(c(input$xcol, input$ycol) %in% names(r$value$data)))
      app_prepare_args(input$xcol, input$ycol, input$deformation, input$unit, input$area,
                       input$gauge_length, input$branch, input$offset, input$offset_value,
                       input$preload, input$max_points, input$reduce)
    })

    prepared <- shiny::reactive(app_prepare(raw()$value, prepare_args(), huge_rows))

    output$message <- shiny::renderUI({
      msgs <- list()
      if (!is.null(input$file)) {
        r <- raw()
        if (!is.null(r$error)) msgs <- c(msgs, list(app_alert(r$error, "danger")))
        if (is.null(r$error) && !is.null(input$xcol) && nzchar(input$xcol)) {
          p <- tryCatch(prepared(), error = function(e) NULL)
          if (!is.null(p$error)) msgs <- c(msgs, list(app_alert(p$error, "danger")))
          if (!is.null(p$note)) msgs <- c(msgs, list(app_alert(p$note, "info")))
          for (w in p$warnings) msgs <- c(msgs, list(app_alert(w, "warning")))
        }
      }
      if (!is.null(state$job_error)) msgs <- c(msgs, list(app_alert(state$job_error, "danger")))
      if (isTRUE(state$cancelled)) {
        msgs <- c(msgs, list(app_alert("The calibration was cancelled.", "info")))
      }
      if (!length(msgs)) {
        msgs <- list(shiny::p(if (is.null(input$file)) {
          "Upload a load-frame export to start."
        } else "Choose the preparation, then Calibrate."))
      }
      shiny::tagList(msgs)
    })

    output$reading <- shiny::renderText({
      r <- raw()
      shiny::req(r$value)
      paste(r$value$account, collapse = "\n")
    })
    output$preparation <- shiny::renderText({
      p <- prepared()
      shiny::req(p$value)
      paste(attr(p$value, "preparation")$account, collapse = "\n")
    })
    output$raw_plot <- shiny::renderPlot({
      r <- raw()
      shiny::req(r$value, input$xcol %in% names(r$value$data), input$ycol %in% names(r$value$data))
      dat <- r$value$data
      lab <- function(col) {
        u <- r$value$units[[col]]
        if (is.null(u) || is.na(u)) col else paste0(col, " (", u, ")")
      }
      app_plot_curve(dat[[input$xcol]], dat[[input$ycol]], lab(input$xcol), lab(input$ycol))
    })
    output$prepared_plot <- shiny::renderPlot({
      p <- prepared()
      shiny::req(p$value)
      unit <- attr(p$value, "preparation")$unit
      app_plot_curve(p$value$stretch, p$value$stress, "stretch",
                     if (is.null(unit)) "stress" else paste0("stress (", unit, ")"))
    })

    shiny::observeEvent(input$run, {
      p <- prepared()
      if (is.null(p$value)) {
        state$job_error <- "There is no prepared curve to calibrate."
        return()
      }
      if (!is.null(state$job)) state$job$proc$kill_tree()
      models <- if (identical(input$model, "both")) c("gt", "st") else input$model
      chain_len <- if (is.null(input$chain_len) || is.na(input$chain_len)) NULL else
        input$chain_len
      settings <- list(models = models, chain_len = chain_len,
                       n_chains = if (is.na(input$n_chains)) 4 else input$n_chains,
                       seed = if (is.na(input$seed)) 1 else input$seed)
      state$settings <- c(settings, list(prepare_args = prepare_args(), file = input$file$name[1]))
      state$result <- NULL
      state$job_error <- NULL
      state$cancelled <- FALSE
      state$job <- app_start_job(p$value, settings, dir)
      shiny::updateTabsetPanel(session, "tabs", selected = "Fit")
    })

    app_watch_job(input, state, failed = function(msg) {
      state$job_error <- paste0("The calibration failed: ", msg)
    }, done = function(res) {
      state$result <- res
      shiny::updateSelectInput(session, "show", choices = stats::setNames(
        names(res$fits), toupper(names(res$fits))), selected = names(res$fits)[1])
    })

    output$progress <- shiny::renderUI({
      job <- state$job
      if (is.null(job)) {
        if (is.null(state$result)) return(shiny::p("No calibration yet."))
        return(shiny::p("Calibration finished."))
      }
      shiny::invalidateLater(500)
      s <- app_job_status(job$log)
      elapsed <- round(as.numeric(difftime(Sys.time(), job$started, units = "secs")))
      pct <- if (is.na(s$percent)) 5 else max(5, s$percent)
      shiny::div(
        class = "calibration-progress",
        shiny::p(shiny::strong(s$stage), paste0(" (", elapsed, " s)")),
        shiny::div(class = "progress", shiny::div(
          class = "progress-bar progress-bar-striped progress-bar-animated",
          role = "progressbar", style = paste0("width: ", pct, "%"))),
        shiny::p(shiny::tags$small(s$detail))
      )
    })

    fit <- shiny::reactive({
      res <- state$result
      shiny::req(res, input$show %in% names(res$fits))
      res$fits[[input$show]]
    })
    output$fit_plot <- shiny::renderPlot(plot(fit()))
    output$warnings <- shiny::renderUI({
      res <- state$result
      shiny::req(res)
      w <- unlist(lapply(names(res$warnings), function(m) {
        if (length(res$warnings[[m]])) paste0(toupper(m), ": ", res$warnings[[m]])
      }))
      if (!length(w)) return(shiny::p("None: the chains converged and the fits describe the curve."))
      shiny::tagList(lapply(w, app_alert, type = "warning"))
    })
    output$summary <- shiny::renderTable(app_summary_table(state$result$fits), digits = 4)
    output$verdict <- shiny::renderText({
      res <- state$result
      shiny::req(res)
      if (is.null(res$comparison)) "Calibrate both models to compare them." else
        attr(res$comparison, "verdict")
    })
    output$comparison <- shiny::renderTable({
      cmp <- state$result$comparison
      shiny::req(cmp)
      keep <- intersect(c("model", "dic", "delta_dic", "misfit_p", "elpd_loo", "se_elpd_loo",
                          "elpd_diff", "se_diff", "max_pareto_k"), names(cmp))
      as.data.frame(unclass(cmp)[keep], check.names = FALSE)
    }, digits = 3)

    output$dl_png <- shiny::downloadHandler(
      filename = function() paste0("fit-", input$show, ".png"),
      content = function(file) {
        grDevices::png(file, width = 900, height = 650)
        on.exit(grDevices::dev.off())
        plot(fit())
      })
    output$dl_pdf <- shiny::downloadHandler(
      filename = function() paste0("fit-", input$show, ".pdf"),
      content = function(file) {
        grDevices::pdf(file, width = 9, height = 6.5)
        on.exit(grDevices::dev.off())
        plot(fit())
      })
    output$dl_csv <- shiny::downloadHandler(
      filename = "summary.csv",
      content = function(file) {
        shiny::req(state$result)
        utils::write.csv(app_summary_table(state$result$fits), file, row.names = FALSE)
      })
    output$dl_rds <- shiny::downloadHandler(
      filename = "fits.rds",
      content = function(file) {
        shiny::req(state$result)
        saveRDS(state$result$fits, file)
      })
    output$dl_script <- shiny::downloadHandler(
      filename = "analysis.R",
      content = function(file) {
        s <- state$settings
        shiny::req(s)
        writeLines(app_script(s$file, s$prepare_args, s$models, s$chain_len, s$n_chains,
                              s$seed), file)
      })

    session$onSessionEnded(function() {
      job <- shiny::isolate(state$job)
      if (!is.null(job)) try(job$proc$kill_tree(), silent = TRUE)
    })
    invisible(state)
  })
}

app_alert <- function(text, type = "info") {
  shiny::div(class = paste0("alert alert-", type), role = "alert", text)
}

# ---- a study --------------------------------------------------------------

study_ui <- function(id) {
  ns <- shiny::NS(id)
  side <- shiny::sidebarPanel(
    width = 3,
    shiny::h4("1. The exports"),
    shiny::fileInput(ns("files"), "One per specimen, or one with a specimen column",
                     multiple = TRUE,
                     accept = c(".csv", ".tsv", ".txt", ".dat", ".xlsx", ".xls")),
    shiny::selectInput(ns("specimen_col"), "Specimen column (of one export)",
                       choices = character()),
    shiny::selectInput(ns("xcol"), "Deformation column", choices = character()),
    shiny::selectInput(ns("ycol"), "Stress or force column", choices = character()),
    shiny::h4("2. Calibration"),
    shiny::radioButtons(ns("model"), "Model", c("GT" = "gt", "ST" = "st"), inline = TRUE),
    shiny::numericInput(ns("chain_len"), "Chain length (blank: until converged)", NA, min = 1000),
    shiny::numericInput(ns("n_chains"), "Chains", 4, min = 2, max = 16),
    shiny::numericInput(ns("workers"), "Specimens calibrated at once (local workers)",
                        min(4, max(1, parallel::detectCores() - 1, na.rm = TRUE)), min = 1,
                        max = 64),
    shiny::numericInput(ns("seed"), "Seed", 1),
    shiny::actionButton(ns("run"), "Calibrate the study", class = "btn-primary"),
    shiny::actionButton(ns("cancel"), "Cancel", class = "btn-warning")
  )
  main <- shiny::mainPanel(
    width = 9,
    shiny::uiOutput(ns("message")),
    shiny::h4("Specimens and their groups"),
    shiny::uiOutput(ns("groups")),
    shiny::uiOutput(ns("progress")),
    shiny::tags$style(".study-status th { white-space: nowrap; }"),
    shiny::div(class = "study-status", style = "overflow-x: auto",
               shiny::tableOutput(ns("specimen_status"))),
    shiny::h4("The study"),
    shiny::verbatimTextOutput(ns("study")),
    shiny::h4("Group ratios of the population parameters"),
    shiny::div(style = "overflow-x: auto", shiny::tableOutput(ns("contrasts"))),
    shiny::downloadButton(ns("dl_zip"), "Everything (zip)")
  )
  shiny::sidebarLayout(side, main)
}

# Calibrates a study and fits its population in the background process,
# under the future plan the app was asked for. The workers write each
# specimen to `output_dir` as it is done (the fits are kept in memory as
# well, for the downloads), and the job logs which specimens the workers
# have started: what the per-specimen table shows.
app_study_job <- function(data, model, chain_len, n_chains, workers, seed, output_dir,
                          population_args = list()) {
  future::plan(future::multisession, workers = workers)
  on.exit(future::plan(future::sequential), add = TRUE)
  set.seed(seed)
  ids <- names(data)
  message("Calibrating ", length(data), " specimens on ", workers, " workers")
  study <- withCallingHandlers(
    Quillmere::calibrate_study(data, model = model, chain_len = chain_len, n_chains = n_chains,
                               output_dir = output_dir, keep_fits = TRUE),
    # Workers announce each specimen they start; by its position, as a name
    # may hold anything.
    quillmere_specimen_event = function(ev) {
      if (identical(ev$event, "start")) {
        message("Started specimen ", match(ev$specimen, ids), " of ", length(ids))
      }
    },
    warning = function(w) invokeRestart("muffleWarning"))
  groups <- attr(data, "groups")
  several <- !is.null(groups) && length(unique(groups$group)) > 1
  message("Fitting the population")
  warns <- character()
  population <- withCallingHandlers(
    do.call(Quillmere::fit_population, c(list(study, formula = if (several) ~group else ~1),
                                         population_args)),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(study = study, population = population, warnings = warns)
}

# `population_args` go to fit_population() (shorter runs in tests).
study_server <- function(id, dir = NULL, population_args = list()) {
  shiny::moduleServer(id, function(input, output, session) {
    if (is.null(dir)) dir <- tempfile("quillmere-study-")
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    state <- shiny::reactiveValues(job = NULL, result = NULL, error = NULL, cancelled = FALSE,
                                   run = NULL)

    uploads <- shiny::reactive({
      shiny::req(input$files)
      up <- file.path(dir, "upload")
      unlink(up, recursive = TRUE)
      dir.create(up)
      paths <- file.path(up, gsub("[^A-Za-z0-9._ -]", "_", basename(input$files$name)))
      file.copy(input$files$datapath, paths)
      paths
    })
    # One export: read as it is, for the columns that may name its specimens.
    single <- shiny::reactive({
      if (length(uploads()) == 1) app_read(uploads(), input$files$name[1])
    })
    shiny::observeEvent(uploads(), {
      one <- single()$value
      if (is.null(one)) {
        choices <- if (length(uploads()) > 1) c("none: one export per specimen" = "") else
          character()
        shiny::updateSelectInput(session, "specimen_col", choices = choices)
        return()
      }
      cols <- c(one$other_columns, names(one$data))
      shiny::updateSelectInput(session, "specimen_col",
                               choices = c("choose the column" = "", cols),
                               selected = app_guess_specimen_column(cols, one$other_columns))
    })
    specimen_col <- shiny::reactive({
      col <- input$specimen_col
      if (length(uploads()) == 1 && length(col) == 1 && nzchar(col)) col
    })
    read_set <- function(specimen_table = NULL) {
      if (length(uploads()) == 1) {
        read_tensile(uploads(), specimen_column = specimen_col(),
                     specimen_table = specimen_table, quiet = TRUE)
      } else {
        read_tensile(uploads(), specimen = "file", specimen_table = specimen_table,
                     quiet = TRUE)
      }
    }
    raw <- shiny::reactive({
      too_few <- paste0("Upload at least two exports, one per specimen, or one export with a ",
                        "column naming the specimen of each row (choose it as the specimen ",
                        "column).")
      if (length(uploads()) == 1) {
        if (!is.null(single()$error)) return(list(error = single()$error))
        if (is.null(specimen_col())) return(list(error = too_few))
      }
      r <- app_try(read_set())
      if (!is.null(r$error)) r$error <- paste0("The files could not be read: ", r$error)
      if (is.null(r$error) && !inherits(r$value, "quillmere_tensile_set")) r$error <- too_few
      if (is.null(r$error) && length(r$value) < 2) {
        r$error <- paste0("The column ", specimen_col(), " names one specimen only (",
                          names(r$value), "); a study needs at least two.")
      }
      if (is.null(r$error) && !is.null(specimen_col())) {
        # A column of measurements names a "specimen" in nearly every row.
        n_rows <- sum(vapply(r$value, function(x) nrow(x$data), 1L))
        if (length(r$value) > n_rows / 5) {
          r$error <- paste0("The column ", specimen_col(), " names ", length(r$value),
                            " specimens in ", n_rows, " rows: it does not look like a ",
                            "specimen column; choose the column that names the specimens.")
          r$value <- NULL
        }
      }
      r
    })
    shiny::observeEvent(raw(), {
      r <- raw()
      cols <- if (is.null(r$error)) names(r$value[[1]]$data) else character()
      g <- if (length(cols) >= 2) app_guess_columns(cols) else c(x = NA, y = NA)
      shiny::updateSelectInput(session, "xcol", choices = cols, selected = g[["x"]])
      shiny::updateSelectInput(session, "ycol", choices = cols, selected = g[["y"]])
    })
    specimens <- shiny::reactive({
      r <- raw()
      if (is.null(r$error)) names(r$value) else character()
    })
    output$groups <- shiny::renderUI({
      ids <- specimens()
      shiny::req(length(ids))
      shiny::tags$table(class = "table table-sm", shiny::tags$tbody(lapply(seq_along(ids), function(i) {
        shiny::tags$tr(shiny::tags$td(ids[i]), shiny::tags$td(
          shiny::textInput(session$ns(paste0("group_", i)), NULL, "A", width = "10em")))
      })))
    })
    prepared <- shiny::reactive({
      ids <- specimens()
      shiny::req(length(ids), input$xcol, input$ycol)
      groups <- vapply(seq_along(ids), function(i) {
        g <- input[[paste0("group_", i)]]
        if (is.null(g) || !nzchar(trimws(g))) "A" else trimws(g)
      }, "")
      tab <- data.frame(specimen = ids, group = groups)
      r <- app_try(prepare_tensile(read_set(tab), y = c(input$xcol, input$ycol), quiet = TRUE))
      if (!is.null(r$error)) r$error <- paste0("The curves could not be prepared: ", r$error)
      r
    })

    output$message <- shiny::renderUI({
      msgs <- list()
      if (!is.null(input$files)) {
        r <- raw()
        if (!is.null(r$error)) msgs <- c(msgs, list(app_alert(r$error, "danger")))
        p <- if (is.null(r$error) && length(input$xcol) && nzchar(input$xcol)) {
          tryCatch(prepared(), error = function(e) NULL)
        }
        if (!is.null(p$error)) msgs <- c(msgs, list(app_alert(p$error, "danger")))
        for (w in p$warnings) msgs <- c(msgs, list(app_alert(w, "warning")))
      }
      if (!is.null(state$error)) msgs <- c(msgs, list(app_alert(state$error, "danger")))
      if (isTRUE(state$cancelled)) {
        msgs <- c(msgs, list(app_alert("The calibration was cancelled.", "info")))
      }
      for (w in state$result$warnings) msgs <- c(msgs, list(app_alert(w, "warning")))
      if (!length(msgs)) {
        msgs <- list(shiny::p(if (is.null(input$files)) "Upload the exports of a study to start." else
          "Give each specimen its group, then Calibrate the study."))
      }
      shiny::tagList(msgs)
    })

    shiny::observeEvent(input$run, {
      p <- prepared()
      if (is.null(p$value)) {
        state$error <- "There are no prepared curves to calibrate."
        return()
      }
      if (!is.null(state$job)) try(state$job$proc$kill_tree(), silent = TRUE)
      log <- tempfile("study-", tmpdir = dir, fileext = ".log")
      # A new folder for each run: the records in it are this run's.
      output_dir <- tempfile("study-fits-", tmpdir = dir)
      chain_len <- if (is.na(input$chain_len)) NULL else input$chain_len
      proc <- callr::r_bg(app_study_job, args = list(
        data = p$value, model = input$model, chain_len = chain_len,
        n_chains = if (is.na(input$n_chains)) 4 else input$n_chains,
        workers = if (is.na(input$workers)) 1 else input$workers,
        seed = if (is.na(input$seed)) 1 else input$seed, output_dir = output_dir,
        population_args = population_args),
        stdout = log, stderr = "2>&1", wd = dir, supervise = TRUE, package = FALSE)
      state$job <- list(proc = proc, log = log, started = Sys.time())
      state$run <- list(ids = names(p$value), groups = attr(p$value, "groups"),
                        output_dir = output_dir, log = log)
      state$result <- NULL
      state$error <- NULL
      state$cancelled <- FALSE
    })
    app_watch_job(input, state, failed = function(msg) {
      state$error <- paste0("The study failed: ", msg)
    }, done = function(res) state$result <- res)
    # Each specimen's state: polled while the job runs, from its result
    # once it is done, from what it left in its folder when it was
    # cancelled or failed.
    cache <- new.env(parent = emptyenv())
    status <- shiny::reactive({
      run <- state$run
      shiny::req(run)
      running <- !is.null(state$job)
      if (running) shiny::invalidateLater(500)
      study <- if (!is.null(state$result)) state$result$study else
        app_read_partial_study(run$output_dir, cache)
      app_specimen_status(run$ids, run$groups, study, app_started_specimens(run$log),
                          ended = !running)
    })
    output$progress <- shiny::renderUI({
      job <- state$job
      if (is.null(job)) return(NULL)
      st <- status()
      n_done <- sum(st$state %in% app_finished_states)
      stage <- app_study_stage(job$log)
      elapsed <- round(as.numeric(difftime(Sys.time(), job$started, units = "secs")))
      pct <- if (grepl("^Fitting", stage)) 100 else max(5, round(100 * n_done / nrow(st)))
      shiny::div(
        class = "calibration-progress",
        shiny::p(shiny::strong(stage), paste0(" (", elapsed, " s): ", n_done, " of ", nrow(st),
                                              " specimens calibrated")),
        shiny::div(class = "progress", shiny::div(
          class = "progress-bar progress-bar-striped progress-bar-animated",
          role = "progressbar", style = paste0("width: ", pct, "%"))))
    })
    output$specimen_status <- shiny::renderTable(status(), digits = 3, na = "")
    output$study <- shiny::renderText({
      shiny::req(state$result)
      paste(utils::capture.output(print(state$result$study)), collapse = "\n")
    })
    contrasts <- shiny::reactive({
      shiny::req(state$result)
      summary(state$result$population)$contrasts
    })
    output$contrasts <- shiny::renderTable({
      tab <- contrasts()
      if (is.null(tab)) data.frame(note = "One group: no ratios to show.") else tab
    }, digits = 3)
    output$dl_zip <- shiny::downloadHandler(
      filename = "study.zip",
      content = function(file) {
        res <- state$result
        shiny::req(res)
        out <- file.path(dir, "zip")
        unlink(out, recursive = TRUE)
        dir.create(out)
        saveRDS(res$study, file.path(out, "study.rds"))
        saveRDS(res$population, file.path(out, "population.rds"))
        utils::write.csv(as.data.frame(res$study), file.path(out, "study.csv"), row.names = FALSE)
        utils::write.csv(as.data.frame(res$study, what = "specimens"),
                         file.path(out, "specimens.csv"), row.names = FALSE)
        s <- summary(res$population)
        utils::write.csv(s$population, file.path(out, "population.csv"), row.names = FALSE)
        if (!is.null(s$contrasts)) {
          utils::write.csv(s$contrasts, file.path(out, "group-ratios.csv"), row.names = FALSE)
        }
        grDevices::png(file.path(out, "population.png"), width = 900, height = 650)
        try(plot(res$population), silent = TRUE)
        grDevices::dev.off()
        utils::zip(file, list.files(out, full.names = TRUE), flags = "-qj")
      })
    session$onSessionEnded(function() {
      job <- shiny::isolate(state$job)
      if (!is.null(job)) try(job$proc$kill_tree(), silent = TRUE)
    })
    invisible(state)
  })
}

# The column that most likely names the specimens: by its name, else the
# first column without numbers; none when neither is there.
app_guess_specimen_column <- function(cols, text_cols = character()) {
  hit <- cols[grepl("specimen|sample|probe|tendon|^id$|[ _.]id$|^name$|label", cols,
                    ignore.case = TRUE)]
  if (length(hit)) return(hit[1])
  if (length(text_cols)) text_cols[1] else ""
}

# The states of a specimen that has finished.
app_finished_states <- c("done", "done, with warnings", "failed")

# The study in a running study's output folder, as read_study() collects
# it, or NULL while the folder holds no record. The folder is read again
# only when its files have changed since the last call (kept in `cache`).
app_read_partial_study <- function(output_dir, cache) {
  files <- list.files(output_dir, pattern = "\\.rds$", full.names = TRUE)
  if (!length(files)) return(NULL)
  info <- file.info(files)
  key <- paste(basename(files), info$size, as.numeric(info$mtime), collapse = "|")
  if (!identical(cache$key, key)) {
    cache$study <- tryCatch(suppressMessages(suppressWarnings(read_study(output_dir))),
                            error = function(e) NULL)
    cache$key <- key
  }
  cache$study
}

# The positions of the specimens the job has logged as started.
app_started_specimens <- function(log) {
  lines <- if (file.exists(log)) tryCatch(readLines(log, warn = FALSE), error = function(e) "")
  hits <- regmatches(lines, regexec("^Started specimen ([0-9]+) of [0-9]+$", lines))
  as.integer(vapply(Filter(length, hits), `[`, "", 2))
}

# The stage a study's job has reached: its last stage line.
app_study_stage <- function(log) {
  lines <- if (file.exists(log)) tryCatch(readLines(log, warn = FALSE), error = function(e) "")
  stage <- utils::tail(grep("^(Calibrating|Fitting)", lines, value = TRUE), 1)
  if (length(stage)) stage else "Starting the study"
}

# One row per specimen: its group, its state, and for a finished one what
# the study recorded: the run time, the largest R-hat and the smallest bulk
# effective sample size of its parameters, and its first warning or the
# reason it failed. A specimen without a record is running once started,
# waiting before; after the job ended without finishing it, stopped or not
# started.
app_specimen_status <- function(ids, groups, study, started, ended = FALSE) {
  sp <- if (!is.null(study)) as.data.frame(study, what = "specimens")
  stats <- if (!is.null(study)) as.data.frame(study, what = "statistics")
  col <- if (!is.null(study)) study$specimen_column
  rows <- lapply(seq_along(ids), function(k) {
    id <- ids[k]
    mine <- if (!is.null(sp)) sp[sp[[col]] == id, , drop = FALSE]
    row <- list(state = if (k %in% started) {
      if (ended) "stopped" else "running"
    } else if (ended) "not started" else "waiting", seconds = NA_real_,
    max_rhat = NA_real_, min_ess = NA_real_, note = "")
    if (!is.null(mine) && nrow(mine)) {
      failed <- mine$status == "failed"
      row$state <- if (any(failed)) "failed" else if (any(mine$warnings > 0)) {
        "done, with warnings"
      } else "done"
      row$seconds <- sum(mine$seconds)
      row$note <- if (any(failed)) mine$message[failed][1] else
        c(mine$warning_text[nzchar(mine$warning_text)], "")[1]
      par <- if (NROW(stats)) stats[stats[[col]] == id, , drop = FALSE]
      finite <- function(v) if (length(v) && is.finite(v)) v else NA_real_
      if (NROW(par)) {
        row$max_rhat <- finite(suppressWarnings(max(par$rhat, na.rm = TRUE)))
        row$min_ess <- finite(suppressWarnings(min(par$ess_bulk, na.rm = TRUE)))
      }
    }
    row
  })
  group <- if (!is.null(groups$group)) as.character(groups$group[match(ids, groups$specimen)])
  out <- data.frame(specimen = ids, stringsAsFactors = FALSE)
  if (!is.null(group)) out$group <- group
  out$state <- vapply(rows, `[[`, "", "state")
  out$seconds <- vapply(rows, `[[`, 0, "seconds")
  out[["max R-hat"]] <- vapply(rows, `[[`, 0, "max_rhat")
  out[["min bulk ESS"]] <- as.integer(round(vapply(rows, `[[`, 0, "min_ess")))
  out$note <- vapply(rows, `[[`, "", "note")
  out
}

# The background job in state$job, for both tabs: Cancel ends it (its
# chains may run in forked children, so the whole process tree), and a poll
# every 250 ms hands its result to done(), or its error message to failed(),
# once it has ended.
app_watch_job <- function(input, state, failed, done) {
  shiny::observeEvent(input$cancel, {
    if (is.null(state$job)) return()
    try(state$job$proc$kill_tree(), silent = TRUE)
    state$job <- NULL
    state$cancelled <- TRUE
  })
  shiny::observe({
    job <- state$job
    if (is.null(job)) return()
    if (job$proc$is_alive()) {
      shiny::invalidateLater(250)
      return()
    }
    res <- tryCatch(job$proc$get_result(), error = function(e) e)
    if (inherits(res, "error")) {
      failed(conditionMessage(if (!is.null(res$parent)) res$parent else res))
    } else {
      done(res)
    }
    state$job <- NULL
  })
}
