#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# The manual pages setzirn(1) and zirnsim(1), as built: they render without a
# warning, have the sections a reader looks for, and document what the
# programs themselves say they take, so that a new option or subcommand
# without its manual entry fails here.
#
#   test_manpages.sh BUILD_DIR SETZIRN ZIRNSIM
set -u

build=${1:?usage: test_manpages.sh BUILD_DIR SETZIRN ZIRNSIM}
setzirn=${2:?usage: test_manpages.sh BUILD_DIR SETZIRN ZIRNSIM}
zirnsim=${3:?usage: test_manpages.sh BUILD_DIR SETZIRN ZIRNSIM}

if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed (Debian package man-db): skipped"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-manpages-XXXXXX") || exit 1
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

# render PAGE: the page as a reader sees it, plain text, wide enough that no
# entry is wrapped.
render() {
    LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$1" 2>/dev/null | col -b
}

# section TEXT_FILE NAME: the lines of one section, without its heading.
section() {
    awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$1"
}

# has NAME FILE PATTERN...: every extended regular expression matches a
# line of FILE.
has() {
    has_name=$1
    has_file=$2
    shift 2
    for pattern in "$@"; do
        if grep -Eq -- "$pattern" "$has_file"; then
            pass "$has_name: $pattern"
        else
            fail "$has_name: nothing matches $pattern"
        fi
    done
}

for page in setzirn zirnsim; do
    file=$build/$page.1
    if [ ! -s "$file" ] || [ ! -s "$file.gz" ]; then
        fail "$page.1 and $page.1.gz are built"
        continue
    fi
    pass "$page.1 and $page.1.gz are built"
    # The installed page is the compressed one: the same text.
    if gzip -dc "$file.gz" | cmp -s - "$file"; then
        pass "$page.1.gz holds $page.1"
    else
        fail "$page.1.gz holds $page.1"
    fi
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$file" 2>&1 >/dev/null)
    if [ -z "$warnings" ]; then
        pass "$page.1 renders without warnings"
    else
        fail "$page.1 renders without warnings:"
        printf '%s\n' "$warnings" | sed 's/^/    /'
    fi
    render "$file" >"$work/$page.txt"
    # groff marks the words it splits at a line end with U+2010; a board
    # name like KORVEL or a path like /dev/korvel_N must stay whole.
    split=$(printf '[[:alnum:]]\342\200\220$')
    if LC_ALL=C.UTF-8 MANWIDTH=60 man -l "$file" 2>/dev/null | col -b | grep -q "$split"; then
        fail "$page.1 splits no word"
    else
        pass "$page.1 splits no word"
    fi
done

# --- setzirn(1) ---------------------------------------------------------------
text=$work/setzirn.txt
has "setzirn(1) sections" "$text" '^NAME$' '^SYNOPSIS$' '^DESCRIPTION$' '^MODES$' '^OPTIONS$' \
    '^VERIFYING$' '^JSON OUTPUT$' '^EXIT STATUS$' '^FILES$' '^EXAMPLES$' '^SEE ALSO$'
has "setzirn(1) modes" "$text" '^ +List$' '^ +Display$' '^ +Update$' '^ +Verify$'

# Every option of the help text, -h and the long options have their entries
# under OPTIONS ("-h, --help" is the entry of both).
section "$text" OPTIONS >"$work/setzirn-options.txt"
"$setzirn" -h >"$work/setzirn-help.txt"
options=$(sed -n 's/^    \(-[A-Za-z]\)\( .*\)\{0,1\}$/\1/p' "$work/setzirn-help.txt")
if [ -z "$options" ]; then
    fail "options found in the output of setzirn -h"
fi
for option in $options -h; do
    has "setzirn(1) OPTIONS" "$work/setzirn-options.txt" "^ +$option(,| |\$)"
