# The memory guard: refuses calibrations whose chains cannot be stored,
# before any sampling, against the tightest of the limits that apply: the
# memory the system has available, the process's address-space limit
# (ulimit -v) and the memory limit of its control group.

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

# Address space left to this process under its soft limit (NA when
# unlimited): the limit of /proc/self/limits less the process's size.
address_space_left <- function(limits = "/proc/self/limits", status = "/proc/self/status") {
  lines <- tryCatch(readLines(limits, warn = FALSE), error = function(e) character(0))
  hit <- grep("^Max address space", lines, value = TRUE)
  if (!length(hit)) return(NA_real_)
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", hit[1])),
                                               "\\s+")[[1]][1]))
  if (is.na(soft)) return(NA_real_)
  st <- tryCatch(readLines(status, warn = FALSE), error = function(e) character(0))
  size <- grep("^VmSize:", st, value = TRUE)
  used <- if (length(size)) as.numeric(sub("^VmSize:\\s*([0-9]+).*$", "\\1", size[1])) * 1024 else 0
  max(0, soft - used)
}

# Memory left under this process's control-group limit (NA when there is
# none): cgroup v2 memory.max less memory.current, or cgroup v1
# memory.limit_in_bytes less memory.usage_in_bytes.
cgroup_memory_left <- function(root = "/sys/fs/cgroup", cgroup = "/proc/self/cgroup") {
  lines <- tryCatch(readLines(cgroup, warn = FALSE), error = function(e) character(0))
  read_number <- function(path) {
    if (!file.exists(path)) return(NA_real_)
    v <- tryCatch(readLines(path, n = 1, warn = FALSE), error = function(e) "")
    suppressWarnings(as.numeric(v))
  }
  left <- function(limit, usage) {
    # Limits near 2^63 are how cgroup v1 says "none".
    if (is.na(limit) || limit >= 2^62) return(NA_real_)
    max(0, limit - if (is.na(usage)) 0 else usage)
  }
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  for (path in unique(c(file.path(root, v2), root))) {
    if (file.exists(file.path(path, "memory.max"))) {
      return(left(read_number(file.path(path, "memory.max")),
                  read_number(file.path(path, "memory.current"))))
    }
  }
  v1 <- sub("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", "", grep(":memory[:,]|,memory:", lines,
                                                        value = TRUE))
  for (path in unique(c(file.path(root, "memory", v1), file.path(root, "memory")))) {
    if (file.exists(file.path(path, "memory.limit_in_bytes"))) {
      return(left(read_number(file.path(path, "memory.limit_in_bytes")),
                  read_number(file.path(path, "memory.usage_in_bytes"))))
    }
  }
  NA_real_
}

# The limits that apply, named by what they are (unlimited ones left out).
memory_limits <- function() {
  limits <- c("available memory (MemAvailable)" = available_memory(),
              "address-space limit of the process (ulimit -v)" = address_space_left(),
              "memory limit of the process's control group" = cgroup_memory_left())
  limits[!is.na(limits)]
}

# Bytes per stored or native row of a chain: the log-scale state and the
# parameter chain row (parameters, critical stretches, fit error).
chain_row_bytes <- function(n_params, n_extra) 8 * (2 * n_params + n_extra)

# A running chain holds its native matrices, their R copies and the
# temporaries of condensing them: measured at about three times the native
# matrices.
native_peak_factor <- 3

# Refuses a calibration whose chains cannot be stored: a chain matrix of 2^32
# or more elements (the native element count is 32-bit), or chains needing
# more memory than a limit allows. Each chain that runs at the same time
# (one per core in use) holds its full native chain for a moment; the fit
# keeps the stored rows of every chain (with their running move counts and
# residual sums). `native_rows` is what a running chain holds natively: the
# whole chain for the classic sampler, the stored rows for the adaptive one.
# `available` is a number or a named vector of limits (see
# memory_limits()). Returns the estimated number of bytes, invisibly.
check_chain_storage <- function(chain_len, n_params, n_extra, n_chains, n_fits, cores = 1,
                                stored_rows = chain_len, native_rows = chain_len,
                                available = memory_limits()) {
  width <- n_params + n_extra
  if (chain_len * width >= 2^32) {
    input_error("chain_len = ", format(chain_len, scientific = FALSE),
                " is too long: the parameter chain would have ",
                format(chain_len * width, scientific = FALSE),
                " elements, and a chain matrix must have fewer than 2^32 = 4294967296; ",
                "use chain_len below ", format(ceiling(2^32 / width), scientific = FALSE), ".")
  }
  row <- chain_row_bytes(n_params, n_extra)
  running <- min(cores, n_chains)
  worker <- native_peak_factor * row * native_rows
  kept <- n_chains * (stored_rows * (row + 16) + 8 * n_fits * (n_params + 2))
  bytes <- running * worker + kept
  if (is.null(names(available))) names(available) <- "available memory"
  tightest <- which.min(available)
  if (length(tightest) && bytes > available[[tightest]]) {
    limit <- available[[tightest]]
    max_len <- floor(limit * chain_len / bytes)
    input_error("the chains would need about ", format_bytes(bytes), " of memory (",
                n_chains, " chain", if (n_chains > 1) "s", " of ",
                format(chain_len, scientific = FALSE), " iterations, ", running,
                " running at a time), but only ", format_bytes(limit), " is available (",
                names(available)[tightest], "); use a shorter chain_len",
                if (max_len >= 2) paste0(" (at most about ", format(max_len, scientific = FALSE), ")"),
                if (running > 1) ", fewer cores" else "",
                if (n_chains > 1) " or fewer chains", ".")
  }
  invisible(bytes)
}
