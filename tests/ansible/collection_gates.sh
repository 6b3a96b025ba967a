#!/bin/sh
# Copyright (C) 2026 The setzirn developers
# SPDX-License-Identifier: GPL-3.0-or-later

# The Ansible ecosystem's own gates on the collection as users get it: built
# with ansible-galaxy, installed, and checked where it is installed
# (ansible_collections/zirn/boards, as ansible-test needs).
#
#   collection_gates.sh COLLECTION_SOURCE sanity|lint
#
# sanity: `ansible-test sanity --local` with Debian's tools (sanity_venvs.py
# beside this script prepares ansible-test's environments with them).
# lint:   `ansible-lint --profile production`.
# Everything runs in a temporary HOME: the installed collection, ansible-test's
# environments and ansible-lint's cache. Exits 77 (skipped) when a tool is
# missing (tools/install-deps.sh installs them).
set -u

usage="usage: collection_gates.sh COLLECTION_SOURCE sanity|lint"
source=${1:?$usage}
part=${2:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$source" && pwd)

# Debian's ansible and Python only: a Python of the user's own earlier on the
# PATH would have none of Debian's tools.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
python=/usr/bin/python3
case $part in
sanity) tools="ansible-galaxy ansible-test" ;;
lint) tools="ansible-galaxy ansible-lint" ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
for tool in $tools; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed (tools/install-deps.sh installs it): skipped"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zirn-collection-gates-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
HOME=$work/home
export HOME PATH PYTHONDONTWRITEBYTECODE=1
mkdir -p "$HOME"

ansible-galaxy collection build "$source" --output-path "$work" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
ansible-galaxy collection install "$work"/zirn-boards-*.tar.gz >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
installed=$HOME/.ansible/collections/ansible_collections/zirn/boards
cd "$installed" || exit 1

case $part in
sanity)
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || exit 1
    "$python" "$here/sanity_venvs.py" "$installed" || exit 1
    exec ansible-test sanity --local --python "$version" --color no
    ;;
lint)
    # Offline: the collection depends on nothing that Galaxy would have to
    # bring.
    exec ansible-lint --profile production --offline --nocolor
    ;;
esac
