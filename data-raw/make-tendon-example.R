# Makes data/tendon_example.rda: a synthetic tensile test of a tendon from
# the GT model with normal noise. Run from the package root with the
# package installed:
#   Rscript data-raw/make-tendon-example.R
library(Quillmere)

true_params <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02,
                 mode_gap = 0.015, upper_gap = 0.04)
noise_sd <- 0.05  # MPa

stretch <- round(seq(1, 1.1, by = 0.002), 3)
set.seed(20240611)
stress <- tendon_stress(stretch, true_params) + c(0, stats::rnorm(length(stretch) - 1, sd = noise_sd))
# Recorded to 4 decimals (0.1 kPa), as a test machine would.
tendon_example <- data.frame(stretch = stretch, stress = round(stress, 4))
attr(tendon_example, "true_params") <- true_params

save(tendon_example, file = file.path("data", "tendon_example.rda"), compress = "xz",
     version = 2)
