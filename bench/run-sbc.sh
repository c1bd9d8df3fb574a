#!/usr/bin/env bash
# The simulation-based calibration check of both models (bench/sbc.R):
#
#   bash bench/run-sbc.sh [--datasets 200] [--workers 12] [--seed 1] [--out bench/output]
exec bash "$(dirname "$0")/run.sh" sbc "$@"
