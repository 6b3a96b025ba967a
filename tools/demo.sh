#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Demo: a simulated rack with one board of each type; list it, show every
# board, update the four boards that setzirn serves and show them again.
set -u
BUILD=${1:-build}
SETZIRN="$BUILD/setzirn"
ZIRNSIM="$BUILD/zirnsim"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-demo-XXXXXX")
RACK="$WORK/rack"
trap 'rm -rf "$WORK"' EXIT

say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() { say "setzirn $*"; "$ZIRNSIM" run "$RACK" -- "$SETZIRN" "$@"; echo "(exit code $?)"; }

"$ZIRNSIM" rack "$RACK" \
    --board 0=korvel-10k10 --modules 0=SC10,TL12,SI11,PW10 \
    --board 1=korvel-10k20 --modules 1=SC11,TL12,SI10,ET10 \
    --board 2=dorvak \
    --board 3=lundra --option 3:master=0x3231 --modules 3=SC10,DI10,SN10,PW10 \
    --board 4=pellan --option 4:master=0x3231 --modules 4=IZ10,TL12,CH10,SB10 || exit 1

run -d
for b in 0 1 2 3 4; do run -b "$b" -d; done

# Four new images per board: the board reports them once it has reloaded.
for spec in "0 0 BM21 DI22 EN23 IC24" "1 1 ET31 TL32 SI33 PW34" \
            "3 3 CH41 TL42 SN43 TO44" "4 4 PT51 SB52 SC53 IZ54"; do
    set -- $spec
    board=$1 type=$2; shift 2
    files=""
    slot=0
    for id in "$@"; do
        f="$WORK/b${board}-m${slot}.rbf"
        "$ZIRNSIM" image --type "$type" --module "$id" -o "$f" || exit 1
        files="$files -f $f"
        slot=$((slot + 1))
    done
    # shellcheck disable=SC2086
    run -b "$board" $files
    echo
done
run -d
