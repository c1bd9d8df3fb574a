# Export files in the styles of load frames, written from a known curve
# (tendon_example: stretch 1 to 1.1, stress in MPa), for read_tensile().

known_curve <- function() tendon_example

# Writes `lines` to a new file with extension `ext` and returns its path.
export_file <- function(lines, ext = "csv", dir = tempdir(), name = NULL) {
  path <- if (is.null(name)) tempfile("export", tmpdir = dir, fileext = paste0(".", ext)) else
    file.path(dir, name)
  con <- file(path, "wb")
  on.exit(close(con))
  writeLines(enc2utf8(lines), con, sep = "\r\n", useBytes = TRUE)
  path
}

# The style of the issue: metadata lines, a blank line, a header, a units
# row in parentheses, quoted numbers; extension, load, stress and time of a
# round specimen.
metadata_style <- function(label = "T01", diameter = 0.343, gauge = 13.08, curve = known_curve(),
                           stress_factor = 1) {
  area <- pi * diameter^2 / 4
  c(sprintf('Specimen properties : Specimen label,"%s",', label),
    sprintf('Specimen properties : Diameter,"%.5f",mm', diameter),
    sprintf('Specimen properties : Length,"%.5f",mm', gauge),
    'Test : Rate 1,"5.00000",mm/min',
    '',
    'Extension,Load,Tensile stress,Time',
    '(mm),(N),(MPa),(s)',
    sprintf('"%.6f","%.8f","%.6f","%.1f"', gauge * (curve$stretch - 1),
            curve$stress * area, stress_factor * curve$stress, seq_along(curve$stretch) / 10))
}

# One long file of several specimens, one after the other: a specimen
# column, a donor column, strain in percent and stress in MPa (units in the
# header); specimen k's stresses are `factors[k]` times the known curve's.
long_style <- function(ids = c("A", "B", "C"), factors = seq_along(ids),
                       donors = rep("d1", length(ids)), curve = known_curve()) {
  c("Specimen,Donor,Strain (%),Stress (MPa)",
    unlist(lapply(seq_along(ids), function(k) {
      sprintf("%s,%s,%.6f,%.6f", ids[k], donors[k], 100 * (curve$stretch - 1),
              factors[k] * curve$stress)
    })))
}

# Semicolons and decimal commas, a units row of bare units, strain in
# percent; a rectangular section.
semicolon_style <- function(curve = known_curve()) {
  comma <- function(v, digits) gsub(".", ",", sprintf(paste0("%.", digits, "f"), v), fixed = TRUE)
  c("Sample ID;S2;", "Gauge length;20,0;mm", "Width;3,0;mm", "Thickness;0,5;mm", "",
    "Time;Strain;Stress", "s;%;MPa",
    paste(comma(seq_along(curve$stretch) / 10, 1), comma(100 * (curve$stretch - 1), 4),
          comma(curve$stress, 6), sep = ";"))
}

# Tab-delimited, units inside the header, the stress in kPa and the force
# from an area of 1.2 mm².
header_units_style <- function(curve = known_curve(), area = 1.2) {
  c("Specimen: T03", "Area (mm^2): 1.2", "",
    "Strain (%)\tStress [kPa]\tForce [N]",
    sprintf("%.4f\t%.4f\t%.7f", 100 * (curve$stretch - 1), 1000 * curve$stress,
            curve$stress * area))
}
