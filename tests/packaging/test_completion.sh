#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# The bash completion of setzirn, driven the way bash drives it: set
# COMP_WORDS and COMP_CWORD, call the completion function, read COMPREPLY.
#
#   test_completion.sh COMPLETION_FILE
set -u

completion=${1:?usage: test_completion.sh COMPLETION_FILE}
work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-completion-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# A device directory with boards 0, 3, 10 and 15; korvel_16 and korvel_x
# are no board indexes, korvel_07 is not a name the driver gives.
mkdir "$work/dev"
touch "$work/dev/korvel_0" "$work/dev/korvel_3" "$work/dev/korvel_10" "$work/dev/korvel_15" \
      "$work/dev/korvel_16" "$work/dev/korvel_x" "$work/dev/korvel_07" "$work/dev/null"
mkdir "$work/nodev"

# Images and what is not one.
mkdir -p "$work/images/modules" "$work/images/old.rbf"
touch "$work/images/m0.rbf" "$work/images/m1.rbf" "$work/images/SC10.RBF" \
      "$work/images/with space.rbf" "$work/images/notes.txt" "$work/images/rbf" \
      "$work/images/modules/TL12.rbf"

# shellcheck source=/dev/null
source "$completion" || exit 1

passed=0
failed=0

# complete_words DEV_DIR WORD... : completes the last word; prints COMPREPLY
# one entry a line, in its order. An empty DEV_DIR leaves SETZIRN_DEV_DIR
# unset.
complete_words() {
    local dev=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(stale)
    # Called in a command substitution: nothing set here outlives the call.
    if [[ -n $dev ]]; then
        export SETZIRN_DEV_DIR=$dev
    else
        unset SETZIRN_DEV_DIR
    fi
    _setzirn
    [[ ${#COMPREPLY[@]} -eq 0 ]] || printf '%s\n' "${COMPREPLY[@]}"
}

# expect NAME SORTED EXPECTED DEV_DIR WORD... : EXPECTED holds the entries
# separated by '|'; SORTED=yes compares them as a set, SORTED=no in order.
expect() {
    local name=$1 sorted=$2 expected=$3 dev=$4
    shift 4
    local got want
    got=$(complete_words "$dev" "$@")
    want=$(printf '%s' "$expected" | tr '|' '\n')
    if [[ $sorted == yes ]]; then
        got=$(printf '%s\n' "$got" | LC_ALL=C sort)
        want=$(printf '%s\n' "$want" | LC_ALL=C sort)
    fi
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
        echo "ok - $name"
    else
        failed=$((failed + 1))
        echo "FAILED - $name"
        echo "    words:    $*"
        echo "    expected: $(printf '%s' "$want" | tr '\n' '|')"
        echo "    got:      $(printf '%s' "$got" | tr '\n' '|')"
    fi
}

dev=$work/dev
cd "$work/images" || exit 1

# name | sorted | expected | device dir | words
options='-b|-d|-f|-h|-F|--verify|--read|--json|--sha256|--source|--metrics|--history|--no-record|--help|--version'
expect "options after -"            yes "$options"           "$dev" setzirn -
expect "options on an empty word"   yes "$options"           "$dev" setzirn ''
expect "option letters are case-sensitive" yes '-f'          "$dev" setzirn -f
expect "options after an image"     yes "$options"           "$dev" setzirn -f m0.rbf -
expect "long options after --"      yes '--verify|--read|--json|--sha256|--source|--metrics|--history|--no-record|--help|--version' "$dev" setzirn --
expect "no words for a digest"      yes ''                   "$dev" setzirn --sha256 ''
expect "no words for a source"      yes ''                   "$dev" setzirn --source ''
expect "long options by prefix"     yes '--verify|--version' "$dev" setzirn -b 0 --ve
expect "images after --verify"      yes 'm0.rbf|m1.rbf|modules' "$dev" setzirn -b 0 --verify -f m
expect "folders alone for a read"   yes 'modules'             "$dev" setzirn -b 0 --read -f m
expect "no operands to complete"    yes ''                   "$dev" setzirn -d m
expect "boards in ascending order"  no  '0|3|10|15'          "$dev" setzirn -b ''
expect "boards matching the prefix" no  '10|15'              "$dev" setzirn -d -b 1
expect "no board nodes, no indexes" no  ''                   "$work/nodev" setzirn -b ''
expect "missing device directory"   no  ''                   "$work/absent" setzirn -b ''
expect "images and directories"     yes 'm0.rbf|m1.rbf|SC10.RBF|with space.rbf|modules|old.rbf' \
                                                             "$dev" setzirn -b 0 -f ''
expect "images matching the prefix" yes 'm0.rbf|m1.rbf|modules' "$dev" setzirn -b 0 -f m
expect "images in a directory"      yes 'modules/TL12.rbf'   "$dev" setzirn -f modules/
expect "images by absolute path"    yes "$work/images/m0.rbf|$work/images/m1.rbf|$work/images/modules" \
                                                             "$dev" setzirn -f "$work/images/m"
expect "nothing matches"            yes ''                   "$dev" setzirn -f zz

# The default device directory is /dev, where a setzirn user's boards are.
expected_default=$(for i in $(seq 0 15); do [[ -e /dev/korvel_$i ]] && echo "$i"; done | tr '\n' '|')
expect "boards of /dev by default"  no  "${expected_default%|}" "" setzirn -b ''

# bash calls _setzirn for the setzirn command.
if complete -p setzirn 2>/dev/null | grep -q -- '-F _setzirn setzirn$'; then
    passed=$((passed + 1))
    echo "ok - registered for setzirn"
else
    failed=$((failed + 1))
    echo "FAILED - registered for setzirn: $(complete -p setzirn 2>&1)"
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
