#!/usr/bin/env bash
# Installs what Quillmere needs to build, test and run: R, a C++ toolchain,
# pandoc (for the vignette), rsync (for the memory checks), and the
# R packages Rcpp, RcppArmadillo, coda, posterior, loo, cli, future,
# future.apply, parallelly, progressr, digest, withr, matrixStats, testthat, mvtnorm, mcmc,
# roxygen2, knitr, rmarkdown, bit64, future.batchtools, readxl, pkgdown, and for
# the app shiny, bslib, callr, processx, ps, jsonlite, httpuv; for R CMD
# check qpdf, LaTeX and its fonts; for the site chromium and python3; for the
# benchmarks rstan. On Debian/Ubuntu the
# R packages come from apt (pinned, prebuilt); elsewhere from CRAN. Only
# missing pieces are installed.
set -euo pipefail

r_pkgs="Rcpp RcppArmadillo coda posterior loo cli future future.apply parallelly progressr digest withr matrixStats testthat mvtnorm mcmc roxygen2 knitr rmarkdown bit64 future.batchtools readxl pkgdown shiny bslib callr processx ps jsonlite httpuv"

missing_r_pkgs() {
  command -v Rscript >/dev/null 2>&1 || { echo "$r_pkgs"; return; }
  Rscript --vanilla -e "p <- strsplit('$r_pkgs', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])"
}

if command -v apt-get >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  need_apt=""
  command -v Rscript >/dev/null 2>&1 || need_apt="yes"
  command -v pandoc >/dev/null 2>&1 || need_apt="yes"
  command -v rsync >/dev/null 2>&1 || need_apt="yes"
  # R CMD check (qpdf, LaTeX and the manual's fonts) and the site (pkgdown,
  # Chromium for its browser check, python3 to serve it on the loopback).
  command -v qpdf >/dev/null 2>&1 || need_apt="yes"
  command -v pdflatex >/dev/null 2>&1 || need_apt="yes"
  command -v chromium >/dev/null 2>&1 || need_apt="yes"
  command -v python3 >/dev/null 2>&1 || need_apt="yes"
  kpsewhich inconsolata.sty >/dev/null 2>&1 || need_apt="yes"
  [ -n "$(missing_r_pkgs)" ] && need_apt="yes"
  if [ -n "$need_apt" ]; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      r-base-dev rsync r-cran-rcpp r-cran-rcpparmadillo r-cran-coda \
      r-cran-posterior r-cran-loo r-cran-cli r-cran-future r-cran-future.apply r-cran-parallelly \
      r-cran-progressr r-cran-digest r-cran-withr r-cran-matrixstats r-cran-testthat r-cran-mvtnorm r-cran-mcmc \
      r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-bit64 r-cran-future.batchtools \
      r-cran-readxl r-cran-pkgdown r-cran-shiny r-cran-bslib r-cran-callr r-cran-processx \
      r-cran-ps r-cran-jsonlite r-cran-httpuv pandoc qpdf texlive-latex-base texlive-latex-recommended \
      texlive-fonts-recommended texlive-fonts-extra chromium python3 r-cran-rstan >/dev/null
  fi
else
  if ! command -v Rscript >/dev/null 2>&1; then
    echo "R is not installed and this machine has no apt-get: install R (>= 4.1) first." >&2
    exit 1
  fi
  if ! command -v pandoc >/dev/null 2>&1; then
    echo "pandoc is missing (the vignette needs it): install it with your package manager." >&2
    exit 1
  fi
  missing="$(missing_r_pkgs)"
  if [ -n "$missing" ]; then
    Rscript --vanilla -e "install.packages(strsplit('$missing', ' ')[[1]], repos = 'https://cloud.r-project.org')"
  fi
fi
