# Reading the files a load frame exports: a metadata block, a header, a
# units row or units inside the header, and the data, in whichever of the
# common text layouts (or a spreadsheet) the machine wrote. Every guess is
# reported and can be overridden.

#' Read the export files of a load frame
#'
#' Reads a tensile test as the testing machine exported it, and returns the
#' numeric columns with their units and the metadata (specimen label, gauge
#' length, cross-section, test rate, and any other key-value pairs), ready
#' for [prepare_tensile()]. Several files, or a folder of them, one file per
#' specimen, give a named list that [prepare_tensile()] and
#' [calibrate_study()] take as a study.
#'
#' @section What is guessed:
#' Each guess is stated in the account and can be set by an argument.
#' \describe{
#'   \item{Text encoding}{UTF-8, or Latin-1 (Windows) when the file is not
#'     valid UTF-8 (`encoding`).}
#'   \item{Delimiter}{Comma, semicolon, tab or white space: the one that
#'     splits the longest run of consecutive lines into the same number of
#'     fields, most of them numbers (`delim`).}
#'   \item{Decimal mark}{A comma when the numbers of the data block have
#'     decimal commas and no decimal points (`decimal`).}
#'   \item{Quotes}{Fields in double quotes, such as `"0.34300"`, are read
#'     without them; the account says when the numbers were quoted
#'     (`quote`).}
#'   \item{Data block}{The longest run of consecutive lines with the same
#'     number of fields, at least half of them numbers. Lines after it are
#'     left out and counted.}
#'   \item{Header and units row}{The line above the data block is the units
#'     row when every field is a unit in parentheses or brackets, such as
#'     `(mm)`, or a known unit (`mm`, `N`, `MPa`, `s`, `%`, ...), or, in a
#'     row of at least half such units, another short symbol (`mV`); the
#'     line above that (or above the data, when there is no units row) is
#'     the header (`header`, `units_row`, `col_names`). Units inside the
#'     header, such as `Force [N]`, `Strain (%)` or `Load (kN)`, are taken
#'     from it and the names are kept without them; words in brackets, as in
#'     `Tensile strain (Extension)`, name a channel and stay in the name. A
#'     units row that contradicts the header is an error. Units can be set
#'     by `units`.}
#'   \item{Metadata block}{The lines above the header, each a key and a
#'     value (and a unit) in fields, such as `Specimen properties :
#'     Diameter,"0.34300",mm`, or `Key: value`. Keys are recognised as the
#'     specimen label (`label`: specimen, sample, name, ID), the gauge
#'     length (`gauge_length`: length, gauge length, L0, grip separation),
#'     the cross-section (`area`, or the `diameter` of a round specimen, or
#'     its `width` and `thickness`) and the test rate (`rate`: rate, speed);
#'     the part of a key after its last colon is used. Other keys are kept
#'     as they are (a number with a unit as a number; a date or a time as
#'     text). A length or an area that is not a number is an error; an
#'     empty one (or `NA`, `-`, `n/a`) is `NA`, and is looked for elsewhere.
#'     `metadata` adds values or replaces those read.}
#'   \item{Columns}{Columns without numbers are left out. Numeric columns
#'     keep their header names; the entries of a numeric column that are not
#'     numbers become NA, and the first is shown in the account.}
#' }
#' A spreadsheet (`.xlsx`, `.xls`) is read through the readxl package, the
#' first sheet unless `sheet` says otherwise, cell by cell, with the same
#' guesses about the header, the units row and the metadata block.
#'
#' @section Several files:
#' A vector of files, or a folder (all its `.csv`, `.txt`, `.tsv`, `.dat`,
#' `.xlsx` and `.xls` files), gives a named list of class
#' `quillmere_tensile_set`, one read per specimen. The specimens are named
#' by their labels when every file has one and they differ, otherwise by
#' their file names without the extension (`specimen`). A file that cannot
#' be read is reported by name, with its message, in a warning, and the
#' others are read; its message is kept in the attribute `"failed"`.
#' `specimen_table` attaches columns such as group or donor: a data frame
#' with a column `specimen` (the specimen names) or `file` (the file names),
#' one row per specimen. Its columns are added to each specimen's metadata
#' (so a column `gauge_length` or `area`, in mm and mm², gives the values a
#' file lacks), and the table of specimens is kept in the attribute
#' `"groups"`, which [calibrate_study()] uses as its `groups`.
#'
#' One file that holds several specimens, one after the other or
#' interleaved, with a column naming the specimen of each row, is split by
#' `specimen_column`: the result is a set as for several files, one read per
#' specimen with its rows in the order of the file, the specimens in the
#' order of their first rows. Every read keeps the file's units and
#' metadata; the specimen column is not among the data. Rows with an empty
#' specimen name are left out and counted in the account. `specimen_table`
#' works as for several files, matched by specimen name.
#'
#' @param file The file to read; or several files, or a folder of them.
#' @param delim The delimiter: `","`, `";"`, `"\t"` or `" "` (white space).
#'   `NULL` guesses it.
#' @param decimal The decimal mark, `"."` or `","`. `NULL` guesses it.
#' @param quote The quoting characters (`""` for none).
#' @param header The line (the row of a spreadsheet) of the header: a line
#'   number, or `0` for none. `NULL` guesses it.
#' @param units_row Whether a units row follows the header: `TRUE`,
#'   `FALSE`, or `NULL` to guess.
#' @param col_names Names for the columns of the data block, replacing the
#'   header's.
#' @param units Units of columns, named by column, such as `c(Load = "kN")`;
#'   they replace the units read.
#' @param metadata A named list of metadata that replace or add to those
#'   read, such as `list(gauge_length = "13.08 mm", area = 0.0924)`
#'   (numbers without a unit are in mm, mm², mm/min).
#' @param sheet The sheet of a spreadsheet, by name or number.
#' @param specimen With several files: `"label"`, `"file"`, or the names of
#'   the specimens, one per file. `NULL` guesses (see Several files).
#' @param specimen_table A data frame of specimen information to attach (see
#'   Several files).
#' @param specimen_column The name of a column of one file that names the
#'   specimen of each row, to split the file into specimens (see Several
#'   files); `NULL` for a file of one specimen.
#' @param encoding The text encoding, such as `"UTF-8"` or `"latin1"`.
#'   `NULL` guesses it.
#' @param quiet `FALSE` (default) to show the account as a message; `TRUE`
#'   to keep it for [print()] only.
#' @return For one file, a list of class `quillmere_tensile`: `data` (a
#'   data frame of the numeric columns), `units` (their units, named by
#'   column, `NA` where none was found), `headers` (the header fields as
#'   read), `metadata` (a named list), `metadata_units` (the units of the
#'   numeric metadata), `other_columns` (the names of the columns left out
#'   for holding no numbers, such as a column of specimen names),
#'   `specimen`, `file`, `reading` (what was found where:
#'   `delim`, `decimal`, `quoted`, `encoding`, `header`, `units_row`,
#'   `data_lines`, `metadata_lines`) and `account`. For several files, a
#'   named list of those, of class `quillmere_tensile_set`.
#' @seealso [prepare_tensile()], which turns a read into calibration-ready
#'   data; [calibrate_study()].
#' @examples
#' # An export with a metadata block, a header and a units row
#' x <- tendon_example$stretch
#' path <- tempfile(fileext = ".csv")
#' writeLines(c('Specimen properties : Label,"T01",',
#'              'Specimen properties : Diameter,"0.34300",mm',
#'              'Specimen properties : Length,"13.08000",mm',
#'              'Test : Rate 1,"5.00000",mm/min',
#'              '',
#'              'Extension,Load,Time',
#'              '(mm),(N),(s)',
#'              sprintf('"%.5f","%.5f","%.2f"', 13.08 * (x - 1),
#'                      tendon_example$stress * pi * 0.343^2 / 4, seq_along(x))),
#'            path)
#' raw <- read_tensile(path)
#' raw$metadata$gauge_length
#' d <- prepare_tensile(raw)
#' @export
read_tensile <- function(file, delim = NULL, decimal = NULL, quote = "\"", header = NULL,
                         units_row = NULL, col_names = NULL, units = NULL, metadata = NULL,
                         sheet = NULL, specimen = NULL, specimen_table = NULL,
                         specimen_column = NULL, encoding = NULL, quiet = FALSE) {
  opts <- check_read_options(delim, decimal, quote, header, units_row, col_names, units,
                             metadata, sheet, encoding, specimen_column)
  quiet <- check_flag(quiet, "quiet")
  files <- tensile_files(file)
  if (!is.null(specimen_column)) {
    if (length(files$paths) != 1 || files$folder) {
      input_error("specimen_column splits one file into specimens; with several files or a ",
                  "folder each file is one specimen: leave specimen_column out, or read one ",
                  "file.")
    }
    refuse_unused(list(specimen = specimen), "with specimen_column",
                  "the specimens are named by the column")
    out <- split_tensile(read_one_tensile(files$paths, opts), specimen_column, specimen_table)
    if (!quiet) message(paste(format_set(out), collapse = "\n"))
    return(out)
  }
  if (length(files$paths) == 1 && !files$folder) {
    if (!is.null(specimen) || !is.null(specimen_table)) {
      refuse_unused(list(specimen = specimen, specimen_table = specimen_table),
                    "with a single file", "give them with several files or a folder")
    }
    out <- read_one_tensile(files$paths, opts)
    if (!quiet) message(paste(format_reading(out), collapse = "\n"))
    return(out)
  }
  read_tensile_set(files$paths, opts, specimen, specimen_table, quiet)
}

