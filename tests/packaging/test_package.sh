#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# The Debian packages, made from the build tree as `make package` makes
# them: their names, control fields and file lists, and what they hold at
# work. Each package is unpacked into a folder of its own (no root, no dpkg
# database), its setzirn shows its help, and its zirnsim runs its setzirn
# through an update of a simulated board. Then `cmake --install` into a
# prefix, per component, as `make install` does it.
#
#   test_package.sh BUILD_DIR VERSION PART
#
# PART is one of the parts, each a CTest entry of its own: `make-setzirn` and
# `make-zirnsim` make the two packages into BUILD_DIR/package-test, where
# `contents` (control fields and files) and `at-work` (the unpacked
# programs) find them; `install` needs none. Exits 77 (skipped) where dpkg-deb is missing: no Debian system.
set -u

usage="usage: test_package.sh BUILD_DIR VERSION make-setzirn|make-zirnsim|contents|at-work|install"
build=${1:?$usage}
version=${2:?$usage}
part=${3:?$usage}

if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "dpkg-deb is not installed: no Debian packages to test here, skipped"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/setzirn-package-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
arch=$(dpkg --print-architecture) || exit 1
packages=$build/package-test
# What every package may depend on: the C and C++ runtimes; the libraries a
# package needs besides are named where it is checked.
runtime="libc6 libstdc++6 libgcc-s1"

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
# check NAME EXPECTED GOT
check() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        fail "$1: expected '$2', got '$3'"
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# make-NAME: package NAME, into a folder of the test's own (a `make package`
# running meanwhile keeps its own), BUILD_DIR/package-test/NAME.
make_package() {
    rm -rf "${packages:?}/$1"
    if ! (cd "$build" && cpack -G DEB -B "$packages/$1" -D CPACK_COMPONENTS_ALL="$1" \
        --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1; then
        sed 's/^/    /' "$work/cpack.log"
        fail "cpack -G DEB makes the package $1"
        return
    fi
    pass "cpack -G DEB makes the package $1"
}

# deb_of NAME: the package file that make-NAME writes.
deb_of() {
    echo "$packages/$1/$1_${version}-1_${arch}.deb"
}

# check_package NAME SECTION LIBRARIES FILE...: the control fields and the
# exact list of files of package NAME; LIBRARIES are the packages besides the
# runtimes that it must depend on (and the only others it may), FILE is
# "MODE PATH".
check_package() {
    name=$1
    section=$2
    libraries=$3
    shift 3
    deb=$(deb_of "$name")
    if [ ! -f "$deb" ]; then
        fail "$name: $deb is made ($(ls "$packages/$name"))"
        return
    fi
    pass "$name: $(basename "$deb") is made"

    check "$name: Package" "$name" "$(dpkg-deb -f "$deb" Package)"
    check "$name: Version" "$version-1" "$(dpkg-deb -f "$deb" Version)"
    check "$name: Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
    check "$name: Section" "$section" "$(dpkg-deb -f "$deb" Section)"
    check "$name: Priority" optional "$(dpkg-deb -f "$deb" Priority)"
    case $(dpkg-deb -f "$deb" Maintainer) in
    *?" <"?*@?*">") pass "$name: Maintainer is a name and an address" ;;
    *) fail "$name: Maintainer is a name and an address: $(dpkg-deb -f "$deb" Maintainer)" ;;
    esac
    # A synopsis of its own, then an extended description.
    dpkg-deb -f "$deb" Description >"$work/$name.description"
    synopsis=$(head -n 1 "$work/$name.description")
    case $synopsis in
    *CMake* | "") fail "$name: Description has a synopsis of its own: '$synopsis'" ;;
    *) pass "$name: Description has a synopsis of its own" ;;
    esac
    if [ "$(wc -l <"$work/$name.description")" -ge 3 ]; then
        pass "$name: Description has an extended description"
    else
        fail "$name: Description has an extended description"
    fi

    # Depends, as dpkg-shlibdeps found them: the C library, the C++ runtime
    # and the package's libraries, nothing more.
    depends=$(dpkg-deb -f "$deb" Depends)
    for needed in libc6 libstdc++6 $libraries; do
        case ", $depends," in
        *", $needed "* | *", $needed,"*) pass "$name: depends on $needed" ;;
        *) fail "$name: depends on $needed: Depends: $depends" ;;
        esac
    done
    for dependency in $(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
        case " $runtime $libraries " in
        *" $dependency "*) ;;
        *) fail "$name: depends on the C and C++ runtimes${libraries:+ and $libraries} only, not $dependency" ;;
        esac
    done

    # The files, their modes and their owner. Directories are left out.
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/$name.files"
    printf '%s\n' "$@" | awk '{ print $1, "root/root", "./usr/" $2 }' | sort >"$work/$name.expected"
    if cmp -s "$work/$name.expected" "$work/$name.files"; then
        pass "$name: the files of the package"
    else
        fail "$name: the files of the package (- expected, + in the package)"
        diff -u "$work/$name.expected" "$work/$name.files" | sed -n 's/^\([-+][^-+]\)/    \1/p'
    fi

    mkdir "$work/$name"
    if dpkg-deb -x "$deb" "$work/$name"; then
        pass "$name: dpkg-deb -x unpacks it"
    else
        fail "$name: dpkg-deb -x unpacks it"
    fi
    # Release binaries carry no debug information.
    for file in "$@"; do
        file=$work/$name/usr/${file#* }
        case $file in
        */bin/* | *.so)
            if readelf -S "$file" 2>/dev/null | grep -q '\.debug_info'; then
                fail "$name: ${file#"$work/$name"} is stripped"
            else
                pass "$name: ${file#"$work/$name"} is stripped"
            fi
            ;;
        esac
    done
}

# contents: the control fields and files of both packages.
check_contents() {
    # The tool takes logind's shutdown inhibitor through sd-bus, which it
    # loads only then: the package names libsystemd0 although the program
    # does not link it.
    check_package setzirn utils "libsystemd0 libmd0" \
        "-rwxr-xr-x bin/setzirn" \
        "-rw-r--r-- share/man/man1/setzirn.1.gz" \
        "-rw-r--r-- share/bash-completion/completions/setzirn" \
        "-rw-r--r-- lib/udev/rules.d/60-setzirn.rules" \
        "-rw-r--r-- lib/sysusers.d/setzirn.conf" \
        "-rw-r--r-- lib/tmpfiles.d/setzirn.conf" \
        "-rw-r--r-- lib/systemd/system/zirn-metrics.service" \
        "-rw-r--r-- lib/systemd/system/zirn-metrics.timer" \
        "-rwxr-xr-x libexec/setzirn/zirn-metrics-write" \
        "-rw-r--r-- share/doc/setzirn/copyright"
    check_package zirnsim devel "" \
        "-rwxr-xr-x bin/zirnsim" \
        "-rw-r--r-- lib/zirnsim/libzirnsim.so" \
        "-rw-r--r-- share/man/man1/zirnsim.1.gz" \
        "-rw-r--r-- share/doc/zirnsim/copyright"
    check_copyright setzirn
    check_copyright zirnsim
    check "setzirn: Depends names libsystemd0 from 241 on" "libsystemd0 (>= 241)" \
        "$(dpkg-deb -f "$(deb_of setzirn)" Depends | tr ',' '\n' | sed 's/^ *//' | grep '^libsystemd0')"
    # ... and the program itself does not link it: list, display and verify
    # load nothing of it.
    needed=$(readelf -d "$work/setzirn/usr/bin/setzirn" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    case " $needed " in
    *" libmd.so.0 "*) case " $needed " in
        *libsystemd*) fail "setzirn: the program does not link libsystemd: $needed" ;;
        *) pass "setzirn: the program does not link libsystemd" ;;
        esac ;;
    *) fail "setzirn: the program's libraries can be read: '$needed'" ;;
    esac
    check "setzirn: Suggests" prometheus-node-exporter \
        "$(dpkg-deb -f "$(deb_of setzirn)" Suggests 2>/dev/null)"
    check "zirnsim: Suggests" setzirn \
        "$(dpkg-deb -f "$(deb_of zirnsim)" Suggests 2>/dev/null)"

    # Operators without root rights: the board nodes go to the group zirn, which
    # the package creates when it is configured.
    deb=$(deb_of setzirn)
    check "setzirn: udev rule" 'KERNEL=="korvel_[0-9]*", GROUP="zirn", MODE="0660"' \
        "$(grep -v '^#' "$work/setzirn/usr/lib/udev/rules.d/60-setzirn.rules" 2>/dev/null)"
    check "setzirn: sysusers entry" "g zirn -" \
        "$(grep -v '^#' "$work/setzirn/usr/lib/sysusers.d/setzirn.conf" 2>/dev/null)"
    if dpkg-deb -I "$deb" postinst 2>/dev/null | grep -q 'systemd-sysusers setzirn.conf'; then
        pass "setzirn: postinst creates the group"
    else
        fail "setzirn: postinst creates the group"
    fi
    # The service names the programs where the package puts them.
    check "setzirn: the service runs the packaged helper and tool" \
        "/usr/libexec/setzirn/zirn-metrics-write /usr/bin/setzirn" \
        "$(sed -n 's/^ExecStart=//p' "$work/setzirn/usr/lib/systemd/system/zirn-metrics.service" \
            2>/dev/null | tr ' ' '\n' | grep '^/' | tr '\n' ' ' | sed 's/ $//')"
    check_state_folder "$deb"
    check_timer_disabled "$deb"
}

