#!/usr/bin/env bash
# Type-checks the examples and tests/typing/api_usage.py (a program using
# every public name) against the installed tandril (pip install . first):
# with mypy --strict and with pyright in strict mode. pyright's PyPI package
# carries pyright itself and runs it on the system's Node.js.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m mypy --strict --cache-dir build/mypy-cache examples tests/typing/api_usage.py
"$PYTHON" -m pyright -p tests/typing/pyrightconfig.json --pythonpath "$(command -v "$PYTHON")"