# The extensions of the files taken from a folder.
tensile_extensions <- c("csv", "txt", "tsv", "dat", "xlsx", "xls")

tensile_files <- function(file) {
  if (!is.character(file) || !length(file) || anyNA(file) || any(!nzchar(file))) {
    input_error("file must be the path of an export file, several paths, or a folder; not ",
                show_value(file), ".")
  }
  folder <- dir.exists(file)
  paths <- unlist(lapply(seq_along(file), function(i) {
    if (!folder[i]) return(file[i])
    found <- list.files(file[i], full.names = TRUE,
                        pattern = paste0("\\.(", paste(tensile_extensions, collapse = "|"),
                                         ")$"), ignore.case = TRUE)
    found <- found[!dir.exists(found)]
    if (!length(found)) {
      input_error("file: the folder ", file[i], " holds no export files (",
                  paste0(".", tensile_extensions, collapse = ", "), ").")
    }
    sort(found)
  }))
  list(paths = paths, folder = any(folder))
}

check_read_options <- function(delim, decimal, quote, header, units_row, col_names, units,
                               metadata, sheet, encoding, specimen_column = NULL) {
  if (!is.null(delim)) {
    if (!is.character(delim) || length(delim) != 1 || is.na(delim) || nchar(delim) != 1) {
      input_error("delim must be a single character such as \",\", \";\", \"\\t\" or \" \" ",
                  "(white space), or NULL to guess; not ", show_value(delim), ".")
    }
  }
  if (!is.null(decimal)) decimal <- check_choice(decimal, "decimal", c(".", ","))
  if (!is.character(quote) || length(quote) != 1 || is.na(quote)) {
    input_error("quote must be a string of quoting characters (\"\" for none), not ",
                show_value(quote), ".")
  }
  if (!is.null(header)) header <- check_count(header, "header", lower = 0)
  if (!is.null(units_row)) units_row <- check_flag(units_row, "units_row")
  if (!is.null(col_names) && (!is.character(col_names) || anyNA(col_names) ||
                              any(!nzchar(col_names)) || anyDuplicated(col_names))) {
    input_error("col_names must be distinct, non-empty column names, not ",
                show_value(col_names), ".")
  }
  if (!is.null(units) && (!is.character(units) || is.null(names(units)) ||
                          any(!nzchar(names(units))) || anyNA(units))) {
    input_error("units must be a character vector of units named by column, such as ",
                "c(Load = \"kN\"); not ", show_value(units), ".")
  }
  if (!is.null(metadata) && (!is.list(metadata) || is.null(names(metadata)) ||
                             any(!nzchar(names(metadata))))) {
    input_error("metadata must be a named list, such as list(gauge_length = \"13.08 mm\"), ",
                "not ", show_value(metadata), ".")
  }
  if (!is.null(sheet) && !((is.character(sheet) || is.numeric(sheet)) && length(sheet) == 1 &&
                           !is.na(sheet))) {
    input_error("sheet must be the name or the number of a sheet, not ", show_value(sheet), ".")
  }
  if (!is.null(encoding) && (!is.character(encoding) || length(encoding) != 1 ||
                             is.na(encoding))) {
    input_error("encoding must be the name of a text encoding such as \"latin1\", not ",
                show_value(encoding), ".")
  }
  if (!is.null(specimen_column) && (!is.character(specimen_column) ||
                                     length(specimen_column) != 1 || is.na(specimen_column) ||
                                     !nzchar(specimen_column))) {
    input_error("specimen_column must be the name of one column, such as \"Specimen\", or ",
                "NULL; not ", show_value(specimen_column), ".")
  }
  list(delim = delim, decimal = decimal, quote = quote, header = header,
       units_row = units_row, col_names = col_names, units = units, metadata = metadata,
       sheet = sheet, encoding = encoding, specimen_column = specimen_column)
}

