# The memory guard: refuses calibrations whose chains cannot be stored.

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
