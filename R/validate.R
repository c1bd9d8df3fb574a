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

# "2nd", "3rd", "11th", "21st": a count as an ordinal, for "every 2nd row".
ordinal <- function(k) {
  k <- as.integer(k)
  last <- k %% 10L
  suffix <- if (last %in% 1:3 && !(k %% 100L %in% 11:13)) c("st", "nd", "rd")[last] else "th"
  paste0(k, suffix)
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
  x <- check_plain_numbers(x, name)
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
  x <- check_plain_numbers(x, name)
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

# Numbers stored as plain doubles or integers. A class on top of them
# (integer64, units, difftime, ...) changes what the stored bits mean, so
# reading them as doubles would give other numbers: such objects are refused,
# naming the class. Only the "AsIs" marker of I() is dropped.
check_plain_numbers <- function(x, name) {
  if (inherits(x, "AsIs")) class(x) <- setdiff(oldClass(x), "AsIs")
  if (is.object(x) || !(typeof(x) %in% c("double", "integer"))) {
    what <- if (is.object(x)) paste0("an object of class ", class(x)[1]) else
      paste0("of type ", typeof(x))
    input_error(name, " must hold plain numbers (double or integer), not ", what,
                "; convert it with as.numeric() first, if that gives the intended values.")
  }
  x
}

# Where a check failed in a vector of length n: `positions_text()` gives
# "element 3" or "elements 2, 5, 7, 8, 9, ...", `count_text()` adds
# "; 12 of 40" when more than one failed.
positions_text <- function(bad) {
  shown <- paste(utils::head(bad, 5), collapse = ", ")
  if (length(bad) == 1) paste("element", shown) else
    paste0("elements ", shown, if (length(bad) > 5) ", ...")
}

count_text <- function(bad, n) if (length(bad) > 1) paste0("; ", length(bad), " of ", n) else ""

# A numeric vector. `positive` asks for every element > 0, `finite` for no
# infinite values; NA is allowed only with `na_ok` (and then passes the
# other checks).
check_numeric_vector <- function(x, name, min_length = 0, positive = FALSE,
                                 finite = TRUE, na_ok = FALSE) {
  if (!is.numeric(x)) {
    input_error(name, " must be a numeric vector, not ", show_value(x), ".")
  }
  if (!is.null(dim(x)) && sum(dim(x) > 1) > 1) {
    input_error(name, " must be a numeric vector, not a matrix.")
  }
  x <- as.vector(check_plain_numbers(x, name))
  if (length(x) < min_length) {
    input_error(name, " must have at least ", min_length, " element",
                if (min_length != 1) "s", ", not ", length(x), ".")
  }
  bad <- which(is.na(x))
  if (length(bad) && !na_ok) {
    input_error(name, " must not contain NA (", positions_text(bad),
                count_text(bad, length(x)), ").")
  }
  if (finite) {
    bad <- which(!is.finite(x) & !is.na(x))
    if (length(bad)) {
      input_error(name, " must contain finite values only (", positions_text(bad),
                  " infinite", count_text(bad, length(x)), ").")
    }
  }
  if (positive) {
    bad <- which(x <= 0)
    if (length(bad)) {
      input_error(name, " must be positive (", positions_text(bad),
                  if (length(bad) > 1) " are" else " is", " zero or negative",
                  count_text(bad, length(x)), ").")
    }
  }
  as.numeric(x)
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
    labels <- if (is.null(names(params))) seq_along(params) else names(params)
    for (k in seq_along(params)) check_plain_numbers(params[[k]], paste0(name, ": ", labels[k]))
    params <- unlist(params)
  }
  if (!is.numeric(params)) {
    input_error(name, " must be a named numeric vector or a named list, not ",
                show_value(params), ".")
  }
  params <- check_plain_numbers(params, name)
  nms <- names(params)
  if (length(params) && (is.null(nms) || any(is.na(nms) | nms == ""))) {
    input_error(name, " must be named: give every value the name of its parameter ",
                "(for example c(ncm_modulus = 2, fib_modulus = 800, ...)).")
  }
  if (anyDuplicated(nms)) {
    input_error(name, " names parameter ", nms[anyDuplicated(nms)], " more than once.")
  }
  # The coefficients of a fit that estimated the load-cell offset carry it;
  # it belongs to the test, not to the model, which leaves it out.
  if ("offset" %in% nms) {
    params <- params[nms != "offset"]
    nms <- names(params)
  }
  if (is.null(model)) {
    model <- model_from_names(nms)
    if (is.null(model)) {
      input_error("cannot tell the model from the names of ", name, "; give ",
                  paste0("model = \"", known_models(), "\"", collapse = " or "), ".")
    }
  }
  info <- model_info(model)
  model <- info$model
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

