#!/usr/bin/env bash
# Runs the performance benchmarks and prints one table:
#
#   bash bench/run.sh                 the sampler benchmarks (bench/bench.R)
#   bash bench/run.sh sampler [ARGS]  the default sampler on the hard cases, against the
#                                     classic one, a fixed-covariance reference and the
#                                     compiled floor (bench/sampler.R)
#   bash bench/run.sh compare [ARGS]  the default sampler against Stan's NUTS and
#                                     mcmc::metrop on the same posterior
#                                     (bench/compare_samplers.R)
#   bash bench/run.sh study [ARGS]    the study benchmark (bench/study.R)
#   bash bench/run.sh population [ARGS]        coverage of fit_population() over
#                                              simulated studies (bench/population.R)
#   bash bench/run.sh population-joint [ARGS]  fit_population() against a one-stage
#                                              joint fit (bench/population_joint.R)
#   bash bench/run.sh population-stored-error [ARGS]  the stored draws' Monte Carlo
#                                              error (bench/population_stored_error.R)
#
# Installs the package from this checkout into .Rlib first when it is not
# installed there or the sources are newer than the installation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stamp="$root/.Rlib/Quillmere/DESCRIPTION"
if [ ! -f "$stamp" ] ||
   [ -n "$(find "$root/src" "$root/R" "$root/DESCRIPTION" "$root/NAMESPACE" -type f -newer "$stamp" \
             -not -name '*.o' -not -name '*.so' -print -quit)" ]; then
  echo "Installing Quillmere into $root/.Rlib ..." >&2
  bash "$root/tools/install-package.sh"
fi
cd "$root"
script=bench/bench.R
case "${1:-}" in
  sampler) script=bench/sampler.R; shift ;;
  compare) script=bench/compare_samplers.R; shift ;;
  study) script=bench/study.R; shift ;;
  population) script=bench/population.R; shift ;;
  population-joint) script=bench/population_joint.R; shift ;;
  population-stored-error) script=bench/population_stored_error.R; shift ;;
esac
R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla "$script" "$@"
