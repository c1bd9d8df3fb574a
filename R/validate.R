# Argument checks shared by the user-facing functions. Each check either
# returns the (possibly normalised) value or stops with a message that names
# the argument and says what is wrong with it, so that bad input is caught in
# R before it can reach the native code.

# Largest count the native routines accept (unsigned 32-bit).
max_count <- 4294967295

# Signals an error of class "quillmere_input_error" without a call, so the
# message reads as a sentence about the user's input.
input_error <- function(...) {
  msg <- paste0(...)
  stop(structure(class = c("quillmere_input_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# A short rendering of a value for messages.
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.numeric(x) || is.logical(x)) {
    shown <- format(x, digits = 15, scientific = NA, trim = TRUE)
  } else if (is.character(x)) {
    shown <- paste0("\"", x, "\"")
  } else {
    return(paste0("an object of class ", class(x)[1]))
  }
  if (length(shown) > 4) shown <- c(shown[1:4], "...")
  if (length(x) == 1) shown else paste0("c(", paste(shown, collapse = ", "), ")")
}

# Formats a number of bytes as B, kB, MB, GB or TB.
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  k <- max(1, min(length(units), floor(log(max(bytes, 1), 1000)) + 1))
  if (k == 1) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1000^(k - 1), units[k])
}

# A single number, optionally bounded. `lower`/`upper` are inclusive unless
# the matching `*_open` flag is set.
check_number <- function(x, name, lower = -Inf, upper = Inf,
                         lower_open = FALSE, upper_open = FALSE) {
  if (!is.numeric(x) || length(x) != 1) {
    input_error(name, " must be a single number, not ", show_value(x), ".")
  }
  if (is.na(x)) input_error(name, " must not be NA.")
  if (!is.finite(x)) input_error(name, " must be finite, not ", show_value(x), ".")
  too_low <- if (lower_open) x <= lower else x < lower
  too_high <- if (upper_open) x >= upper else x > upper
  if (too_low || too_high) {
    range_text <- if (is.finite(lower) && is.finite(upper)) {
      if (lower_open == upper_open) {
        paste0("between ", lower, " and ", upper, if (lower_open) " (exclusive)")
      } else {
        paste0(if (lower_open) "greater than " else "at least ", lower, " and ",
               if (upper_open) "less than " else "at most ", upper)
      }
    } else if (is.finite(lower)) {
      if (lower_open) paste0("greater than ", lower) else paste0("at least ", lower)
    } else {
      if (upper_open) paste0("less than ", upper) else paste0("at most ", upper)
    }
    input_error(name, " must be ", range_text, ", not ", show_value(x), ".")
  }
  as.numeric(x)
}

# A single whole number in [lower, upper]; counts handed to the native
# sampler must stay below 2^32.
check_count <- function(x, name, lower = 0, upper = max_count) {
  if (!is.numeric(x) || length(x) != 1) {
    input_error(name, " must be a single whole number, not ", show_value(x), ".")
  }
  if (is.na(x)) input_error(name, " must not be NA.")
  if (!is.finite(x) || x != round(x)) {
    input_error(name, " must be a whole number, not ", show_value(x), ".")
  }
  if (x < lower || x > upper) {
    input_error(name, " must be a whole number from ", format(lower, scientific = FALSE),
                " to ", format(upper, scientific = FALSE), ", not ",
                format(x, scientific = FALSE), ".")
  }
  as.numeric(x)
}

# TRUE or FALSE.
check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    input_error(name, " must be TRUE or FALSE, not ", show_value(x), ".")
  }
  x
}