# check_copyright NAME: the package's license, in Debian's machine-readable
# copyright format, is GPL-3.0-or-later for every file.
check_copyright() {
    copyright=$work/$1/usr/share/doc/$1/copyright
    check "$1: copyright is in the machine-readable format 1.0" \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        "$(head -n 1 "$copyright" 2>/dev/null)"
    check "$1: copyright gives every file the GPL, version 3 or later" "Files: * License: GPL-3+" \
        "$(sed -n '/^Files: \*$/,/^$/p' "$copyright" 2>/dev/null | grep -E '^(Files|License):' | tr '\n' ' ' | sed 's/ $//')"
}

# The tool's state folder, group zirn, never cleaned; postinst makes it once
# the group exists.
check_state_folder() {
    check "setzirn: tmpfiles entry of the state folder" "d /var/lib/zirn/boards 2775 root zirn -" \
        "$(grep -v '^#' "$work/setzirn/usr/lib/tmpfiles.d/setzirn.conf" 2>/dev/null)"
    # postinst run with commands that only log their arguments, in the
    # order they were called.
    mkdir "$work/scripts" "$work/stubs"
    dpkg-deb -e "$1" "$work/scripts"
    for command in systemd-sysusers systemd-tmpfiles udevadm systemctl deb-systemd-helper \
        deb-systemd-invoke getent addgroup; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$work/postinst.calls" \
            >"$work/stubs/$command"
        chmod +x "$work/stubs/$command"
    done
    if PATH="$work/stubs:$(dirname "$(command -v sh)")" sh "$work/scripts/postinst" configure \
        >"$work/postinst.log" 2>&1; then
        pass "setzirn: postinst configure exits with 0"
    else
        fail "setzirn: postinst configure exits with 0: $(cat "$work/postinst.log")"
    fi
    check "setzirn: postinst creates the group, then the state folder" \
        "systemd-sysusers setzirn.conf
systemd-tmpfiles --create setzirn.conf" \
        "$(grep '^systemd-' "$work/postinst.calls" 2>/dev/null)"
}

