#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Every command of README.md runs as written, in the order it comes: each
# line of its ```sh blocks, except the blocks that start with
# "# needs a real board", "# needs systemd" or "# takes some minutes".
#
# The built tree under test stands in for what the README's make commands
# build, without building anything again:
#   - the commands run in a scratch folder where build-demo/ and build/ are
#     links to BUILD_DIR;
#   - a make command is a dry run (make -n) in SOURCE_DIR: its target exists
#     and its recipe expands; run for real it would take minutes, install
#     packages and rebuild what BUILD_DIR already holds;
#   - a command through sudo installs on this machine, which no test does:
#     it is counted as skipped (the package tests install the packages into
#     a root of their own);
#   - /tmp/ in a command is a folder of the scratch folder, so that the
#     rack and images of one run never meet those of another.
#
#   test_readme.sh SOURCE_DIR BUILD_DIR
set -u
source=${1:?usage: test_readme.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: test_readme.sh SOURCE_DIR BUILD_DIR}
readme=$source/README.md
# Each command gets this long, in seconds: the simulator's time is virtual.
COMMAND_TIME_LIMIT=120

work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-readme-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/run" "$work/tmp"
ln -s "$build" "$work/run/build-demo"
ln -s "$build" "$work/run/build"

# The commands, one a line (a line ending in a backslash joined to the next),
# each after the number of the block it comes from; a skipped block leaves
# one line: its number, "skip" and its marker.
commands() {
    awk '
        /^```sh$/ { inside = 1; block++; first = 1; skipping = 0; next }
        /^```/ { inside = 0; next }
        !inside { next }
        first {
            first = 0
            if ($0 == "# needs a real board" || $0 == "# needs systemd" || $0 == "# takes some minutes") {
                skipping = 1
                print block " skip " $0
            }
        }
        skipping { next }
        /^[ \t]*(#|$)/ { next }
        /\\$/ { pending = pending substr($0, 1, length($0) - 1); next }
        { print block " run " pending $0; pending = "" }
    ' "$readme"
}

passed=0
failed=0
skipped=0
run_command() {
    case $1 in
    make\ *) set -- "make -n --no-print-directory -C \"$source\" ${1#make }" ;;
    esac
    (cd "$work/run" && MANPAGER=cat PAGER=cat timeout "$COMMAND_TIME_LIMIT" sh -c "$1") \
        >"$work/output" 2>&1
}

commands >"$work/commands"
if ! grep -q ' run ' "$work/commands"; then
    echo "FAILED - no command found in $readme"
    exit 1
fi
while read -r block what command; do
    if [ "$what" = skip ]; then
        skipped=$((skipped + 1))
        echo "skipped - block $block: $command"
        continue
    fi
    case $command in
    sudo\ *)
        skipped=$((skipped + 1))
        echo "skipped - block $block: $command (installs on this machine)"
        continue
        ;;
    esac
    command=$(printf '%s\n' "$command" | sed "s#/tmp/#$work/tmp/#g")
    if run_command "$command" </dev/null; then
        passed=$((passed + 1))
        echo "ok - block $block: $command"
    else
        failed=$((failed + 1))
        echo "FAILED - block $block: $command"
        sed 's/^/    /' "$work/output"
    fi
done <"$work/commands"

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