done
for option in --help --json --verify --version --metrics --source --no-record --read --history; do
    has "setzirn(1) OPTIONS" "$work/setzirn-options.txt" "^ +(-[A-Za-z], )?$option( |\$)"
done

# The exit status table: one row per code, 0 to 7.
section "$text" "EXIT STATUS" >"$work/setzirn-exit.txt"
for code in 0 1 2 3 4 5 6 7; do
    has "setzirn(1) EXIT STATUS" "$work/setzirn-exit.txt" "^ *[|│]$code +[|│]"
done
has "setzirn(1) exit status 1" "$work/setzirn-exit.txt" 'no board at the index' \
    'longer than 255 characters'
# Every member of the JSON documents has its entry under JSON OUTPUT.
section "$text" "JSON OUTPUT" >"$work/setzirn-json.txt"
has "setzirn(1) JSON OUTPUT" "$work/setzirn-json.txt" '^ +schema$' '^ +boards$' '^ +board$' \
    '^ +board\.slots\[\]$' '^ +verify$' '^ +verify\.slots\[\]$' '^ +error$'
for member in index type type_name master_version slots slot module_id function function_name \
    version identical read_failure offset path bytes sha256 compared_bytes first_difference \
    expected found differing_bytes exit message; do
    has "setzirn(1) JSON OUTPUT" "$work/setzirn-json.txt" "(^| )$member[:, ]"
done
has "setzirn(1) device nodes" "$text" '/dev/korvel_0' '/dev/korvel_15'
has "setzirn(1) image sizes" "$text" '14751 bytes' '28941 bytes' '158224 bytes'
has "setzirn(1) see also" "$text" 'zirnsim\(1\)'

# --- zirnsim(1) ---------------------------------------------------------------
text=$work/zirnsim.txt
has "zirnsim(1) sections" "$text" '^NAME$' '^SYNOPSIS$' '^DESCRIPTION$' '^SUBCOMMANDS$' \
    '^ENVIRONMENT$' '^RACK FOLDER$' '^EXIT STATUS$' '^FILES$' '^EXAMPLES$' '^SEE ALSO$'

# Every subcommand that zirnsim --help lists has its entry under
# SUBCOMMANDS, and every option of its own --help is documented.
section "$text" SUBCOMMANDS >"$work/zirnsim-subcommands.txt"
"$zirnsim" --help >"$work/zirnsim-help.txt"
subcommands=$(awk '/^Subcommands:/ { inside = 1; next } inside && NF { print $1 }' \
    "$work/zirnsim-help.txt")
if [ -z "$subcommands" ]; then
    fail "subcommands found in the output of zirnsim --help"
fi
for subcommand in $subcommands; do
    has "zirnsim(1) SUBCOMMANDS" "$work/zirnsim-subcommands.txt" "^ {7}$subcommand( |\$)"
    "$zirnsim" "$subcommand" --help >"$work/zirnsim-$subcommand-help.txt"
    for option in $(grep -Eo -- '^  -[-a-z]+(,--[a-z]+)?' "$work/zirnsim-$subcommand-help.txt" |
        tr ',' '\n' | sed 's/^ *//' | grep -v -- '^-h$\|^--help$'); do
        has "zirnsim(1) $subcommand" "$work/zirnsim-subcommands.txt" "(^| |\\[)$option( |\$)"
    done
done
section "$text" ENVIRONMENT >"$work/zirnsim-environment.txt"
has "zirnsim(1) ENVIRONMENT" "$work/zirnsim-environment.txt" '^ +ZIRNSIM_RACK$' \
    '^ +ZIRNSIM_TRACE$' '^ +ZIRNSIM_REALTIME$'
section "$text" "RACK FOLDER" >"$work/zirnsim-rack.txt"
has "zirnsim(1) RACK FOLDER" "$work/zirnsim-rack.txt" '^ +rack\.json$' '^ +board-N\.mem$' \
    '^ +board-N\.ids$'
has "zirnsim(1) see also" "$text" 'setzirn\(1\)'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