# Installing the package enables nothing: no maintainer script enables or
# starts the timer, the package holds no link in a .wants or .requires
# folder, and systemctl finds the timer, which can be enabled, disabled in
# the unpacked tree.
check_timer_disabled() {
    if sed 's/#.*//' "$work/scripts/postinst" "$work/scripts/prerm" |
        grep -E -w 'enable|start|deb-systemd-helper|deb-systemd-invoke' >"$work/enables.txt"; then
        fail "setzirn: no maintainer script enables or starts the timer: $(cat "$work/enables.txt")"
    else
        pass "setzirn: no maintainer script enables or starts the timer"
    fi
    links=$(dpkg-deb -c "$1" | awk '$1 ~ /^l/ || $6 ~ /\.(wants|requires)\// { print $6 }')
    check "setzirn: no link and no .wants or .requires folder in the package" "" "$links"
    check "setzirn: the timer is enabled by timers.target" "WantedBy=timers.target" \
        "$(grep '^WantedBy=' "$work/setzirn/usr/lib/systemd/system/zirn-metrics.timer" 2>/dev/null)"
    if command -v systemctl >/dev/null 2>&1; then
        check "setzirn: systemctl finds the unpacked timer disabled" disabled \
            "$(systemctl --root="$work/setzirn" is-enabled zirn-metrics.timer 2>&1)"
    fi
}

