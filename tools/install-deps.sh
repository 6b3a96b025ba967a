#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# Runs as root on a fresh machine; elsewhere it only says what is missing.
set -eu
PACKAGES="cmake make g++ clang ccache libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev scdoc dpkg-dev man-db valgrind libclang-rt-14-dev libmd-dev libsystemd-dev pkg-config dbus python3-dbusmock ansible-core python3-pytest"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing (install them as root: apt-get install -y$missing)" >&2
    exit 1
fi
echo "installing:$missing"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
