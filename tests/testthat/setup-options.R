# Most tests run chains far too short to converge; the convergence warning
# is tested where it is switched back on; so are the adequacy warnings,
# which such chains and curves of a few points raise.
old_options <- options(quillmere.convergence_warnings = FALSE,
                       quillmere.adequacy_warnings = FALSE)
withr::defer(options(old_options), teardown_env())