# One of a set of strings (a length-1 character vector).
check_choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) < 1 || is.na(x[1])) {
    input_error(name, " must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                ", not ", show_value(x), ".")
  }
  if (length(x) > 1 && identical(x, choices)) return(choices[1])
  if (length(x) != 1 || !(x %in% choices)) {
    input_error(name, " must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                ", not ", show_value(x), ".")
  }
  x
}

# A numeric vector. `positive` asks for every element > 0, `finite` for no
# infinite values; NA is never allowed.
check_numeric_vector <- function(x, name, min_length = 0, positive = FALSE,
                                 finite = TRUE) {
  if (!is.numeric(x)) {
    input_error(name, " must be a numeric vector, not ", show_value(x), ".")
  }
  if (!is.null(dim(x)) && sum(dim(x) > 1) > 1) {
    input_error(name, " must be a numeric vector, not a matrix.")
  }
  x <- as.vector(x)
  if (length(x) < min_length) {
    input_error(name, " must have at least ", min_length, " element",
                if (min_length != 1) "s", ", not ", length(x), ".")
  }
  bad <- which(is.na(x))
  if (length(bad)) {
    input_error(name, " must not contain NA (element", if (length(bad) > 1) "s", " ",
                paste(utils::head(bad, 5), collapse = ", "),
                if (length(bad) > 5) ", ...", ").")
  }
  if (finite) {
    bad <- which(!is.finite(x))
    if (length(bad)) {
      input_error(name, " must contain finite values only (element",
                  if (length(bad) > 1) "s", " ", paste(utils::head(bad, 5), collapse = ", "),
                  if (length(bad) > 5) ", ...", " infinite).")
    }
  }
  if (positive) {
    bad <- which(x <= 0)
    if (length(bad)) {
      input_error(name, " must be positive (element", if (length(bad) > 1) "s", " ",
                  paste(utils::head(bad, 5), collapse = ", "), if (length(bad) > 5) ", ...",
                  if (length(bad) > 1) " are" else " is", " zero or negative).")
    }
  }
  as.numeric(x)
}

# Stretch-stress data: equal lengths, at least two points and at most the
# number of points the likelihood can handle, positive finite stretches,
# finite stresses. Returns a data frame sorted by stretch.
max_data_points <- 65535

check_stress_data <- function(stretch, stress) {
  stretch <- check_numeric_vector(stretch, "stretch", positive = TRUE)
  stress <- check_numeric_vector(stress, "stress")
  if (length(stretch) != length(stress)) {
    input_error("stretch and stress must have the same length, not ", length(stretch),
                " and ", length(stress), ".")
  }
  if (length(stretch) < 2) {
    input_error("the data must have at least 2 points (stretch-stress pairs), not ",
                length(stretch), ".")
  }
  if (length(stretch) > max_data_points) {
    input_error("the data must have at most ", max_data_points,
                " points (the limit of the likelihood), not ", length(stretch), ".")
  }
  ord <- order(stretch)
  data.frame(stretch = stretch[ord], stress = stress[ord])
}

# The names and derived stretches of the two models.
model_info <- function(model) {
  switch(model,
         gt = list(model = "gt", label = "GT",
                   params = c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap",
                              "upper_gap"),
                   crit = c("crit_lower", "crit_mode", "crit_upper")),
         st = list(model = "st", label = "ST",
                   params = c("ncm_modulus", "fib_modulus", "lower_excess", "width"),
                   crit = c("crit_lower", "crit_upper")))
}

check_model <- function(model, name = "model") {
  if (is.character(model) && length(model) == 1 && !is.na(model)) model <- tolower(model)
  check_choice(model, name, c("gt", "st"))
}

