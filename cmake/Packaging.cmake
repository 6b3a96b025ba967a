# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Debian packages, one per install component (cmake/Install.cmake):
#
#   setzirn_<version>-<release>_<arch>.deb   the tool, section utils
#   zirnsim_<version>-<release>_<arch>.deb   the board simulator, section devel
#
# `make package` (cpack -G DEB in the build tree) writes them into the build
# directory. The packages install under /usr, the DEB generator's prefix.
set(CPACK_GENERATOR DEB)
# Values reach cpack as written here, whatever characters they hold.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME setzirn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZIRN_PACKAGE_CONTACT "setzirn maintainers <setzirn@example.org>"
    CACHE STRING "Maintainer field of the Debian packages: name <address>")
set(CPACK_PACKAGE_CONTACT ${ZIRN_PACKAGE_CONTACT})
# Each package's description below starts with its own one-line summary. A
# project-wide summary would be put in front of both, so there is none.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL setzirn zirnsim)
# name_version-release_arch.deb, as dpkg-buildpackage names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The architecture is left to CPack, which asks `dpkg --print-architecture`.
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: as dpkg-shlibdeps finds them from the libraries the binaries load
# (it comes with dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The build is RelWithDebInfo by default; packages carry no debug sections.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_SETZIRN_PACKAGE_NAME setzirn)
set(CPACK_DEBIAN_SETZIRN_PACKAGE_SECTION utils)
# The tool loads libsystemd (dlopen) only when an update takes the shutdown
# inhibitor, so dpkg-shlibdeps does not see it: it is named here, from the
# version that has every sd-bus function the inhibitor calls. The libraries
# that dpkg-shlibdeps finds are added after it.
set(CPACK_DEBIAN_SETZIRN_PACKAGE_DEPENDS "libsystemd0 (>= 241)")
# postinst creates the group zirn of the udev rule and the state folder when
# the package is installed; prerm stops the metrics timer when it is removed.
set(CPACK_DEBIAN_SETZIRN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                               ${PROJECT_SOURCE_DIR}/packaging/prerm)
# zirn-metrics.timer writes its file for the node exporter's textfile
# collector.
set(CPACK_DEBIAN_SETZIRN_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_DEBIAN_SETZIRN_DESCRIPTION
    "load FPGA function modules onto ZIRN industrial I/O boards
setzirn lists the ZIRN boards that the board driver knows, shows the
function modules loaded in the four module slots of a board, and writes four
new module images (.rbf files) into a board's configuration memory: it checks
their sizes, erases the memory, programs each image and verifies it byte for
byte, and makes the board reload its FPGAs. Every wait has a time limit and
the exit code tells a script what happened. While it writes a board, it
holds a systemd-logind inhibitor lock against shutdown and sleep.

It serves the KORVEL (10K10 and 10K20), LUNDRA and PELLAN boards through the
board driver's device nodes /dev/korvel_0 to /dev/korvel_15.

The timer zirn-metrics.timer, which the package leaves disabled, writes
every board's modules, unfinished updates and flash wear as metrics for the
Prometheus node exporter's textfile collector.")

set(CPACK_DEBIAN_ZIRNSIM_PACKAGE_NAME zirnsim)
set(CPACK_DEBIAN_ZIRNSIM_PACKAGE_SECTION devel)
# The simulator runs any program, but it is made to try setzirn with.
set(CPACK_DEBIAN_ZIRNSIM_PACKAGE_SUGGESTS setzirn)
set(CPACK_DEBIAN_ZIRNSIM_DESCRIPTION
    "simulated ZIRN boards to try and test setzirn without hardware
zirnsim stands in for the ZIRN board driver and its boards. A simulated rack
is a folder that holds its description and each board's configuration
memory, so what one run writes, the next one reads. zirnsim runs an
unchanged program against such a rack by preloading a library that answers
its board requests, on a virtual clock: time limits of seconds pass in a
fraction of a real one.

It makes racks and sample module images, shows what the boards hold, makes
a board misbehave on request and traces every driver request.")

# `make package_source`: the source tree, without version control data and
# build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME setzirn-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/\\.cache/" "/build[^/]*/")

include(CPack)
