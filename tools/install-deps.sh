#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Installs the Debian packages that building and testing need, when missing.
# Runs as root on a fresh machine; elsewhere it only says what is missing.
#
#   tools/install-deps.sh demo    what `make demo` and `make install` need:
#                                 building setzirn, zirnsim, its preload
#                                 library and their manual pages
#   tools/install-deps.sh ansible what `make ansible` needs: ansible-galaxy
#   tools/install-deps.sh check   that and what the tests, sanitizers, fuzzers,
#                                 benchmarks and Debian packages need
#                                 (`make check`, `make build`; the default)
set -eu

# Building the tool, the simulator and the manual pages, and reading those.
DEMO_PACKAGES="cmake make g++ ccache pkg-config libmd-dev libsystemd-dev libcli11-dev nlohmann-json3-dev scdoc man-db"
# Only the checks need these, one line per part of them; a new part of the
# checks adds its line here.
CHECK_PACKAGES="libgtest-dev libgmock-dev googletest"          # the test suite
CHECK_PACKAGES="$CHECK_PACKAGES clang libclang-rt-14-dev"      # the fuzzers
CHECK_PACKAGES="$CHECK_PACKAGES libbenchmark-dev valgrind"     # the benchmarks
CHECK_PACKAGES="$CHECK_PACKAGES dpkg-dev"                      # the Debian packages
CHECK_PACKAGES="$CHECK_PACKAGES dbus python3-dbusmock"         # the shutdown inhibitor
# Installed without their recommendations, one line per part of the checks:
# ansible-core recommends Debian's whole set of community collections (some
# 500 MB), of which the collection and its tests use nothing; the node
# exporter recommends Debian's own collectors, which pull in an init system
# and disk tools, while the tests run the exporter alone.
# Building the collection alone takes ansible-galaxy, from ansible-core.
ANSIBLE_PACKAGES="ansible-core"
LEAN_PACKAGES="$ANSIBLE_PACKAGES python3-pytest"               # the Ansible collection
LEAN_PACKAGES="$LEAN_PACKAGES prometheus-node-exporter"        # the metrics, scraped by the exporter
# The collection's gates: ansible-test sanity runs its tests with these
# (pep8, pylint, yamllint, validate-modules and runtime-metadata, shellcheck)
# instead of the versions it would fetch from the Python package index.
LEAN_PACKAGES="$LEAN_PACKAGES ansible-lint pycodestyle pylint yamllint python3-voluptuous shellcheck"
LEAN_PACKAGES="$LEAN_PACKAGES prometheus"                      # promtool: the README's alert rules

LEAN=""
case "${1:-check}" in
demo) PACKAGES=$DEMO_PACKAGES ;;
ansible)
    PACKAGES=""
    LEAN=$ANSIBLE_PACKAGES
    ;;
check)
    PACKAGES="$DEMO_PACKAGES $CHECK_PACKAGES"
    LEAN=$LEAN_PACKAGES
    ;;
*)
    echo "usage: tools/install-deps.sh [demo|ansible|check]" >&2
    exit 2
    ;;
esac

missing_of() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
    done
}
# shellcheck disable=SC2086
missing=$(missing_of $PACKAGES)
# shellcheck disable=SC2086
missing_lean=$(missing_of $LEAN)
[ -z "$missing$missing_lean" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing$missing_lean (install them as root: apt-get install -y$missing$missing_lean)" >&2
    exit 1
fi
echo "installing:$missing$missing_lean"
# The checks run servers' programs alone (promtool, the node exporter):
# no package's postinst may start its server (prometheus.service). A
# policy-rc.d that refuses every start holds for the install, unless the
# machine has one of its own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# tools/install-deps.sh: no service starts while it installs\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
# shellcheck disable=SC2086
[ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
# shellcheck disable=SC2086
[ -z "$missing_lean" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing_lean
