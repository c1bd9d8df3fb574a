# Pure R code (the stage-two sampler, file parsing, the adequacy statistics):
# valgrind watches compiled code, which the other files exercise, and would
# run this fifty times slower. ASan and the plain run still run it.
if (under_valgrind()) skip("R-level code: not run under valgrind")

qm <- asNamespace("Quillmere")

prep_of <- function(d) attr(d, "preparation")
account_of <- function(d) paste(prep_of(d)$account, collapse = "\n")

test_that("exports in four styles are read and prepared back to the curve they were written from", {
  curve <- known_curve()
  sheet <- test_path("fixtures", "tensile-sheet.xlsx")
  cases <- list(
    list(lines = metadata_style(), delim = ",", decimal = ".", quoted = TRUE, header = 6,
         units_row = 7, label = "T01", units = c(Extension = "mm", Load = "N",
                                                 `Tensile stress` = "MPa", Time = "s"),
         meta = list(diameter = 0.343, gauge_length = 13.08, rate = 5),
         says = c("Stress: the column Tensile stress (MPa)", "gauge length 13.08 mm (metadata)",
                  "against force / area (Load / 0.0924013 mm²): they agree within")),
    list(lines = semicolon_style(), delim = ";", decimal = ",", quoted = FALSE, header = 6,
         units_row = 7, label = "S2", units = c(Time = "s", Strain = "%", Stress = "MPa"),
         meta = list(gauge_length = 20, width = 3, thickness = 0.5),
         says = "strain in percent (from the unit % of the column Strain)"),
    list(lines = header_units_style(), ext = "txt", delim = "\t", decimal = ".",
         quoted = FALSE, header = 4, units_row = NA, label = "T03", unit = "MPa",
         units = c(Strain = "%", Stress = "kPa", Force = "N"), meta = list(area = 1.2),
         says = c("Stress (kPa), converted to MPa (multiplied by 0.001)",
                  "(Force / 1.2 mm^2): they agree within")),
    list(path = sheet, delim = "cell", decimal = ".", quoted = FALSE, header = 6,
         units_row = NA, label = "S-X", units = c(Time = "s", Displacement = "mm", Force = "N"),
         meta = list(width = 2, thickness = 0.5, gauge_length = 20),
         says = c("force / area, from the column Force (N) and the area 1 mm² (the width 2 mm",
                  "stretch = 1 + extension / gauge length, with the gauge length 20 mm"))
  )
  for (case in cases) {
    if (is.null(case$path)) {
      path <- export_file(case$lines, if (is.null(case$ext)) "csv" else case$ext)
    } else {
      # The spreadsheet needs readxl (suggested); the text styles do not.
      if (!requireNamespace("readxl", quietly = TRUE)) next
      path <- case$path
    }
    expect_message(r <- read_tensile(path), "Tensile export read for prepare_tensile()",
                   fixed = TRUE)
    expect_s3_class(r, "quillmere_tensile")
    expect_identical(r$reading$delim, case$delim)
    expect_identical(r$reading$decimal, case$decimal)
    expect_identical(r$reading$quoted, case$quoted)
    expect_identical(r$reading$header, case$header)
    expect_identical(r$reading$units_row, if (is.na(case$units_row)) NA else case$units_row)
    expect_identical(r$specimen, case$label)
    expect_identical(r$units, case$units)
    expect_equal(r$metadata[names(case$meta)], case$meta)
    expect_identical(nrow(r$data), nrow(curve))
    d <- expect_silent(prepare_tensile(r, unit = case$unit, quiet = TRUE))
    expect_identical(prep_of(d)$unit, "MPa")
    expect_equal(d$stretch, curve$stretch, tolerance = 1e-9)
    expect_equal(d$stress, curve$stress, tolerance = 1e-6)
    for (s in case$says) expect_match(account_of(d), s, fixed = TRUE)
  }
})

