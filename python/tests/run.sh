#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the Python client's tests with the built programs first on PATH.
# Usage: python/tests/run.sh [PYTHON] [unittest arguments]   (ZEL_BIN_DIR: the programs)
set -e
here=$(cd "$(dirname "$0")" && pwd)
python=${1:-python3}
[ $# -gt 0 ] && shift
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the built programs}"
ZEL_BIN_DIR=$(cd "$ZEL_BIN_DIR" && pwd)  # the tests run from another folder
export ZEL_BIN_DIR
export PATH="$ZEL_BIN_DIR:$PATH"
export PYTHONPATH="$here/..${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
cd "$here/.."
exec "$python" -m unittest discover -s tests -t . "$@"
