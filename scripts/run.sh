#!/usr/bin/env bash
# Installs what Velto needs, builds it and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what it starts: the program and the command tool beside it.
bash scripts/build.sh velto velto-invoke
exec build/velto
