#!/bin/sh
# build.sh DIR [extra cmake args]: configures and builds one lane.
set -e
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
