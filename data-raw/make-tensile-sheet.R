# Writes tests/testthat/fixtures/tensile-sheet.xlsx: a load frame's export
# as a spreadsheet (metadata rows, a header with units, force and
# displacement of tendon_example on a 2 x 0.5 mm section with a 20 mm gauge
# length), as the tests of read_tensile() read it. The workbook is written
# by hand (a zip of the few XML parts a sheet needs), so that no package is
# needed to remake it; `zip` must be on the path.
# Run from the package root: Rscript data-raw/make-tensile-sheet.R
load("data/tendon_example.rda")
area <- 2 * 0.5
gauge <- 20
rows <- c(list(list("Specimen label", "S-X"), list("Width", 2, "mm"),
               list("Thickness", 0.5, "mm"), list("Gauge length", gauge, "mm"), list(),
               list("Time (s)", "Displacement (mm)", "Force (N)")),
          lapply(seq_len(nrow(tendon_example)), function(i) {
            list(i / 10, gauge * (tendon_example$stretch[i] - 1),
                 tendon_example$stress[i] * area)
          }))
cell <- function(v, ref) {
  if (is.character(v)) {
    sprintf('<c r="%s" t="inlineStr"><is><t>%s</t></is></c>', ref, v)
  } else {
    sprintf('<c r="%s"><v>%s</v></c>', ref, format(v, digits = 15))
  }
}
sheet_rows <- vapply(seq_along(rows), function(i) {
  r <- rows[[i]]
  cells <- vapply(seq_along(r), function(j) cell(r[[j]], paste0(LETTERS[j], i)), "")
  sprintf('<row r="%d">%s</row>', i, paste(cells, collapse = ""))
}, "")
ns <- 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rel <- "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
parts <- list(
  "[Content_Types].xml" = paste0(
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
    '<Default Extension="xml" ContentType="application/xml"/>',
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>',
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>',
    '</Types>'),
  "_rels/.rels" = paste0(
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">',
    '<Relationship Id="rId1" Type="', rel, '/officeDocument" Target="xl/workbook.xml"/>',
    '</Relationships>'),
  "xl/workbook.xml" = paste0(
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
    '<workbook ', ns, ' xmlns:r="', rel, '"><sheets>',
    '<sheet name="Test 1" sheetId="1" r:id="rId1"/></sheets></workbook>'),
  "xl/_rels/workbook.xml.rels" = paste0(
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">',
    '<Relationship Id="rId1" Type="', rel, '/worksheet" Target="worksheets/sheet1.xml"/>',
    '</Relationships>'),
  "xl/worksheets/sheet1.xml" = paste0(
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
    '<worksheet ', ns, '><sheetData>', paste(sheet_rows, collapse = ""),
    '</sheetData></worksheet>'))
dir <- tempfile("sheet")
for (p in names(parts)) {
  dir.create(file.path(dir, dirname(p)), recursive = TRUE, showWarnings = FALSE)
  writeLines(parts[[p]], file.path(dir, p), useBytes = TRUE)
}
out <- normalizePath("tests/testthat/fixtures", mustWork = TRUE)
old <- setwd(dir)
unlink(file.path(out, "tensile-sheet.xlsx"))
utils::zip(file.path(out, "tensile-sheet.xlsx"), names(parts), flags = "-X -q")
setwd(old)
