#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# The alert rules: the README gives the rules file word for word, and
# promtool (Debian's prometheus package) finds both valid.
#   test_alert_rules.sh RULES_FILE README
set -eu
rules=$1
readme=$2
if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool is missing: tools/install-deps.sh installs it (package prometheus)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The README's first yaml block after its "**Alert rules**" line.
awk '/^\*\*Alert rules\*\*/ { found = 1 }
     found && /^```yaml$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/readme-rules.yml"
# The file's license lines are the file's, not the rules'.
grep -v -e '^# SPDX-License-Identifier:' -e '^# Copyright' "$rules" >"$work/file-rules.yml"
if ! cmp -s "$work/file-rules.yml" "$work/readme-rules.yml"; then
    echo "the README's alert rules differ from $rules:" >&2
    diff -u "$work/file-rules.yml" "$work/readme-rules.yml" >&2 || :
    exit 1
fi
promtool check rules "$rules"
