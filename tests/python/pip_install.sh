#!/usr/bin/env bash
# pip installs the Python client from a copy of the checkout's python/ into
# a fresh virtual environment, offline, and runs its tests against the
# installed package: the fixture comes from the package's pytest entry point.
#
#   pip_install.sh PYTHON3 SOURCE WORK PANDEL_SIM
set -euo pipefail
python=$1 source=$2 work=$3 sim=$4
rm -rf "$work"
mkdir -p "$work"
cp -r "$source" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src"
cd "$work"
# Not the checkout's copy: the tests must import the installed package.
mv src/tests tests
rm -rf src
"$work/venv/bin/python" -c 'import pandel, sys; sys.exit(0 if "/venv/" in pandel.__file__ else 1)'
PANDEL_SIM=$sim PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests
