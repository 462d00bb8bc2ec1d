#!/usr/bin/env bash
# The main job on the simulated card: builds the native library and the test
# panel, then runs the panel's demo against the simulated TRX-517.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh native
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target trx517 >/dev/null
exec build/native/panel/trx517 demo "$@"