# An error about a file, with the line when one is to blame.
file_error <- function(path, line, ...) {
  sheet <- tolower(tools::file_ext(path)) %in% c("xlsx", "xls")
  input_error(basename(path), if (!is.null(line)) paste0(if (sheet) ", row " else ", line ",
                                                         line), ": ", ...)
}

read_one_tensile <- function(path, opts) {
  if (!file.exists(path)) input_error("file: ", path, " does not exist.")
  ext <- tolower(tools::file_ext(path))
  src <- if (ext %in% c("xlsx", "xls")) sheet_cells(path, opts) else text_cells(path, opts)
  if (!any(lengths(src$splits[[1]]) > 0)) file_error(path, NULL, "the file is empty.")
  tab <- find_table(src, opts, path)
  meta <- read_metadata(src, tab, opts, path)
  cols <- table_data(src, tab, opts, path)
  out <- list(data = cols$data, units = cols$units, headers = cols$headers,
              other_columns = cols$other_columns,
              metadata = meta$values, metadata_units = meta$units,
              specimen = if (is.character(meta$values$label) && nzchar(meta$values$label))
                meta$values$label else
                tools::file_path_sans_ext(basename(path)),
              file = path,
              reading = list(delim = tab$delim, decimal = tab$decimal, quoted = tab$quoted,
                             encoding = src$encoding, header = tab$header_line,
                             units_row = tab$units_line, data_lines = tab$data_lines,
                             metadata_lines = meta$lines, sheet = src$sheet))
  out$account <- c(reading_account(path, src, tab, cols), meta$account, cols$account)
  if (!is.null(opts$specimen_column)) out$specimen_key <- cols$key
  structure(out, class = "quillmere_tensile")
}

# ---- Sources: the cells of each line -------------------------------------

# The lines of a text file split into fields, with the delimiter guessed or
# given: list(rows (a list of character vectors, one per line), delim,
# delim_guessed, encoding, quoted, sheet).
text_cells <- function(path, opts) {
  bytes <- readBin(path, "raw", file.info(path)$size)
  enc <- opts$encoding
  # Windows programs may write UTF-16, which starts with its byte-order mark.
  bom16 <- length(bytes) >= 2 && (identical(bytes[1:2], as.raw(c(0xff, 0xfe))) ||
                                    identical(bytes[1:2], as.raw(c(0xfe, 0xff))))
  if (is.null(enc) && bom16) enc <- "UTF-16"
  if (identical(enc, "UTF-16")) {
    text <- iconv(list(bytes), from = "UTF-16", to = "UTF-8", sub = "?")
  } else {
    if (any(bytes == as.raw(0))) {
      file_error(path, NULL, "not a table: the file holds binary data (NUL bytes); a ",
                 "spreadsheet must end in .xlsx or .xls.")
    }
    text <- rawToChar(bytes)
    if (is.null(enc)) enc <- if (validUTF8(text)) "UTF-8" else "latin1"
    text <- iconv(text, from = enc, to = "UTF-8", sub = "?")
  }
  if (is.na(text)) file_error(path, NULL, "the text cannot be read as ", enc, ".")
  text <- sub("^\ufeff", "", text)
  lines <- strsplit(text, "\r\n|\r|\n")[[1]]
  # White space is tried later, only when these do not split the data well.
  delims <- if (is.null(opts$delim)) c("\t", ";", ",") else opts$delim
  splits <- lapply(delims, function(d) split_lines(lines, d, opts$quote))
  list(lines = lines, splits = splits, delims = delims,
       delim_guessed = is.null(opts$delim), encoding = enc, sheet = NULL)
}

# Every line split at `delim` (white space for " "), quotes respected, fields
# trimmed; a blank line gives no fields.
split_lines <- function(lines, delim, quote) {
  blank <- !nzchar(trimws(lines))
  out <- vector("list", length(lines))
  out[blank] <- list(character(0))
  if (!any(!blank)) return(out)
  sep <- if (delim == " ") "" else delim
  live <- lines[!blank]
  # A delimiter that is nowhere leaves each line one field.
  if (sep != "" && !any(grepl(sep, live, fixed = TRUE))) {
    out[!blank] <- as.list(trimws(live))
    return(out)
  }
  fields <- tryCatch({
    counts <- utils::count.fields(textConnection(live), sep = sep, quote = quote,
                                  blank.lines.skip = FALSE, comment.char = "")
    s <- scan(text = live, what = "", sep = sep, quote = quote, quiet = TRUE,
              blank.lines.skip = FALSE, comment.char = "", na.strings = character(),
              strip.white = TRUE, allowEscapes = FALSE, skipNul = TRUE)
    if (anyNA(counts) || sum(counts) != length(s)) stop("uneven")
    # Quoted fields keep their spaces through scan().
    split(trimws(s), rep.int(seq_along(live), counts))
  }, error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fields)) {
    # Unbalanced quotes: each line on its own.
    fields <- lapply(live, function(l) {
      tryCatch(scan(text = l, what = "", sep = sep, quote = quote, quiet = TRUE,
                    comment.char = "", na.strings = character(), strip.white = TRUE),
               error = function(e) trimws(strsplit(l, if (sep == "") "[[:space:]]+" else sep,
                                                    fixed = sep != "")[[1]]),
               warning = function(w) trimws(strsplit(l, if (sep == "") "[[:space:]]+" else
                 sep, fixed = sep != "")[[1]]))
    })
    fields <- lapply(fields, trimws)
  }
  out[!blank] <- unname(fields)
  out
}

# The cells of a spreadsheet, as text, one row a line.
sheet_cells <- function(path, opts) {
  if (!requireNamespace("readxl", quietly = TRUE)) {
    input_error("reading ", basename(path), " needs the readxl package: install it (for ",
                "example install.packages(\"readxl\")), or export the sheet as CSV.")
  }
  sheet <- if (is.null(opts$sheet)) 1 else opts$sheet
  cells <- tryCatch(
    # From cell A1 on, so that rows keep their numbers in the sheet.
    suppressMessages(readxl::read_excel(path, sheet = sheet, col_names = FALSE,
                                        range = readxl::cell_limits(c(1, 1), c(NA, NA)),
                                        col_types = "text", .name_repair = "minimal")),
    error = function(e) file_error(path, NULL, "readxl cannot read it (",
                                   conditionMessage(e), ")."))
  m <- as.matrix(as.data.frame(cells, stringsAsFactors = FALSE))
  rows <- lapply(seq_len(nrow(m)), function(i) {
    r <- m[i, ]
    r[is.na(r)] <- ""
    r <- trimws(unname(r))
    keep <- which(nzchar(r))
    if (length(keep)) r[seq_len(max(keep))] else character(0)
  })
  list(lines = NULL, splits = list(rows), delims = "cell", delim_guessed = FALSE,
       encoding = NULL, sheet = sheet)
}

