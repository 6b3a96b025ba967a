#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# Runs as root on a fresh machine; elsewhere it only says what is missing.
#
#   tools/install-deps.sh demo    what `make demo` needs: building setzirn,
#                                 zirnsim and its preload library
#   tools/install-deps.sh check   that and what the tests, sanitizers, fuzzers,
#                                 benchmarks and Debian packages need
#                                 (`make check`, `make build`; the default)
set -eu

# Building the tool, the simulator and the manual pages.
DEMO_PACKAGES="cmake make g++ ccache pkg-config libmd-dev libsystemd-dev libcli11-dev nlohmann-json3-dev scdoc"
# Only the checks need these, one line per part of them; a new part of the
# checks adds its line here.
CHECK_PACKAGES="libgtest-dev libgmock-dev googletest"          # the test suite
CHECK_PACKAGES="$CHECK_PACKAGES clang libclang-rt-14-dev"      # the fuzzers
CHECK_PACKAGES="$CHECK_PACKAGES libbenchmark-dev valgrind"     # the benchmarks
CHECK_PACKAGES="$CHECK_PACKAGES dpkg-dev man-db"               # packages and manual pages
CHECK_PACKAGES="$CHECK_PACKAGES dbus python3-dbusmock"         # the shutdown inhibitor
CHECK_PACKAGES="$CHECK_PACKAGES ansible-core python3-pytest"  # the Ansible collection

case "${1:-check}" in
demo) PACKAGES=$DEMO_PACKAGES ;;
check) PACKAGES="$DEMO_PACKAGES $CHECK_PACKAGES" ;;
*)
    echo "usage: tools/install-deps.sh [demo|check]" >&2
    exit 2
    ;;
esac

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
