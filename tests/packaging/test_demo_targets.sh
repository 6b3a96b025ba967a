#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# `make demo` builds what the demo runs and nothing else, and installs only
# what that build needs; `make install` installs that same build, and
# `make ansible` installs only what building the collection needs: read from
# what make would do (make -n) and from the package lists of
# tools/install-deps.sh, without building anything.
#
#   test_demo_targets.sh SOURCE_DIR
set -u
source=${1:?usage: test_demo_targets.sh SOURCE_DIR}

passed=0
failed=0
check() {
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
        echo "ok - $1"
    else
        failed=$((failed + 1))
        echo "FAILED - $1: expected '$3', got '$2'"
    fi
}

plan=$(make -n -C "$source" --no-print-directory demo BUILD_DEMO=demo-build JOBS=2 CMAKE_ARGS=)
check "make demo installs the demo's packages" \
    "$(printf '%s\n' "$plan" | grep 'install-deps' || true)" "sh tools/install-deps.sh demo"
check "make demo configures without the test suite" \
    "$(printf '%s\n' "$plan" | grep '^cmake -S' || true)" \
    "cmake -S . -B demo-build -DZIRN_TESTS=OFF  >/dev/null"
check "make demo builds the tool, the simulator, its preload library and the manual pages alone" \
    "$(printf '%s\n' "$plan" | grep '^cmake --build' || true)" \
    "cmake --build demo-build -j 2 --target setzirn zirnsim zirnsim_preload manpages"
check "make demo runs the demo on that build" \
    "$(printf '%s\n' "$plan" | grep 'demo\.sh' || true)" "sh tools/demo.sh demo-build"
check "make demo does nothing else" "$(printf '%s\n' "$plan" | wc -l | tr -d ' ')" 4

plan=$(make -n -C "$source" --no-print-directory install BUILD_DEMO=demo-build JOBS=2 CMAKE_ARGS= \
    PREFIX=/opt/zirn)
check "make install installs the demo's packages" \
    "$(printf '%s\n' "$plan" | grep 'install-deps' || true)" "sh tools/install-deps.sh demo"
check "make install builds without the test suite" \
    "$(printf '%s\n' "$plan" | grep '^cmake -S' || true)" \
    "cmake -S . -B demo-build -DZIRN_TESTS=OFF  >/dev/null"
check "make install installs that build" \
    "$(printf '%s\n' "$plan" | grep '^cmake --install' || true)" \
    "cmake --install demo-build --prefix /opt/zirn"

plan=$(make -n -C "$source" --no-print-directory ansible BUILD=out)
check "make ansible installs what building the collection needs" \
    "$(printf '%s\n' "$plan" | grep 'install-deps' || true)" "sh tools/install-deps.sh ansible"
ansible_packages=$(sed -n 's/^ANSIBLE_PACKAGES="\(.*\)"$/\1/p' "$source/tools/install-deps.sh")
check "the collection needs ansible-core alone" "$ansible_packages" "ansible-core"

# The demo's packages hold none that only the checks need.
demo_packages=$(sed -n 's/^DEMO_PACKAGES="\(.*\)"$/\1/p' "$source/tools/install-deps.sh")
check "install-deps.sh has its list of the demo's packages" \
    "$([ -n "$demo_packages" ] && echo yes)" yes
for p in $demo_packages; do
    case $p in
    *gtest* | *gmock* | googletest | *benchmark* | clang | libclang-* | *dbus* | valgrind | dpkg-dev)
        check "the demo does not install $p" "$p" "(none)" ;;
    esac
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
