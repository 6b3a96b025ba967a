#!/bin/sh
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
#
# The collection's own integration targets (ansible/tests/integration), run
# by `ansible-test integration --local` as a collection's maintainers run
# them: from a copy of the collection in an ansible_collections tree, with
# the setzirn and zirnsim under test first on the PATH and nothing of this
# shell's environment but the locale.
#
#     integration_test.sh SETZIRN ZIRNSIM COLLECTION
#
# Exits 77, skipped, when ansible-test is not installed.
set -eu

ANSIBLE_TEST=/usr/bin/ansible-test
SYSTEM_PYTHON=/usr/bin/python3
if [ ! -x "$ANSIBLE_TEST" ]; then
    echo "skipped: $ANSIBLE_TEST is missing (Debian package ansible-core)"
    exit 77
fi
setzirn=$(realpath "$1")
zirnsim=$(realpath "$2")
collection=$(realpath "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/zirn-integration-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
copy="$work/collections/ansible_collections/zirn/boards"
mkdir -p "$(dirname "$copy")" "$work/bin" "$work/home"
cp -R "$collection" "$copy"
rm -rf -- "$copy/tests/output"
# zirnsim finds its preload library beside the file the link names.
ln -s "$setzirn" "$work/bin/setzirn"
ln -s "$zirnsim" "$work/bin/zirnsim"
python=$("$SYSTEM_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
cd "$copy"
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" LANG=C.UTF-8 \
    "$ANSIBLE_TEST" integration --local --python "$python" --color no
