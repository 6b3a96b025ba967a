#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# `make install PREFIX=...` into a DESTDIR (the Makefile's own command:
# cmake --install with that prefix): every program that an installed unit
# runs, each absolute path of its Exec*= lines, is a file of that install,
# under the prefix, and executable; no unit names a path of another
# prefix. /usr/local is the Makefile's default; /opt/zirn is a prefix of
# the operator's choice.
#
#   test_install_prefix.sh BUILD_DIR
set -u

usage="usage: test_install_prefix.sh BUILD_DIR"
build=${1:?$usage}

work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-prefix-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "ok - $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAILED - $1"
}

# unit_programs UNIT: the absolute paths of its Exec*= lines, one a line
# (a leading '-', '@', '+' or '!' of the line's first word dropped).
unit_programs() {
    sed -n 's/^Exec[A-Za-z]*=//p' "$1" | tr ' ' '\n' | sed 's/^[-@+!]*//' | grep '^/'
}

for prefix in /usr/local /opt/zirn; do
    root=$work/root$(echo "$prefix" | tr / _)
    if ! DESTDIR=$root cmake --install "$build" --prefix "$prefix" --component setzirn \
        >"$work/install.log" 2>&1; then
        fail "$prefix: cmake --install: $(cat "$work/install.log")"
        continue
    fi
    units=$(find "$root$prefix/lib/systemd/system" -name '*.service' 2>/dev/null | sort)
    if [ -z "$units" ]; then
        fail "$prefix: the install holds a service unit"
        continue
    fi
    for unit in $units; do
        name=$(basename "$unit")
        programs=$(unit_programs "$unit")
        if [ -z "$programs" ]; then
            fail "$prefix: $name runs a program"
        fi
        for program in $programs; do
            case $program in
            "$prefix"/*) pass "$prefix: $name names $program under the prefix" ;;
            *) fail "$prefix: $name names $program, outside the prefix" ;;
            esac
            if [ -f "$root$program" ] && [ -x "$root$program" ]; then
                pass "$prefix: $name: $program is installed and executable"
            else
                fail "$prefix: $name: $program is not in the install"
            fi
        done
    done
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
