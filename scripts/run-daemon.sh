#!/bin/sh
# Installs the packages the build needs, builds tavlinkd and starts it in the
# foreground with ./local/config.ini, logging to standard output. Stop it with CTRL-C.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DTAVLINK_TESTS=OFF
mkdir -p local
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
exec $SUDO build/tavlinkd -c "$PWD/local/config.ini" -r stdout
