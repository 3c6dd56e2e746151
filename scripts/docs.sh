#!/usr/bin/env bash
# Writes the reference page of the installed tandril (pip install . first)
# from its docstrings and type stubs, with pdoc, into
# out/reference/tandril.html or the folder given. Fails on any warning.
# The page is for reading here; it is not published anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
out=$(realpath -m "${1:-out/reference}")
# Run outside the source tree so that `tandril` is the installed package.
cd /
"$PYTHON" "$OLDPWD/scripts/reference.py" "$out"