# ---- Finding the table ----------------------------------------------------

# Number-like fields: a number, after the decimal mark is made a point.
number_pattern <- "^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?$"
missing_tokens <- c("", "NA", "NaN", "nan", "-", "--", "n/a", "N/A", "#N/A", "NULL", "null")

as_number <- function(x, decimal) {
  y <- if (decimal == ",") gsub(",", ".", x, fixed = TRUE) else x
  ok <- grepl(number_pattern, y)
  out <- rep(NA_real_, length(x))
  out[ok] <- as.numeric(y[ok])
  out
}

# The decimal mark of a set of fields: a comma when some fields have one
# between digits and none has a point.
guess_decimal <- function(fields) {
  comma <- sum(grepl("^[-+]?[0-9]*,[0-9]+([eE][-+]?[0-9]+)?$", fields))
  point <- sum(grepl("^[-+]?[0-9]*\\.[0-9]+([eE][-+]?[0-9]+)?$", fields))
  if (comma > 0 && point == 0) "," else "."
}

# The data block of one split of the lines: the longest run of consecutive
# lines with the same number of fields (at least 2), at least half of the
# filled fields numbers; runs are scored by their share of numbers, so a
# delimiter that also splits numbers loses.
data_run <- function(rows, decimal) {
  k <- lengths(rows)
  flat <- unlist(rows, use.names = FALSE)
  filled <- flat[nzchar(flat)]
  dec <- if (is.null(decimal)) guess_decimal(filled[seq_len(min(5000, length(filled)))]) else
    decimal
  is_num <- !is.na(as_number(flat, dec))
  line_of <- rep.int(seq_along(rows), k)
  n_num <- tabulate(line_of[is_num], length(rows))
  n_filled <- tabulate(line_of[!(flat %in% missing_tokens)], length(rows))
  data_line <- k >= 2 & n_num >= 1 & n_num >= n_filled / 2
  share <- ifelse(k > 0, n_num / pmax(k, 1), 0)
  best <- list(start = NA, end = NA, score = 0, k = 0)
  i <- 1
  n <- length(rows)
  while (i <= n) {
    if (!data_line[i]) {
      i <- i + 1
      next
    }
    j <- i
    while (j < n && data_line[j + 1] && k[j + 1] == k[i]) j <- j + 1
    score <- sum(share[i:j])
    if (score > best$score) best <- list(start = i, end = j, score = score, k = k[i])
    i <- j + 1
  }
  # A guessed decimal comma must come from the data block itself.
  if (is.null(decimal) && !is.na(best$start)) {
    block <- unlist(rows[best$start:best$end], use.names = FALSE)
    dec2 <- guess_decimal(block)
    if (dec2 != dec) return(data_run(rows, dec2))
  }
  c(best, list(decimal = dec, data_line = list(data_line)))
}

# What a position in the source is called in the accounts: a row of a
# spreadsheet, a line of a text file.
line_word <- function(tab) if (tab$delim == "cell") "row" else "line"

# Fields that look like units: in parentheses or brackets, or a unit known
# by itself.
known_unit_pattern <- paste0("^(m|cm|mm|\u00b5m|\u03bcm|um|nm|in|N|kN|mN|lbf|kgf|gf|Pa|kPa|MPa|",
                             "GPa|psi|N/mm2|N/mm\u00b2|N/mm\\^2|mm2|mm\u00b2|mm\\^2|s|sec|ms|min|",
                             "h|%|-|mm/mm|1|mm/min|mm/s|Hz|\u00b0C|degC)$")

looks_like_units <- function(fields) {
  f <- fields[nzchar(fields)]
  known <- grepl("^[\\[(].*[\\])]$", f, perl = TRUE) | grepl(known_unit_pattern, f)
  # A row of mostly known units may hold a few others ("sec,mm,kgf,mV"):
  # short symbols, not words such as Time or Load.
  symbol <- grepl("^[^[:space:]]{1,6}$", f) & !grepl("^[A-Z][a-z]{3,}$", f)
  length(f) > 0 && all(known | symbol) && sum(known) >= length(f) / 2 &&
    all(is.na(as_number(f, ".")))
}

# Whether the text in brackets after a column name is its unit: not when it
# reads as words naming a channel, as in "Tensile strain (Extension)" or
# "Strain (Strain 1)".
is_bracket_unit <- function(u) {
  !is.null(unit_info(u)) || grepl(known_unit_pattern, u) ||
    !(grepl("[[:space:]]", u) || grepl("^[A-Z][a-z]{3,}$", u))
}

