# Most tests run chains far too short to converge; the convergence warning
# is tested where it is switched back on.
old_options <- options(quillmere.convergence_warnings = FALSE)
withr::defer(options(old_options), teardown_env())
