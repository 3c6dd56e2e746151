#!/usr/bin/env bash
# The main job: installs tandril and shows every motion curve, as a table on
# standard output and as a picture in out/curves.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON
bash scripts/setup.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
mkdir -p out
cd out && "$PYTHON" -m tandril curves --svg curves.svg "$@"