# The layout of the file: delimiter, data lines, header and units row.
find_table <- function(src, opts, path) {
  runs <- lapply(src$splits, data_run, decimal = opts$decimal)
  scores <- vapply(runs, function(r) r$score, numeric(1))
  pick <- which.max(scores)
  if (src$delim_guessed && !is.null(src$lines) &&
      (scores[pick] == 0 || scores[pick] < runs[[pick]]$end - runs[[pick]]$start + 1)) {
    src$splits <- c(src$splits, list(split_lines(src$lines, " ", opts$quote)))
    src$delims <- c(src$delims, " ")
    runs <- c(runs, list(data_run(src$splits[[length(src$splits)]], opts$decimal)))
    scores <- vapply(runs, function(r) r$score, numeric(1))
    pick <- which.max(scores)
  }
  run <- runs[[pick]]
  rows <- src$splits[[pick]]
  src_delim <- src$delims[pick]
  if (is.na(run$start) && (is.null(opts$header) || opts$header == 0)) {
    # Without numbers, words split at spaces are no table.
    wide <- vapply(src$splits, function(r) sum(lengths(r) >= 2), numeric(1))
    wide[src$delims == " "] <- 0
    no_table(if (any(wide > 0)) src$splits[[which.max(wide)]] else list(), path)
  }
  data_line <- run$data_line[[1]]
  nonblank <- function(i) {
    while (i >= 1 && !length(rows[[i]])) i <- i - 1
    if (i >= 1) i else NA
  }
  if (!is.null(opts$header) && opts$header > 0) {
    h <- opts$header
    if (h > length(rows)) file_error(path, NULL, "header = ", h, ", but the file has ",
                                     length(rows), " lines.")
    u <- if (isTRUE(opts$units_row)) h + 1 else if (identical(opts$units_row, FALSE)) NA else {
      if (h < length(rows) && looks_like_units(rows[[h + 1]])) h + 1 else NA
    }
    start <- (if (is.na(u)) h else u) + 1
    while (start <= length(rows) && !length(rows[[start]])) start <- start + 1
    if (start > length(rows) || !data_line[start]) {
      file_error(path, h, "empty data block: the header (", header_text(rows[[h]]),
                 ") has no data rows below it.")
    }
    end <- start
    while (end < length(rows) && data_line[end + 1] && length(rows[[end + 1]]) ==
           length(rows[[start]])) end <- end + 1
    run$start <- start
    run$end <- end
    run$k <- length(rows[[start]])
  } else {
    h <- NA
    u <- NA
    above <- nonblank(run$start - 1)
    if (identical(opts$header, 0)) {
      above <- NA
    }
    if (!is.na(above) && !data_line[above]) {
      if (isTRUE(opts$units_row) ||
          (is.null(opts$units_row) && looks_like_units(rows[[above]]))) {
        u <- above
        h <- nonblank(above - 1)
        if (!is.na(h) && data_line[h]) h <- NA
      } else {
        h <- above
      }
    }
    if (isTRUE(opts$units_row) && is.na(u)) {
      file_error(path, run$start, "units_row = TRUE, but there is no line above the data ",
                 "block to read the units from.")
    }
    # A header must have (about) the width of the data.
    if (!is.na(h) && length(rows[[h]]) < 2) h <- NA
  }
  flat <- if (src_delim == "cell") character(0) else
    src$lines[run$start:min(run$end, run$start + 50)]
  quoted <- length(flat) > 0 && any(grepl(paste0("[", opts$quote, "][-+0-9.,]"), flat)) &&
    nzchar(opts$quote)
  list(rows = rows, delim = src_delim, start = run$start, end = run$end, k = run$k,
       decimal = if (is.null(opts$decimal)) run$decimal else opts$decimal,
       decimal_guessed = is.null(opts$decimal), header_line = h, units_line = u,
       data_lines = c(run$start, run$end), quoted = quoted,
       header_given = !is.null(opts$header), units_given = !is.null(opts$units_row),
       n_after = sum(lengths(rows[seq_len(length(rows) - run$end) + run$end]) > 0))
}

header_text <- function(fields) {
  f <- fields[nzchar(fields)]
  paste0(paste(utils::head(f, 4), collapse = ", "), if (length(f) > 4) ", ...")
}

# Why a file without a data block is not read: it has no table, a table
# without numbers, or a header and no rows.
no_table <- function(rows, path) {
  k <- lengths(rows)
  wide <- which(k >= 2)
  if (!length(wide)) {
    file_error(path, NULL, "not a table: no line splits into two or more fields at commas, ",
               "semicolons, tabs or spaces.")
  }
  # The lines at the end of the file as wide as its last line: a header (and
  # a units row) with nothing below them.
  last <- max(which(k > 0))
  first <- last
  while (first > 1 && k[first - 1] == k[last]) first <- first - 1
  if (k[last] >= 2 && last - first < 2) {
    file_error(path, first, "empty data block: the header (", header_text(rows[[first]]),
               ") has no data rows below it.")
  }
  runs <- rle(k)
  ends <- cumsum(runs$lengths)
  best <- which.max(ifelse(runs$values >= 2, runs$lengths, 0))
  from <- ends[best] - runs$lengths[best] + 1
  file_error(path, from, "no numeric columns: the table from line ", from, " to ", ends[best],
             " holds no numbers.")
}

# ---- The data and their units --------------------------------------------

# A unit inside a column name, such as "Force [N]", "Strain (%)" or
# "Stress..MPa." (a name made syntactic by R): list(name, unit).
split_header_unit <- function(x) {
  m <- regmatches(x, regexec("^(.*?)\\s*[\\[(]\\s*([^\\])]*?)\\s*[\\])]\\s*$", x, perl = TRUE))
  name <- x
  unit <- rep(NA_character_, length(x))
  for (i in seq_along(x)) {
    if (length(m[[i]]) == 3 && nzchar(m[[i]][2])) {
      if (!is_bracket_unit(m[[i]][3])) next
      name[i] <- m[[i]][2]
      unit[i] <- m[[i]][3]
    } else {
      r <- regmatches(x[i], regexec("^([A-Za-z][A-Za-z0-9_ ]*?)\\.\\.([A-Za-z]+)\\.$", x[i]))[[1]]
      if (length(r) == 3 && is_bracket_unit(r[3])) {
        name[i] <- r[2]
        unit[i] <- r[3]
      }
    }
  }
  unit[!is.na(unit) & !nzchar(unit)] <- NA
  list(name = name, unit = unit)
}

strip_brackets <- function(u) {
  u <- trimws(sub("^[\\[(]\\s*(.*?)\\s*[\\])]$", "\\1", u, perl = TRUE))
  u[!nzchar(u)] <- NA
  u
}