# at-work: the unpacked programs at work.
check_at_work() {
    setzirn=$work/setzirn/usr/bin/setzirn
    zirnsim=$work/zirnsim/usr/bin/zirnsim
    for name in setzirn zirnsim; do
        mkdir "$work/$name" &&
            dpkg-deb -x "$(deb_of "$name")" "$work/$name" 2>/dev/null
    done
    if [ ! -x "$setzirn" ] || [ ! -x "$zirnsim" ]; then
        fail "both packages unpacked"
        return
    fi

    # Nothing of the caller's environment may point the programs elsewhere.
    unset LD_PRELOAD LD_LIBRARY_PATH ZIRNSIM_RACK ZIRNSIM_TRACE ZIRNSIM_REALTIME

    "$setzirn" -h >"$work/help.txt" 2>&1
    check "setzirn -h exits with 0" 0 $?
    if grep -q '^Usage:$' "$work/help.txt" && grep -q -- '-f module.rbf' "$work/help.txt"; then
        pass "setzirn -h prints the help text"
    else
        fail "setzirn -h prints the help text: $(cat "$work/help.txt")"
    fi

    "$zirnsim" rack "$work/rack" --board 0=korvel-10k10 >"$work/rack.log" 2>&1
    check "zirnsim rack makes a rack" 0 $?
    # zirnsim finds the library of its own package, ../lib/zirnsim/ from its
    # executable, and no other. (The command's own shell prints LD_PRELOAD.)
    # shellcheck disable=SC2016
    check "zirnsim run preloads the packaged library" \
        "$work/zirnsim/usr/lib/zirnsim/libzirnsim.so" \
        "$("$zirnsim" run "$work/rack" -- sh -c 'printf %s "$LD_PRELOAD"' 2>&1)"

    images=""
    for slot in 0 1 2 3; do
        "$zirnsim" image --type 0 --module TL12 -o "$work/m$slot.rbf" >>"$work/rack.log" 2>&1 ||
            fail "zirnsim image writes m$slot.rbf"
        images="$images -f $work/m$slot.rbf"
    done
    # shellcheck disable=SC2086 # the image paths hold no blanks
    "$zirnsim" run "$work/rack" -- "$setzirn" -b 0 $images >"$work/update.txt" 2>&1
    status=$?
    check "a simulated update with the packaged programs exits with 0" 0 "$status"
    if [ "$status" -ne 0 ]; then
        sed 's/^/    /' "$work/rack.log" "$work/update.txt" | tail -n 20
    fi
    # The board now runs the four new modules.
    sed -n '/^New configuration:$/,$p' "$work/update.txt" >"$work/new.txt"
    if [ "$(grep -c '^ - Module [0-3]: TL12 (TTL I/O Version 1.2)$' "$work/new.txt")" -eq 4 ]; then
        pass "the update shows the new configuration"
    else
        fail "the update shows the new configuration: $(cat "$work/update.txt")"
    fi
    "$zirnsim" show "$work/rack" >"$work/show.txt" 2>&1
    if grep -q 'images:  slot 0=TL12 slot 1=TL12 slot 2=TL12 slot 3=TL12$' "$work/show.txt"; then
        pass "the board's memory holds the four images"
    else
        fail "the board's memory holds the four images: $(cat "$work/show.txt")"
    fi

    if bash -c '. "$1" && complete -p setzirn' sh \
        "$work/setzirn/usr/share/bash-completion/completions/setzirn" >/dev/null 2>&1; then
        pass "the packaged completion registers itself for setzirn"
    else
        fail "the packaged completion registers itself for setzirn"
    fi
    if command -v man >/dev/null 2>&1; then
        for page in setzirn zirnsim; do
            warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$work/$page/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
            check "the packaged $page.1.gz renders without warnings" "" "$warnings"
        done
    fi
}

# install_files PREFIX: the files under PREFIX, relative to it.
install_files() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | sort)
}
# install: cmake --install, as `make install PREFIX=...`.
check_install() {
    cmake --install "$build" --prefix "$work/prefix" --component setzirn >/dev/null 2>&1
    check "cmake --install --component setzirn" \
        "bin/setzirn lib/systemd/system/zirn-metrics.service lib/systemd/system/zirn-metrics.timer lib/sysusers.d/setzirn.conf lib/tmpfiles.d/setzirn.conf lib/udev/rules.d/60-setzirn.rules libexec/setzirn/zirn-metrics-write share/bash-completion/completions/setzirn share/doc/setzirn/copyright share/man/man1/setzirn.1.gz" \
        "$(install_files "$work/prefix" | tr '\n' ' ' | sed 's/ $//')"
    cmake --install "$build" --prefix "$work/prefix" >/dev/null 2>&1
    check "cmake --install, both components" \
        "bin/setzirn bin/zirnsim lib/systemd/system/zirn-metrics.service lib/systemd/system/zirn-metrics.timer lib/sysusers.d/setzirn.conf lib/tmpfiles.d/setzirn.conf lib/udev/rules.d/60-setzirn.rules lib/zirnsim/libzirnsim.so libexec/setzirn/zirn-metrics-write share/bash-completion/completions/setzirn share/doc/setzirn/copyright share/doc/zirnsim/copyright share/man/man1/setzirn.1.gz share/man/man1/zirnsim.1.gz" \
        "$(install_files "$work/prefix" | tr '\n' ' ' | sed 's/ $//')"
    "$work/prefix/bin/zirnsim" rack "$work/rack" --board 0=korvel-10k10 >/dev/null 2>&1
    # shellcheck disable=SC2016
    check "the installed zirnsim finds the installed library" \
        "$work/prefix/lib/zirnsim/libzirnsim.so" \
        "$("$work/prefix/bin/zirnsim" run "$work/rack" -- sh -c 'printf %s "$LD_PRELOAD"' 2>&1)"
}

case $part in
make-setzirn | make-zirnsim) make_package "${part#make-}" ;;
contents) check_contents ;;
at-work) check_at_work ;;
install) check_install ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
finish