# Named model parameters, as a named numeric vector or a named list of
# single numbers. `model` NULL means: tell the model from the names. Returns
# list(model, values) with the values in the model's order. `positive`
# requires values > 0 (natural-scale parameters); otherwise any finite value.
check_params <- function(params, model = NULL, name = "params", positive = TRUE,
                         partial = FALSE) {
  if (is.list(params) && !is.data.frame(params)) {
    ok <- vapply(params, function(v) is.numeric(v) && length(v) == 1, logical(1))
    if (!all(ok)) {
      input_error(name, " must hold one number per parameter; element",
                  if (sum(!ok) > 1) "s ", " ",
                  paste(names(params)[!ok], collapse = ", "), " ",
                  if (sum(!ok) > 1) "are" else "is", " not a single number.")
    }
    params <- unlist(params)
  }
  if (!is.numeric(params)) {
    input_error(name, " must be a named numeric vector or a named list, not ",
                show_value(params), ".")
  }
  nms <- names(params)
  if (length(params) && (is.null(nms) || any(is.na(nms) | nms == ""))) {
    input_error(name, " must be named: give every value the name of its parameter ",
                "(for example c(ncm_modulus = 2, fib_modulus = 800, ...)).")
  }
  if (anyDuplicated(nms)) {
    input_error(name, " names parameter ", nms[anyDuplicated(nms)], " more than once.")
  }
  if (is.null(model)) {
    if ("width" %in% nms) {
      model <- "st"
    } else if (any(c("mode_gap", "upper_gap") %in% nms)) {
      model <- "gt"
    } else {
      input_error("cannot tell the model from the names of ", name,
                  "; give model = \"gt\" or model = \"st\".")
    }
  } else {
    model <- check_model(model)
  }
  info <- model_info(model)
  unknown <- setdiff(nms, info$params)
  if (length(unknown)) {
    input_error(name, " has unknown parameter name", if (length(unknown) > 1) "s",
                " ", paste(unknown, collapse = ", "), " for the ", info$label,
                " model, whose parameters are ", paste(info$params, collapse = ", "), ".")
  }
  missing <- setdiff(info$params, nms)
  if (length(missing) && !partial) {
    input_error(name, " lacks ", paste(missing, collapse = ", "), " (the ", info$label,
                " model needs ", paste(info$params, collapse = ", "), ").")
  }
  values <- as.numeric(params)
  names(values) <- nms
  for (p in nms) {
    v <- values[[p]]
    if (is.na(v)) input_error(name, ": ", p, " must not be NA.")
    if (!is.finite(v)) input_error(name, ": ", p, " must be finite, not ", v, ".")
    if (positive && v <= 0) {
      input_error(name, ": ", p, " must be positive, not ", show_value(v), ".")
    }
  }
  keep <- intersect(info$params, nms)
  list(model = model, values = values[keep])
}

# Memory available for new allocations: MemAvailable of /proc/meminfo where
# the system has it, otherwise a fixed bound of 16 GiB.
available_memory <- function(meminfo = "/proc/meminfo") {
  fallback <- 16 * 1024^3
  if (!file.exists(meminfo)) return(fallback)
  lines <- tryCatch(readLines(meminfo, warn = FALSE), error = function(e) character(0))
  hit <- grep("^MemAvailable:", lines, value = TRUE)
  if (!length(hit)) return(fallback)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", hit[1])))
  if (is.na(kb)) fallback else kb * 1024
}

# Refuses a calibration whose chains cannot be stored: a chain matrix of 2^32
# or more elements (the native element count is 32-bit), or chains needing
# more memory than is available. Per chain the native code holds the log
# chain (chain_len x a) and the parameter chain (chain_len x (a + extra)),
# and R receives a copy of both; one more copy is counted for assembling the
# result. Returns the estimated number of bytes, invisibly.
check_chain_storage <- function(chain_len, n_params, n_extra, n_chains, n_fits,
                                available = available_memory()) {
  width <- n_params + n_extra
  if (chain_len * width >= 2^32) {
    input_error("chain_len = ", format(chain_len, scientific = FALSE),
                " is too long: the parameter chain would have ",
                format(chain_len * width, scientific = FALSE),
                " elements, and a chain matrix must have fewer than 2^32 = 4294967296; ",
                "use chain_len below ", format(ceiling(2^32 / width), scientific = FALSE), ".")
  }
  per_row <- 8 * (n_params + width)
  units <- 2 * n_chains + 1
  bytes <- per_row * chain_len * units + 8 * n_fits * (n_params + 2) * n_chains
  if (bytes > available) {
    max_len <- floor(available / (per_row * units))
    input_error("the chains would need about ", format_bytes(bytes), " of memory (",
                n_chains, " chain", if (n_chains > 1) "s", " of ",
                format(chain_len, scientific = FALSE), " iterations), but only ",
                format_bytes(available), " is available; use a shorter chain_len",
                if (max_len >= 2) paste0(" (at most about ", format(max_len, scientific = FALSE), ")"),
                if (n_chains > 1) " or fewer chains", ".")
  }
  invisible(bytes)
}