table_data <- function(src, tab, opts, path) {
  rows <- tab$rows[tab$start:tab$end]
  k <- tab$k
  cells <- matrix(unlist(rows, use.names = FALSE), ncol = k, byrow = TRUE)
  line_no <- tab$start:tab$end
  headers <- if (!is.na(tab$header_line)) tab$rows[[tab$header_line]] else character(0)
  headers <- c(headers, rep("", max(0, k - length(headers))))[seq_len(k)]
  parsed <- split_header_unit(headers)
  nm <- parsed$name
  nm[!nzchar(nm)] <- paste0("V", seq_len(k))[!nzchar(nm)]
  head_units <- parsed$unit
  row_units <- rep(NA_character_, k)
  if (!is.na(tab$units_line)) {
    ur <- tab$rows[[tab$units_line]]
    row_units <- strip_brackets(c(ur, rep("", max(0, k - length(ur))))[seq_len(k)])
    clash <- which(!is.na(head_units) & !is.na(row_units) &
                     unit_key(head_units) != unit_key(row_units))
    if (length(clash)) {
      j <- clash[1]
      file_error(path, tab$units_line, "the units row gives ", row_units[j], " for column ",
                 headers[j], ", whose header says ", head_units[j], ".")
    }
  }
  units <- ifelse(is.na(row_units), head_units, row_units)
  if (!is.null(opts$col_names)) {
    if (length(opts$col_names) != k) {
      input_error("col_names has ", length(opts$col_names), " names, but the data block of ",
                  basename(path), " has ", k, " columns.")
    }
    nm <- opts$col_names
  }
  nm <- make.unique(nm, sep = "_")
  values <- lapply(seq_len(k), function(j) as_number(cells[, j], tab$decimal))
  filled <- lapply(seq_len(k), function(j) !(cells[, j] %in% missing_tokens))
  has_num <- vapply(values, function(v) any(!is.na(v)), logical(1))
  key <- NULL
  key_col <- integer(0)
  if (!is.null(opts$specimen_column)) {
    # By its name as read, or by the whole header field (with its unit).
    key_col <- match(opts$specimen_column, nm)
    if (is.na(key_col)) key_col <- match(opts$specimen_column, headers)
    if (is.na(key_col)) {
      input_error("specimen_column: ", basename(path), " has no column ", opts$specimen_column,
                  "; its columns are ", paste(nm, collapse = ", "), ".")
    }
    key <- cells[, key_col]
    key[key %in% missing_tokens] <- NA
    has_num[key_col] <- FALSE
  }
  other <- setdiff(which(!has_num), key_col)
  account <- character(0)
  bad_notes <- character(0)
  for (j in which(has_num)) {
    bad <- which(filled[[j]] & is.na(values[[j]]))
    if (length(bad)) {
      bad_notes <- c(bad_notes, paste0(nm[j], ": ", length(bad), " entr", if (length(bad) > 1)
        "ies" else "y", " not a number, read as NA (first at line ", line_no[bad[1]], ": \"",
        cells[bad[1], j], "\")"))
    }
  }
  data <- as.data.frame(stats::setNames(values[has_num], nm[has_num]), check.names = FALSE)
  units <- stats::setNames(units[has_num], nm[has_num])
  if (!is.null(opts$units)) {
    miss <- setdiff(names(opts$units), names(units))
    if (length(miss)) {
      input_error("units names column", if (length(miss) > 1) "s", " ",
                  paste(miss, collapse = ", "), ", which ", basename(path), " does not have (",
                  "its columns: ", paste(names(units), collapse = ", "), ").")
    }
    units[names(opts$units)] <- opts$units
  }
  unit_src <- if (!is.na(tab$units_line)) {
    paste0("the units row (", line_word(tab), " ", tab$units_line, ")")
  } else if (any(!is.na(head_units))) "the header"
  shown <- paste0(names(units), ifelse(is.na(units), "", paste0(" (", units, ")")))
  account <- c(paste0("Columns: ", paste(shown, collapse = ", "),
                      if (!is.null(unit_src) || !is.null(opts$units)) {
                        paste0("; units from ", paste(c(unit_src, if (!is.null(opts$units))
                          "units ="), collapse = " and "))
                      } else "; no units found",
                      if (length(other)) {
                        paste0("; left out (no numbers): ",
                               paste(ifelse(nzchar(headers[other]), headers[other],
                                            nm[other]), collapse = ", "))
                      },
                      if (length(key_col)) paste0("; specimens named by ", nm[key_col]), "."),
               if (length(bad_notes)) paste0("Entries: ", paste(bad_notes, collapse = "; "), "."))
  list(data = data, units = units, headers = stats::setNames(headers[has_num], nm[has_num]),
       other_columns = nm[other], key = key, account = account)
}