test_that("force / area and extension / gauge length are converted from the units given", {
  curve <- known_curve()
  r <- read_tensile(export_file(metadata_style()), quiet = TRUE)
  area <- pi * 0.343^2 / 4
  # Without the stress column, the stress is force / area.
  from_force <- prepare_tensile(r, y = c("Extension", "Load"), quiet = TRUE)
  expect_equal(from_force$stress, curve$stress, tolerance = 1e-6)
  expect_equal(from_force$stretch, curve$stretch, tolerance = 1e-9)
  expect_match(account_of(from_force), "force / area, from the column Load (N) and the area ",
               fixed = TRUE)
  cases <- list(
    list(args = list(area = area), stress = 1),
    list(args = list(area = paste(area * 1e6, "\u00b5m^2")), stress = 1),
    list(args = list(area = paste(area / 100, "cm2"), unit = "kPa"), stress = 1000),
    list(args = list(unit = "Pa"), stress = 1e6),
    list(args = list(column_units = c(Load = "kN")), stress = 1000),
    list(args = list(gauge_length = "13080 um"), stress = 1),
    list(args = list(gauge_length = 2 * 13.08), stress = 1, extension = 0.5)
  )
  for (case in cases) {
    d <- do.call(prepare_tensile, c(list(r, y = c("Extension", "Load"), quiet = TRUE),
                                    case$args))
    expect_equal(d$stress, case$stress * curve$stress, tolerance = 1e-6)
    k <- if (is.null(case$extension)) 1 else case$extension
    expect_equal(d$stretch, 1 + k * (curve$stretch - 1), tolerance = 1e-9)
  }
  # The same from a plain data frame with units in its headers.
  df <- data.frame(`Displacement [um]` = 1000 * r$data$Extension, `Force (N)` = r$data$Load,
                   check.names = FALSE)
  d <- prepare_tensile(df, area = area, gauge_length = "13.08 mm", quiet = TRUE)
  expect_equal(d$stress, curve$stress, tolerance = 1e-6)
  expect_equal(d$stretch, curve$stretch, tolerance = 1e-9)
  missing <- list(list(list(df), "area and gauge_length are missing"),
                  list(list(df, gauge_length = 13.08), "area is missing"),
                  list(list(df, area = area), "gauge_length is missing"),
                  list(list(df, area = "0.09 mm", gauge_length = 13), "area must be a positive"),
                  list(list(df, area = area, gauge_length = -1), "gauge_length must be greater"),
                  list(list(df, area = area, gauge_length = 1, unit = "bar"),
                       "unit must be a stress unit"))
  for (m in missing) {
    expect_error(do.call(prepare_tensile, m[[1]]), m[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("a stress column that disagrees with force / area by more than 1% is warned about", {
  curve <- known_curve()
  for (f in c(0.995, 1.03)) {
    r <- read_tensile(export_file(metadata_style(stress_factor = f)), quiet = TRUE)
    run <- function() prepare_tensile(r, quiet = TRUE)
    if (f < 1.01) {
      d <- expect_silent(run())
    } else {
      expect_warning(d <- run(), "Tensile stress is 3% larger than force / area", fixed = TRUE)
    }
    # The stress column is used either way.
    expect_equal(d$stress, f * curve$stress, tolerance = 1e-6)
  }
})

test_that("units in column headers give the deformation and the stress unit", {
  s <- known_curve()$stress
  strain <- 100 * (known_curve()$stretch - 1)
  cases <- list(
    list(names = c("Strain (%)", "Stress (MPa)"), deformation = "percent", unit = "MPa"),
    list(names = c("Strain [mm/mm]", "Load [kPa]"), x = strain / 100, deformation = "strain",
         unit = "kPa"),
    list(names = c("Stretch (-)", "Stress..MPa."), x = 1 + strain / 100,
         deformation = "stretch", unit = "MPa"),
    # A unit given wins; the stress is converted to it.
    list(names = c("Strain (%)", "Stress (kPa)"), deformation = "percent", unit = "MPa",
         given = "MPa", factor = 1e-3)
  )
  for (case in cases) {
    df <- stats::setNames(data.frame(if (is.null(case$x)) strain else case$x, s),
                          case$names)
    d <- expect_silent(prepare_tensile(df, unit = case$given, quiet = TRUE))
    expect_identical(prep_of(d)$deformation, case$deformation)
    expect_identical(prep_of(d)$unit, case$unit)
    expect_equal(d$stretch, known_curve()$stretch, tolerance = 1e-12)
    expect_equal(d$stress, s * if (is.null(case$factor)) 1 else case$factor)
    expect_match(account_of(d), paste0("(from the unit ", sub(".*[[(](.*)[])]", "\\1",
                                                               case$names[1])), fixed = TRUE)
  }
})

test_that("bad files are refused with the file and the line", {
  dir <- tempfile("bad")
  dir.create(dir)
  good <- metadata_style()
  cases <- list(
    list(c("This is a note about the test.", "Nothing else."), "note.txt",
         "note.txt: not a table"),
    list(c("Operator,Smith", "Machine,Z010", "Extension,Load", "a,b", "c,d"), "text.csv",
         "text.csv, line 1: no numeric columns"),
    list(replace(good, 7, "(mm),(kN),(MPa),(s)"), "units.csv", NULL),
    list(c("Extension [mm],Load [N]", "(mm),(kN)", "0,0", "1,2"), "clash.csv",
         "clash.csv, line 2: the units row gives kN for column Load [N], whose header says N"),
    list(replace(good, 3, 'Specimen properties : Length,"thirteen",mm'), "meta.csv",
         "meta.csv, line 3: the gauge length (Specimen properties : Length) is not a number"),
    list(good[1:7], "empty.csv", "empty.csv, line 6: empty data block"),
    list(character(0), "blank.csv", "blank.csv: the file is empty")
  )
  for (case in cases) {
    path <- export_file(case[[1]], dir = dir, name = case[[2]])
    if (is.null(case[[3]])) {
      # A consistent units row is read as it is.
      expect_identical(read_tensile(path, quiet = TRUE)$units[["Load"]], "kN")
    } else {
      expect_error(read_tensile(path), case[[3]], fixed = TRUE, class = "quillmere_input_error")
    }
  }
  bin <- file.path(dir, "binary.csv")
  writeBin(as.raw(c(0x50, 0x4b, 0x03, 0x04, 0x00, 0x00)), bin)
  expect_error(read_tensile(bin), "binary.csv: not a table: the file holds binary data",
               fixed = TRUE)
})

test_that("words in brackets name a channel, and a units row may hold units not listed", {
  curve <- known_curve()
  area <- pi * 0.343^2 / 4
  e <- 13.08 * (curve$stretch - 1)
  cases <- list(
    # Bluehill's strain channel, with the units row of the issue's style.
    list(lines = c('Specimen properties : Diameter,"0.34300",mm',
                   'Specimen properties : Length,"13.08000",mm', "",
                   "Extension,Load,Tensile strain (Extension),Tensile stress",
                   "(mm),(N),(mm/mm),(MPa)",
                   sprintf('"%.6f","%.8f","%.8f","%.6f"', e, curve$stress * area,
                           curve$stretch - 1, curve$stress)),
         units = c(Extension = "mm", Load = "N", `Tensile strain (Extension)` = "mm/mm",
                   `Tensile stress` = "MPa"), units_row = 5, deformation = "strain"),
    list(lines = c("Gauge length;13,08;mm", "Pr\u00fcfgeschwindigkeit;5;mm/min", "",
                   "Strain (Strain 1);Force [N];Signal", "%;N;mV",
                   gsub(".", ",", sprintf("%.6f;%.8f;1.0", 100 * (curve$stretch - 1),
                                          curve$stress * area), fixed = TRUE)),
         units = c(`Strain (Strain 1)` = "%", Force = "N", Signal = "mV"),
         units_row = 5, deformation = "percent", rate = 5),
    list(lines = c("Time,Extension,Load", "sec,mm,kgf",
                   sprintf("%.1f,%.6f,%.10f", seq_along(e), e, curve$stress * area / 9.80665)),
         units = c(Time = "sec", Extension = "mm", Load = "kgf"), units_row = 2,
         deformation = "extension")
  )
  for (case in cases) {
    r <- read_tensile(export_file(case$lines), quiet = TRUE)
    expect_identical(r$reading$units_row, case$units_row)
    expect_identical(r$units, case$units)
    if (!is.null(case$rate)) expect_identical(r$metadata$rate, case$rate)
    d <- prepare_tensile(r, area = area, gauge_length = 13.08, quiet = TRUE)
    expect_identical(prep_of(d)$deformation, case$deformation)
    expect_equal(d$stretch, curve$stretch, tolerance = 1e-8)
    expect_equal(d$stress, curve$stress, tolerance = 1e-6)
  }
})

test_that("metadata: empty values, L0, dates and times", {
  curve <- known_curve()
  lines <- c('Specimen properties : Specimen label,"",', 'Specimen properties : Area,"",mm^2',
             'Specimen properties : Diameter,"0.34300",mm', "L0 = 13.08 mm",
             "Date,2024-01-05", "Time,10:32:00", "Test date,12.5.2024", "",
             metadata_style()[-(1:5)])
  path <- export_file(lines, name = "no-label.csv")
  r <- read_tensile(path, quiet = TRUE)
  expect_identical(r$specimen, "no-label")
  expect_equal(r$metadata[c("area", "diameter", "gauge_length")],
               list(area = NA_real_, diameter = 0.343, gauge_length = 13.08))
  expect_identical(unlist(r$metadata[c("Date", "Time", "Test date")], use.names = FALSE),
                   c("2024-01-05", "10:32:00", "12.5.2024"))
  # The empty area gives way to the diameter.
  d <- prepare_tensile(r, y = c("Extension", "Load"), quiet = TRUE)
  expect_match(account_of(d), "a circle of the diameter 0.343 mm", fixed = TRUE)
  expect_equal(d$stretch, curve$stretch, tolerance = 1e-9)
  expect_equal(d$stress, curve$stress, tolerance = 1e-6)
})

test_that("every guess can be overridden", {
  curve <- known_curve()
  lines <- semicolon_style()
  path <- export_file(lines)
  r <- read_tensile(path, delim = ";", decimal = ",", header = 6, units_row = TRUE,
                    col_names = c("t", "eps", "sig"), units = c(sig = "kPa"),
                    metadata = list(gauge_length = "25 mm", donor = "D1"), quiet = TRUE)
  expect_identical(names(r$data), c("t", "eps", "sig"))
  expect_identical(r$units, c(t = "s", eps = "%", sig = "kPa"))
  expect_identical(r$metadata$gauge_length, 25)
  expect_identical(r$metadata$donor, "D1")
  # No header: the data start below line 7, and the two text lines above are left alone.
  r2 <- read_tensile(export_file(lines[-(1:5)]), header = 0, quiet = TRUE)
  expect_identical(names(r2$data), c("V1", "V2", "V3"))
  expect_equal(r2$data$V3, curve$stress)
  # Read with a comma as the decimal mark when told so, though nothing shows it.
  ints <- export_file(c("a;b", "1;2", "3;4"))
  expect_identical(read_tensile(ints, decimal = ",", quiet = TRUE)$reading$decimal, ",")
  bad <- list(list(delim = ";;"), list(decimal = ";"), list(header = -1), list(units_row = NA),
              list(col_names = c("a", "a", "b")), list(units = "kN"), list(metadata = 3),
              list(col_names = c("a", "b")))
  for (b in bad) {
    expect_error(do.call(read_tensile, c(list(path, quiet = TRUE), b)),
                 names(b), class = "quillmere_input_error")
  }
})

test_that("a folder of exports becomes a study, with unreadable files reported by name", {
  dir <- tempfile("study")
  dir.create(dir)
  for (k in 1:3) {
    export_file(metadata_style(label = sprintf("T%02d", k), diameter = 0.3 + k / 100,
                               curve = transform(known_curve(), stress = stress * k)),
                dir = dir, name = sprintf("test-%d.csv", k))
  }
  export_file(c("Extension,Load", "(mm),(N)"), dir = dir, name = "aborted.csv")
  donors <- data.frame(specimen = c("T01", "T02", "T03"), donor = c("D1", "D1", "D2"))
  expect_warning(set <- read_tensile(dir, specimen_table = donors, quiet = TRUE),
                 "aborted.csv, line 1: empty data block", fixed = TRUE)
  expect_s3_class(set, "quillmere_tensile_set")
  expect_identical(names(set), c("T01", "T02", "T03"))
  expect_identical(attr(set, "groups"), donors)
  expect_identical(set$T02$metadata$donor, "D1")
  expect_match(names(attr(set, "failed")), "aborted.csv")
  by_file <- read_tensile(file.path(dir, sprintf("test-%d.csv", 3:1)), specimen = "file",
                          quiet = TRUE)
  expect_identical(names(by_file), sprintf("test-%d", 3:1))

  prepared <- prepare_tensile(set, quiet = TRUE)
  expect_s3_class(prepared, "quillmere_data_set")
  expect_identical(names(prepared), names(set))
  expect_identical(attr(prepared[2:3], "groups")$donor, c("D1", "D2"))
  for (k in 1:3) expect_equal(prepared[[k]]$stress, k * known_curve()$stress, tolerance = 1e-6)
  set.seed(1)
  # The reads go to calibrate_study() as they are, with their table of specimens.
  study <- calibrate_study(set["T03"], chain_len = 500, n_chains = 1)
  stats <- as.data.frame(study)
  expect_identical(unique(stats$specimen), "T03")
  expect_identical(unique(stats$donor), "D2")
  fit <- study[["T03", "gt"]]
  expect_identical(fit$data_info$unit, "MPa")
  expect_equal(fit$data$stress, 3 * known_curve()$stress, tolerance = 1e-6)
})

test_that("one long file with a specimen column is split into a set of specimens", {
  lines <- long_style(c("A", "B", "C"), c(1, 1.5, 2))
  # A row without a specimen name is left out, and counted.
  path <- export_file(append(lines, ",d1,1.0,0.5", after = 5))
  set <- read_tensile(path, specimen_column = "Specimen", quiet = TRUE)
  expect_s3_class(set, "quillmere_tensile_set")
  expect_identical(names(set), c("A", "B", "C"))
  expect_identical(names(set$B$data), c("Strain", "Stress"))
  expect_identical(set$B$units[["Stress"]], "MPa")
  expect_identical(attr(set, "groups")$specimen, c("A", "B", "C"))
  expect_true(any(grepl("Specimen A: 51 of the 154 data rows (column Specimen); 1 row without",
                        set$A$account, fixed = TRUE)))
  expect_output(print(set), "named by the column Specimen of ", fixed = TRUE)
  d <- prepare_tensile(set, quiet = TRUE)
  for (k in 1:3) {
    expect_equal(d[[k]]$stretch, known_curve()$stretch, tolerance = 1e-8)
    expect_equal(d[[k]]$stress, c(1, 1.5, 2)[k] * known_curve()$stress, tolerance = 1e-6)
  }
  # A specimen table is matched by name; the plain read names the text
  # columns it left out, which the app offers as specimen columns.
  tab <- data.frame(specimen = c("C", "A", "B"), group = c("x", "y", "y"))
  set2 <- read_tensile(path, specimen_column = "Specimen", specimen_table = tab, quiet = TRUE)
  expect_identical(attr(set2, "groups")$group, c("y", "y", "x"))
  expect_identical(set2$C$metadata$group, "x")
  expect_identical(read_tensile(path, quiet = TRUE)$other_columns, c("Specimen", "Donor"))

  # Numeric ids, interleaved rows: the names as written, rows in file order.
  x <- known_curve()$stretch
  s <- known_curve()$stress
  ids <- rep(c("7", "12"), length.out = length(x))
  num <- export_file(c("Id;Stretch;Stress", sprintf("%s;%.6f;%.6f", ids, x, s)))
  r <- read_tensile(num, specimen_column = "Id", quiet = TRUE)
  expect_identical(names(r), c("7", "12"))
  expect_identical(names(r[["12"]]$data), c("Stretch", "Stress"))
  expect_equal(r[["12"]]$data$Stress, s[ids == "12"], tolerance = 1e-6)

  bad <- list(list(args = list(path, specimen_column = "Sample"),
                   msg = "has no column Sample; its columns are Specimen, Donor, Strain, Stress"),
              list(args = list(c(path, num), specimen_column = "Id"),
                   msg = "specimen_column splits one file"),
              list(args = list(path, specimen_column = "Specimen", specimen = "file"),
                   msg = "specimen is not used with specimen_column"),
              list(args = list(path, specimen_column = 1), msg = "specimen_column must be"))
  for (b in bad) {
    expect_error(do.call(read_tensile, c(b$args, quiet = TRUE)), b$msg, fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("a formula of column names with units reads the units from them", {
  df <- data.frame(`Strain (%)` = 100 * (known_curve()$stretch - 1),
                   `Stress (kPa)` = known_curve()$stress, check.names = FALSE)
  d <- prepare_tensile(`Stress (kPa)` ~ `Strain (%)`, data = df, quiet = TRUE)
  expect_identical(prep_of(d)$unit, "kPa")
  expect_identical(prep_of(d)$deformation, "percent")
  expect_equal(d$stretch, known_curve()$stretch)
})

test_that("other layouts: spaces, Latin-1, UTF-16, quoted decimal commas, a footer", {
  curve <- known_curve()
  s <- curve$stress
  e <- 0.8 * (curve$stretch - 1)                       # mm, of a 0.8 mm gauge length
  comma <- function(v) gsub(".", ",", sprintf("%.7f", v), fixed = TRUE)
  latin1 <- function(lines) {
    list(unlist(lapply(iconv(lines, "UTF-8", "latin1", toRaw = TRUE), c, charToRaw("\n"))))
  }
  cases <- list(
    list(bytes = latin1(c("L\u00e4nge: 800 \u00b5m", "Diameter: 0.5 mm", "Time  Disp  Force",
                          "s  \u00b5m  N", sprintf("%d  %.4f  %.7f", seq_along(s), 1000 * e,
                                                   s * pi * 0.25^2),
                          "", "Maximum force: 12 N", "End of test")),
         delim = " ", encoding = "latin1", after = 2),
    list(bytes = list(c(as.raw(c(0xff, 0xfe)), iconv(paste0(c(
      "Gauge length\t0.8\tmm", "Area\t0.19634954\tmm2", "Disp [mm]\tForce [N]",
      sprintf("%.7f\t%.7f", e, s * pi * 0.25^2)), "\r\n", collapse = ""), "UTF-8",
      "UTF-16LE", toRaw = TRUE)[[1]])), delim = "\t", encoding = "UTF-16", after = 0),
    list(bytes = list(charToRaw(paste0(c("Gauge length,\"0,8\",mm", "Area,\"0,19634954\",mm\u00b2",
                                          "Extension,Load", "mm,N",
                                          sprintf("\"%s\",\"%s\"", comma(e),
                                                  comma(s * pi * 0.25^2))),
                                        "\n", collapse = ""))),
         delim = ",", encoding = "UTF-8", decimal = ",", after = 0)
  )
  for (case in cases) {
    path <- tempfile(fileext = ".txt")
    writeBin(case$bytes[[1]], path)
    r <- read_tensile(path, quiet = TRUE)
    expect_identical(r$reading$delim, case$delim)
    expect_identical(r$reading$encoding, case$encoding)
    expect_identical(r$reading$decimal, if (is.null(case$decimal)) "." else case$decimal)
    expect_match(r$account[2], if (case$after) paste(case$after, "lines after the data") else
      "Layout: header at line 3", fixed = TRUE)
    d <- prepare_tensile(r, area = if (case$delim == " ") "0.19634954 mm^2", quiet = TRUE)
    expect_equal(d$stretch, curve$stretch, tolerance = 1e-8)
    expect_equal(d$stress, s, tolerance = 1e-6)
  }
})

test_that("a set is prepared specimen by specimen, with warnings and failures named", {
  dir <- tempfile("set")
  dir.create(dir)
  export_file(metadata_style(label = "A", stress_factor = 1.05), dir = dir, name = "a.csv")
  export_file(metadata_style(label = "B"), dir = dir, name = "b.csv")
  set <- read_tensile(dir, quiet = TRUE)
  expect_warning(d <- prepare_tensile(set, quiet = TRUE),
                 "^A: prepare_tensile\\(\\): the stress column Tensile stress is 5% larger")
  expect_identical(names(d), c("A", "B"))
  # Without its stress column B cannot be prepared with a force and no area.
  set$B$metadata$diameter <- NULL
  expect_warning(d <- prepare_tensile(set, y = c("Extension", "Load"), quiet = TRUE),
                 "B (b.csv): area is missing", fixed = TRUE)
  expect_identical(names(d), "A")
  expect_match(attr(d, "failed"), "^B \\(b.csv\\)")
  expect_output(print(d), "Prepared 1 of 2 specimens", fixed = TRUE)
  # The messages of a specimen's guesses name it too.
  plain <- file.path(dir, c("c.csv", "d.csv"))
  for (p in plain) {
    export_file(c("stretch,stress", sprintf("%.6f,%.6f", known_curve()$stretch,
                                            known_curve()$stress)), dir = dir, name = basename(p))
  }
  msgs <- testthat::capture_messages(prepare_tensile(read_tensile(plain, quiet = TRUE),
                                                     quiet = TRUE))
  expect_match(msgs, "^[cd]: prepare_tensile\\(\\): the deformation is taken to be stretch")
  expect_identical(substr(msgs, 1, 1), c("c", "d"))
})

test_that("a numeric specimen label stays text and names the specimen", {
  lines <- c("Sample ID;12", "Gauge length;20;mm", "Strain;Stress", "%;MPa",
             sprintf("%.4f;%.4f", 100 * (known_curve()$stretch - 1), known_curve()$stress))
  r <- read_tensile(export_file(lines), quiet = TRUE)
  expect_identical(r$metadata$label, "12")
  expect_identical(r$specimen, "12")
})

test_that("deformation = \"extension\" takes the deformation column as a length", {
  df <- data.frame(strain = 13.08 * (known_curve()$stretch - 1), stress = known_curve()$stress)
  d <- prepare_tensile(df, deformation = "extension", gauge_length = 13.08, quiet = TRUE)
  expect_equal(d$stretch, known_curve()$stretch)
  expect_error(prepare_tensile(df$strain, df$stress, deformation = "extension"),
               "needs x as a data frame", fixed = TRUE, class = "quillmere_input_error")
})
