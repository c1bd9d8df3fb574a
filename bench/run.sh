#!/usr/bin/env bash
# Runs one benchmark, or lists them:
#
#   bash bench/run.sh                 lists the benchmarks, each with its first comment line
#   bash bench/run.sh NAME [ARGS]     runs bench/NAME.R (dashes for underscores), e.g.
#                                     sampler, sbc, population, population-joint, compare-samplers
#
# Each benchmark writes its tables to inst/bench-results/ (see write_result()
# in bench/args.R); tools/bench-readme.R then writes bench/README.md from them.
# Installs the package from this checkout into .Rlib first when it is not
# installed there or the sources are newer than the installation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
helpers="args population_design plain_r_sampler"
if [ $# -eq 0 ]; then
  echo "Benchmarks (bash bench/run.sh NAME [ARGS]):"
  for f in bench/*.R; do
    name="$(basename "$f" .R)"
    case " $helpers " in *" $name "*) continue ;; esac
    printf '  %-24s %s\n' "${name//_/-}" "$(sed -n '1s/^# *//p' "$f")"
  done
  exit 0
fi
script="bench/${1//-/_}.R"
shift
if [ ! -f "$script" ]; then
  echo "bench/run.sh: no benchmark $script; bash bench/run.sh lists them" >&2
  exit 2
fi
stamp="$root/.Rlib/Quillmere/DESCRIPTION"
if [ ! -f "$stamp" ] ||
   [ -n "$(find "$root/src" "$root/R" "$root/DESCRIPTION" "$root/NAMESPACE" -type f -newer "$stamp" \
             -not -name '*.o' -not -name '*.so' -print -quit)" ]; then
  echo "Installing Quillmere into $root/.Rlib ..." >&2
  bash "$root/tools/install-package.sh"
fi
R_LIBS="$root/.Rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla "$script" "$@"
