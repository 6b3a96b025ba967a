#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# zirn-metrics.service and zirn-metrics.timer pass `systemd-analyze verify`:
# every key known and well formed, the service's program executable, the
# timer's service found, the manual page of Documentation= there. The units
# are checked as the package installs them (the service as the build
# configured it for /usr), with the service's helper at its place in the
# source tree and the manual page of the build tree.
#
#   test_units.sh PACKAGING_DIR SERVICE MANPAGE_GZ
#
# Exits 77 (skipped) where systemd-analyze is missing or cannot verify even
# a trivial unit here.
set -u

usage="usage: test_units.sh PACKAGING_DIR SERVICE MANPAGE_GZ"
packaging=${1:?$usage}
service=${2:?$usage}
manpage=${3:?$usage}
installed_helper=/usr/libexec/setzirn/zirn-metrics-write

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed (Debian package systemd): skipped"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-units-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# verify exits with 0 on keys it ignores: any message is a failure too.
verify() {
    (cd "$work" && MANPATH="$work/man" systemd-analyze verify "$@") >"$work/verify.log" 2>&1 &&
        [ ! -s "$work/verify.log" ]
}

printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/reference.service"
if ! verify reference.service; then
    echo "systemd-analyze cannot verify a trivial unit here, skipped:"
    sed 's/^/    /' "$work/verify.log"
    exit 77
fi

mkdir -p "$work/man/man1"
cp "$manpage" "$work/man/man1/" || exit 1
cp "$packaging/zirn-metrics.timer" "$work/" || exit 1
sed "s|$installed_helper|$packaging/zirn-metrics-write|" "$service" \
    >"$work/zirn-metrics.service" || exit 1
if ! grep -q "^ExecStart=$packaging/zirn-metrics-write " "$work/zirn-metrics.service"; then
    echo "FAILED - zirn-metrics.service runs $installed_helper"
    exit 1
fi

if verify zirn-metrics.service zirn-metrics.timer; then
    echo "ok - systemd-analyze verify zirn-metrics.service zirn-metrics.timer"
else
    echo "FAILED - systemd-analyze verify zirn-metrics.service zirn-metrics.timer:"
    sed 's/^/    /' "$work/verify.log"
    exit 1
fi
