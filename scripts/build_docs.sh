#!/usr/bin/env bash
# Builds the manual into build/docs/html and checks it: every warning is an error and every
# cross-reference must resolve (nitpicky), the pages' doctests and the gallery's scripts run,
# and every link between the built pages leads to a page and anchor that exist. Nothing is
# fetched from the network. Needs the [docs] extra, which scripts/setup.sh installs.
#
#     bash scripts/build_docs.sh [PYTHON]      # default: .venv/bin/python
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-.venv/bin/python}
out=build/docs
started=$SECONDS

# The pictures are drawn without a display; the gallery and the doctests read the sources'
# sample file.
export MPLBACKEND=Agg
"$python" -m sphinx -W --keep-going -n -q -b html -d "$out/doctrees" docs "$out/html"
"$python" -m sphinx -W --keep-going -n -q -b doctest -d "$out/doctrees" docs "$out/doctest"
"$python" scripts/check_doc_links.py "$out/html"
echo "docs: built and checked in $((SECONDS - started)) s; open $out/html/index.html"
