# Units of load-frame data: lengths, areas, forces, stresses and strains,
# as labels are written in export files ("mm", "mm²", "mm^2", "µm", "um",
# "N", "kN", "MPa", "N/mm2", "%"), with their factors to mm, mm², N and MPa.

unit_table <- list(
  length = c(m = 1000, cm = 10, mm = 1, "\u00b5m" = 1e-3, nm = 1e-6, "in" = 25.4),
  area = c(m2 = 1e6, cm2 = 100, mm2 = 1, "\u00b5m2" = 1e-6, in2 = 645.16),
  force = c(N = 1, kN = 1000, mN = 1e-3, MN = 1e6, lbf = 4.4482216152605, kgf = 9.80665,
            gf = 0.00980665),
  stress = c(Pa = 1e-6, kPa = 1e-3, MPa = 1, GPa = 1000, "N/mm2" = 1, "N/m2" = 1e-6,
             "kN/mm2" = 1000, psi = 0.00689475729316836, ksi = 6.89475729316836),
  strain = c("%" = 100, "mm/mm" = 1, "-" = 1, "1" = 1, "m/m" = 1),
  time = c(s = 1, sec = 1, ms = 1e-3, min = 60, h = 3600),
  rate = c("mm/min" = 1, "mm/s" = 60, "m/min" = 1000, "\u00b5m/s" = 0.06)
)

# The unit label in a canonical spelling: no spaces, "²" and "^2" as "2",
# the micro sign for Greek mu and for a "u" before m.
unit_key <- function(u) {
  u <- gsub("\\s+", "", u)
  u <- gsub("\u00b2|\\^2", "2", u)
  u <- gsub("\u03bc", "\u00b5", u)
  u <- sub("^u(m)", "\u00b5\\1", u)
  u <- sub("/u(m)", "/\u00b5\\1", u)
  u <- sub("^sq\\.?mm$", "mm2", u)
  u
}

# What a unit measures and its factor to mm, mm², N, MPa (or the strain
# scale, seconds, mm/min): list(kind, factor), or NULL when not known.
# Matched exactly first, then ignoring case where that is unambiguous.
unit_info <- function(u) {
  if (is.null(u) || length(u) != 1 || is.na(u)) return(NULL)
  k <- unit_key(u)
  for (kind in names(unit_table)) {
    tab <- unit_table[[kind]]
    if (k %in% names(tab)) return(list(kind = kind, factor = tab[[k]], label = u))
  }
  hits <- list()
  for (kind in names(unit_table)) {
    tab <- unit_table[[kind]]
    at <- which(tolower(names(tab)) == tolower(k))
    if (length(at) == 1) hits[[length(hits) + 1]] <- list(kind = kind, factor = tab[[at]],
                                                          label = u)
  }
  if (length(hits) == 1) hits[[1]] else NULL
}

# A length, area or force given as an argument: a number (in `default`) or
# a string with its unit ("13.08 mm", "343 µm", "0.0924 mm^2"). Returns the
# value in mm, mm² or N, with the text shown in the account.
as_quantity <- function(x, name, kind, default) {
  shown_default <- c(length = "mm", area = "mm\u00b2")[[kind]]
  if (is.numeric(x) && length(x) == 1) {
    v <- check_number(x, name, lower = 0, lower_open = TRUE)
    return(list(value = v, text = paste0(format(v, digits = 6), " ", shown_default)))
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    num <- value_number(trimws(x), ".")
    info <- if (!is.null(num)) unit_info(num$unit)
    if (!is.null(num) && is.na(num$unit)) {
      return(as_quantity(num$value, name, kind, default))
    }
    if (!is.null(info) && info$kind == kind && num$value > 0) {
      return(list(value = num$value * info$factor,
                  text = paste0(format(num$value, digits = 6), " ", num$unit)))
    }
  }
  input_error(name, " must be a positive number (in ", shown_default, ") or a number with ",
              if (kind == "area") "an area" else "a length", " unit, such as \"", if (kind == "length") "13.08 mm" else "0.092 mm^2",
              "\"; not ", show_value(x), ".")
}