reading_account <- function(path, src, tab, cols) {
  delim_name <- c("\t" = "tab", ";" = "semicolon", "," = "comma", " " = "white space",
                  cell = "cells")
  what <- if (tab$delim == "cell") {
    paste0("spreadsheet, sheet ", src$sheet)
  } else {
    paste0(if (tab$delim %in% names(delim_name)) delim_name[[tab$delim]] else
      paste0("\"", tab$delim, "\""), "-delimited",
      if (src$delim_guessed) " (guessed)", ", decimal ", if (tab$decimal == ",") "comma" else
        "point", if (tab$decimal_guessed) " (guessed)",
      if (tab$quoted) ", quoted numbers", ", ", src$encoding)
  }
  at <- paste0(" at ", line_word(tab), " ")
  unit_line <- if (!is.na(tab$units_line)) {
    paste0(", units row", at, tab$units_line, if (tab$units_given) " (given)")
  }
  c(paste0("Read ", basename(path), " (", what, "): ", nrow(cols$data), " data rows (",
           line_word(tab), "s ",
           tab$start, "-", tab$end, "), ", ncol(cols$data), " numeric columns."),
    paste0("Layout: ", if (is.na(tab$header_line)) "no header row" else
      paste0("header", at, tab$header_line, if (tab$header_given) " (given)"),
      unit_line %||% "",
      if (tab$n_after) paste0("; ", tab$n_after, " line", if (tab$n_after > 1) "s",
                              " after the data block left out"), "."))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- Metadata -------------------------------------------------------------

# Recognised metadata keys (matched, lower case, against the part of a key
# after its last colon) and whether they must be numbers.
metadata_roles <- list(
  label = paste0("^((specimen|sample|test)[ _]*)?(label|name|id|identifier|no\\.?|number)$|",
                 "^(specimen|sample|probe|probenname)$"),
  gauge_length = paste0("gauge.?length|gage.?length|^length$|initial.?length|original.?length|",
                        "^l_?0$|grip.?(separation|distance)|clamp.?(distance|length)|",
                        "specimen.?length|l\u00e4nge|laenge"),
  area = "area|cross.?section|querschnitt|fl\u00e4che",
  diameter = "diameter|durchmesser",
  width = "width|breite",
  thickness = "thickness|dicke",
  rate = "rate|speed|velocity|geschwindigkeit"
)
numeric_roles <- c("gauge_length", "area", "diameter", "width", "thickness")
role_labels <- c(label = "label", gauge_length = "gauge length", area = "area",
                 diameter = "diameter", width = "width", thickness = "thickness",
                 rate = "rate")

metadata_role <- function(key) {
  k <- tolower(trimws(sub("^.*:", "", key)))
  k <- trimws(sub("\\s*[\\[(][^\\])]*[\\])]\\s*$", "", k, perl = TRUE))
  # A channel number is dropped ("Rate 1"), unless the key is one with it ("L0").
  bare <- sub("\\s*[0-9]+$", "", k)
  for (r in names(metadata_roles)) {
    if (grepl(metadata_roles[[r]], k) || grepl(metadata_roles[[r]], bare)) return(r)
  }
  NA_character_
}

# A metadata value as a number and a unit, when it is one: "13.08", "13.08
# mm", "0,343"; not a date or a time ("2024-01-05", "10:32:00").
value_number <- function(v, decimal) {
  m <- regmatches(v, regexec("^([-+]?[0-9]*[.,]?[0-9]+([eE][-+]?[0-9]+)?)\\s*(.*)$", v))[[1]]
  if (!length(m)) return(NULL)
  if (nzchar(m[4]) && !grepl("^[[:alpha:]\u00b5\u03bc%\u00b0\\[(]", m[4])) return(NULL)
  num <- as_number(m[2], if (grepl(",", m[2])) "," else decimal)
  if (is.na(num)) return(NULL)
  list(value = num, unit = if (nzchar(m[4])) strip_brackets(m[4]) else NA_character_)
}

read_metadata <- function(src, tab, opts, path) {
  rows <- tab$rows
  top <- (if (!is.na(tab$header_line)) tab$header_line else
    if (!is.na(tab$units_line)) tab$units_line else tab$start) - 1
  values <- list()
  units <- character(0)
  lines_used <- integer(0)
  for (i in seq_len(max(0, top))) {
    f <- rows[[i]]
    if (!length(f) || all(!nzchar(f))) next
    # Empty fields at the end are dropped, but not an empty value after a key.
    f <- f[seq_len(max(which(nzchar(f)), min(length(f), 2)))]
    # Split at spaces, or not split at all, a line is read as "key: value".
    if (tab$delim == " " && !is.null(src$lines)) f <- trimws(src$lines[i])
    if (length(f) == 1) {
      kv <- regmatches(f, regexec("^([^:=]+?)\\s*[:=]\\s*(.+)$", f))[[1]]
      if (length(kv) != 3) next
      f <- kv[2:3]
    }
    key <- trimws(f[1])
    val <- trimws(f[2])
    unit <- if (length(f) >= 3 && nzchar(f[3])) strip_brackets(f[3]) else NA_character_
    ku <- split_header_unit(key)
    if (!is.na(ku$unit) && is.na(unit)) unit <- ku$unit
    key <- ku$name
    role <- metadata_role(key)
    # A label stays text, even when it is a number.
    num <- if (identical(role, "label")) NULL else value_number(val, tab$decimal)
    if (!is.null(num) && is.na(unit)) unit <- num$unit
    # An empty field is no value: NA, and the area or length is looked for elsewhere.
    empty <- val %in% missing_tokens
    if (empty && !is.na(role) && role %in% numeric_roles) num <- list(value = NA_real_)
    if (!is.na(role) && role %in% numeric_roles && is.null(num)) {
      file_error(path, i, "the ", role_labels[[role]], " (", key, ") is not a number: \"",
                 val, "\".")
    }
    name <- if (!is.na(role) && !role %in% names(values)) role else
      trimws(sub("^.*:", "", key))
    if (!nzchar(name) || name %in% names(values)) name <- key
    values[[name]] <- if (is.null(num)) val else num$value
    if (!is.null(num) && !is.na(unit)) units[[name]] <- unit
    lines_used <- c(lines_used, i)
  }
  given <- character(0)
  for (nm in names(opts$metadata)) {
    v <- opts$metadata[[nm]]
    parsed <- if (is.character(v) && length(v) == 1) value_number(v, ".") else NULL
    if (nm %in% numeric_roles) {
      if (is.null(parsed) && !(is.numeric(v) && length(v) == 1 && is.finite(v))) {
        input_error("metadata: ", nm, " must be a number or a number with its unit, such as ",
                    "\"13.08 mm\"; not ", show_value(v), ".")
      }
    }
    if (!is.null(parsed)) {
      values[[nm]] <- parsed$value
      if (!is.na(parsed$unit)) units[[nm]] <- parsed$unit else units <- units[names(units) != nm]
    } else {
      values[[nm]] <- v
      units <- units[names(units) != nm]
    }
    given <- c(given, nm)
  }
  account <- if (length(values)) {
    shown <- vapply(names(values), function(nm) {
      v <- values[[nm]]
      txt <- if (is.numeric(v)) format(v, digits = 6) else paste0("\"", v, "\"")
      paste0(gsub("_", " ", nm), " ", txt, if (!is.na(units[nm])) paste0(" ", units[nm]) else "",
             if (nm %in% given) " (given)")
    }, character(1))
    line <- line_word(tab)
    lines <- if (length(lines_used) == 1) paste(line, lines_used) else
      paste0(line, "s ", min(lines_used), "-", max(lines_used))
    paste0("Metadata: ", if (length(lines_used)) paste0(length(lines_used), " key-value ", line,
                                                        if (length(lines_used) > 1) "s",
                                                        " (", lines, ")") else "none read",
           ": ", paste(shown, collapse = ", "), ".")
  } else {
    "Metadata: none."
  }
  list(values = values, units = units, lines = lines_used, account = account)
}

# ---- Several files --------------------------------------------------------

read_tensile_set <- function(paths, opts, specimen, specimen_table, quiet) {
  if (!is.null(specimen) && !(is.character(specimen) && !anyNA(specimen) &&
                              (length(specimen) == length(paths) ||
                               (length(specimen) == 1 && specimen %in% c("label", "file"))))) {
    input_error("specimen must be \"label\", \"file\", or ", length(paths), " specimen names ",
                "(one per file); not ", show_value(specimen), ".")
  }
  reads <- vector("list", length(paths))
  failed <- character(0)
  for (i in seq_along(paths)) {
    reads[[i]] <- tryCatch(read_one_tensile(paths[i], opts), error = function(e) {
      msg <- conditionMessage(e)
      if (!inherits(e, "quillmere_input_error")) msg <- paste0(basename(paths[i]), ": ", msg)
      failed[[basename(paths[i])]] <<- msg
      NULL
    })
  }
  ok <- !vapply(reads, is.null, logical(1))
  report_left_out(failed, length(paths), "files", "read", none = !any(ok))
  reads <- reads[ok]
  files <- basename(paths[ok])
  by_file <- tools::file_path_sans_ext(files)
  labels <- vapply(reads, function(r) {
    l <- r$metadata$label
    if (is.character(l) && length(l) == 1 && nzchar(l)) l else NA_character_
  }, character(1))
  how <- if (is.null(specimen)) {
    if (!anyNA(labels) && !anyDuplicated(labels)) "label" else "file"
  } else if (length(specimen) == 1 && specimen %in% c("label", "file") && length(paths) != 1) {
    specimen
  } else "given"
  ids <- switch(how, label = labels, file = by_file, given = specimen[ok])
  if (how == "label" && (anyNA(ids) || anyDuplicated(ids))) {
    input_error("specimen = \"label\", but ", if (anyNA(ids)) {
      paste0(files[is.na(ids)][1], " has no label")
    } else paste0("the label ", ids[anyDuplicated(ids)], " is in more than one file"), ".")
  }
  if (anyDuplicated(ids)) input_error("the specimen name ", ids[anyDuplicated(ids)],
                                      " is given to more than one file.")
  groups <- data.frame(specimen = ids, file = files, stringsAsFactors = FALSE)
  out <- tensile_set(reads, groups, specimen_table, failed = failed, named_by = how)
  if (!quiet) message(paste(format_set(out), collapse = "\n"))
  out
}

# The set of reads, one per specimen: `groups` (specimen and file, one row
# per read) with the columns of the specimen table added to each read's
# metadata.
tensile_set <- function(reads, groups, specimen_table, ...) {
  ids <- groups$specimen
  if (!is.null(specimen_table)) groups <- attach_specimen_table(groups, specimen_table)
  extra <- setdiff(names(groups), c("specimen", "file"))
  for (i in seq_along(reads)) {
    reads[[i]]$specimen <- ids[i]
    for (g in extra) {
      v <- groups[[g]][i]
      if (g %in% numeric_roles) {
        if (!is.numeric(v) || !is.finite(v)) {
          input_error("specimen_table: the column ", g, " must hold numbers (in mm or mm\u00b2); ",
                      "specimen ", ids[i], " has ", show_value(v), ".")
        }
        mu <- reads[[i]]$metadata_units
        reads[[i]]$metadata_units <- mu[names(mu) != g]
      }
      reads[[i]]$metadata[[g]] <- v
    }
    if (length(extra)) {
      reads[[i]]$account <- c(reads[[i]]$account, paste0(
        "Specimen table: ", paste(extra, collapse = ", "), " attached."))
    }
  }
  names(reads) <- ids
  structure(reads, class = "quillmere_tensile_set",
            groups = groups[, c("specimen", extra), drop = FALSE], ...)
}

# One read split by its specimen column (the names in `specimen_key`, one
# per data row) into a set: the rows of each specimen in the file's order.
split_tensile <- function(read, column, specimen_table) {
  key <- read$specimen_key
  read$specimen_key <- NULL
  n <- length(key)
  named <- !is.na(key)
  if (!any(named)) {
    input_error("specimen_column: the column ", column, " of ", basename(read$file),
                " names no specimen (all its ", n, " entries are empty).")
  }
  ids <- unique(key[named])
  unnamed <- sum(!named)
  reads <- lapply(ids, function(id) {
    r <- read
    rows <- which(named & key == id)
    r$data <- read$data[rows, , drop = FALSE]
    rownames(r$data) <- NULL
    r$account <- c(read$account, paste0(
      "Specimen ", id, ": ", length(rows), " of the ", n, " data rows (column ", column, ")",
      if (unnamed) paste0("; ", unnamed, " row", if (unnamed > 1) "s", " without a specimen ",
                          "name left out"), "."))
    r
  })
  groups <- data.frame(specimen = ids, file = basename(read$file), stringsAsFactors = FALSE)
  tensile_set(reads, groups, specimen_table, failed = character(0), named_by = "column",
              specimen_column = column)
}

attach_specimen_table <- function(groups, tab) {
  if (!is.data.frame(tab) || !any(c("specimen", "file") %in% names(tab))) {
    input_error("specimen_table must be a data frame with a column specimen (the specimen ",
                "names) or file (the file names), one row per specimen.")
  }
  key <- if ("specimen" %in% names(tab)) "specimen" else "file"
  at <- match(groups[[key]], as.character(tab[[key]]))
  if (key == "file" && anyNA(at)) {
    at2 <- match(tools::file_path_sans_ext(groups$file), as.character(tab$file))
    at[is.na(at)] <- at2[is.na(at)]
  }
  if (anyNA(at)) {
    input_error("specimen_table has no row for ", key, " ",
                paste(utils::head(groups[[key]][is.na(at)], 5), collapse = ", "), ".")
  }
  extra <- tab[at, setdiff(names(tab), c("specimen", "file")), drop = FALSE]
  rownames(extra) <- NULL
  cbind(groups, extra)
}

# ---- Printing --------------------------------------------------------------

format_reading <- function(x) {
  c(paste0("Tensile export read for prepare_tensile(): specimen ", x$specimen, ", ",
           nrow(x$data), " rows, columns ", paste(names(x$data), collapse = ", "), "."),
    paste0("  ", x$account))
}

format_set <- function(x) {
  failed <- attr(x, "failed")
  c(paste0("Tensile exports read: ", length(x), " specimen", if (length(x) != 1) "s",
           " (named by ", c(label = "their labels", file = "their file names",
                            given = "specimen =",
                            column = paste0("the column ", attr(x, "specimen_column"), " of ",
                                            basename(x[[1]]$file)))[[attr(x, "named_by")]], ")",
           if (length(failed)) paste0(", ", length(failed), " file",
                                      if (length(failed) > 1) "s", " not read"), "."),
    vapply(x, function(r) paste0("  ", r$specimen, ": ", basename(r$file), ", ", nrow(r$data),
                                 " rows, ", paste(names(r$data), collapse = ", ")),
           character(1)),
    if (length(failed)) paste0("  not read: ", failed))
}

#' @export
print.quillmere_tensile <- function(x, n = 6, ...) {
  cat(format_reading(x), sep = "\n")
  cat("\n")
  print(utils::head(x$data, n), ...)
  if (nrow(x$data) > n) cat("... ", nrow(x$data) - n, " more rows\n", sep = "")
  invisible(x)
}

#' @export
print.quillmere_tensile_set <- function(x, ...) {
  cat(format_set(x), sep = "\n")
  invisible(x)
}

#' @export
`[.quillmere_tensile_set` <- function(x, i) {
  groups <- attr(x, "groups")
  out <- unclass(x)[i]
  structure(out, class = "quillmere_tensile_set",
            groups = groups[match(names(out), groups$specimen), , drop = FALSE],
            failed = attr(x, "failed"), named_by = attr(x, "named_by"),
            specimen_column = attr(x, "specimen_column"))
}

# The items of a set that failed (`failed`: one line each, of `total`):
# an error when none is left, otherwise a warning naming those left out.
# `items` and `done` complete "none of the 3 files could be read".
report_left_out <- function(failed, total, items, done, none = length(failed) == total) {
  if (none) {
    input_error("none of the ", total, " ", items, " could be ", done, ":\n",
                paste0("  ", failed, collapse = "\n"))
  }
  if (length(failed)) {
    warning(length(failed), " of ", total, " ", items, " could not be ", done, " and ",
            if (length(failed) > 1) "are" else "is", " left out:\n",
            paste0("  ", failed, collapse = "\n"), call. = FALSE)
  }
  invisible()
}
