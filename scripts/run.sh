#!/usr/bin/env bash
# The main job: installs tandril and renders a preview of the sample virtual
# desktop — its icons gathering in a ring — as out/preview.apng (animated),
# out/preview.gif and a still out/preview.png, and the same ring once per
# built-in effect (out/preview-<effect>.apng, with its still half way through
# as .png); then shows every motion curve as a table and draws them into
# out/curves.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON
bash scripts/setup.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
mkdir -p out
cd out
"$PYTHON" -m tandril preview --virtual --out . "$@"
"$PYTHON" -m tandril preview --virtual --out . --format gif "$@"
for effect in identity glitch particle-vortex dust-transfer silk-flow; do
  "$PYTHON" -m tandril preview --virtual --out . --effect "$effect" --name "preview-$effect" --duration 2 \
    --still-at 1 "$@"
done
"$PYTHON" -m tandril curves --svg curves.svg
