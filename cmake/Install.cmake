# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Installation: where setzirn and zirnsim land under a prefix, the manual
# pages built from their scdoc sources, and the tests of installing and
# packaging.
#
#   component setzirn   bin/setzirn
#                       share/man/man1/setzirn.1.gz
#                       share/bash-completion/completions/setzirn
#                       lib/udev/rules.d/60-setzirn.rules
#                       lib/sysusers.d/setzirn.conf
#                       lib/tmpfiles.d/setzirn.conf
#                       lib/systemd/system/zirn-metrics.service (from its .in, for the prefix)
#                       lib/systemd/system/zirn-metrics.timer
#                       libexec/setzirn/zirn-metrics-write
#                       share/doc/setzirn/copyright
#   component zirnsim   bin/zirnsim
#                       lib/zirnsim/libzirnsim.so
#                       share/man/man1/zirnsim.1.gz
#                       share/doc/zirnsim/copyright
#
# `cmake --install build --prefix P` installs both; `--component setzirn`
# installs the tool alone. The Debian packages (cmake/Packaging.cmake) are
# made of the same two components.
include(GNUInstallDirs)

# zirnsim finds its preload library at ../lib/zirnsim/ from its own
# executable, so this path is fixed: never the multiarch CMAKE_INSTALL_LIBDIR.
set(ZIRN_INSTALL_PRIVATE_LIBDIR lib/zirnsim)
# bash-completion loads a command's completion on first use from this
# directory of the prefix it was installed in.
set(ZIRN_INSTALL_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(ZIRN_INSTALL_MAN1DIR ${CMAKE_INSTALL_MANDIR}/man1)
# Where the metrics service's helper lands; the service is configured with
# its path under the install prefix (cmake/MetricsUnit.cmake).
set(ZIRN_INSTALL_LIBEXECDIR libexec/setzirn)
include(${PROJECT_SOURCE_DIR}/cmake/MetricsUnit.cmake)
set(ZIRN_METRICS_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/zirn-metrics.service.in)
# The unit as the packages install it, under /usr: what the monitoring tests
# read and run.
set(ZIRN_PACKAGED_METRICS_UNIT ${CMAKE_BINARY_DIR}/packaging/zirn-metrics.service)
zirn_configure_metrics_unit(${ZIRN_METRICS_UNIT_TEMPLATE} /usr ${CMAKE_INSTALL_BINDIR}
                            ${ZIRN_INSTALL_LIBEXECDIR} ${ZIRN_PACKAGED_METRICS_UNIT})

# --- Manual pages ----------------------------------------------------------
# Each man/NAME.1.scd becomes build/NAME.1 (to read with `man -l`) and
# build/NAME.1.gz (installed: man pages ship compressed on Debian).
find_program(ZIRN_SCDOC scdoc)
if(NOT ZIRN_SCDOC)
  message(FATAL_ERROR "scdoc not found: it turns man/*.scd into the manual pages. "
                      "Install it with `sh tools/install-deps.sh` (as root) or `apt-get install scdoc`.")
endif()
find_program(ZIRN_GZIP gzip REQUIRED)

set(ZIRN_MANPAGES setzirn zirnsim)
set(ZIRN_MANPAGE_OUTPUTS "")
foreach(page IN LISTS ZIRN_MANPAGES)
  set(source ${PROJECT_SOURCE_DIR}/man/${page}.1.scd)
  # The sources carry @PROJECT_VERSION@ in their footer.
  set(configured ${CMAKE_BINARY_DIR}/man/${page}.1.scd)
  set(roff ${CMAKE_BINARY_DIR}/${page}.1)
  configure_file(${source} ${configured} @ONLY)
  set(scdoc_input ${configured})
  if(page STREQUAL "zirnsim")
    # zirnsim(1) lists the board options and faults from the simulator's own
    # table of them (sim/known_settings.h), which the parser reads.
    set(scdoc_input ${CMAKE_BINARY_DIR}/man/${page}.1.full.scd)
    add_custom_command(
      OUTPUT ${scdoc_input}
      COMMAND zirnsim_settings_manual ${configured} ${scdoc_input}
      DEPENDS zirnsim_settings_manual ${configured}
      COMMENT "Listing the board settings in ${page}.1"
      VERBATIM)
  endif()
  # scdoc reads standard input and writes standard output. It turns
  # hyphenation off at the top of the page, but the .TH macro that follows
  # turns it on again, and groff then splits names like KORVEL and
  # /dev/korvel_N at line ends: sed turns it off after .TH. The page is
  # written to a temporary file first, so that a failed run leaves no half
  # page that make would take for up to date. gzip -n keeps the name and
  # time out of the archive: the same page gives the same bytes.
  add_custom_command(
    OUTPUT ${roff} ${roff}.gz
    COMMAND sh -c "\"$0\" <\"$1\" >\"$2.tmp\" && sed -i '/^\\.TH /a .nh' \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            ${ZIRN_SCDOC} ${scdoc_input} ${roff}
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" >\"$1.gz.tmp\" && mv \"$1.gz.tmp\" \"$1.gz\"" ${ZIRN_GZIP}
            ${roff}
    DEPENDS ${scdoc_input}
    COMMENT "Building manual page ${page}.1"
    VERBATIM)
  list(APPEND ZIRN_MANPAGE_OUTPUTS ${roff} ${roff}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${ZIRN_MANPAGE_OUTPUTS})

# --- setzirn ---------------------------------------------------------------
install(TARGETS setzirn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT setzirn)
install(FILES ${CMAKE_BINARY_DIR}/setzirn.1.gz DESTINATION ${ZIRN_INSTALL_MAN1DIR}
        COMPONENT setzirn)
install(FILES ${PROJECT_SOURCE_DIR}/completion/setzirn DESTINATION ${ZIRN_INSTALL_COMPLETIONDIR}
        COMPONENT setzirn)
# The board nodes go to the group zirn (mode 0660), which the sysusers entry
# creates: operators in that group need no root rights. Both directories are
# the packaged ones under /usr, fixed whatever the libdir.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-setzirn.rules DESTINATION lib/udev/rules.d
        COMPONENT setzirn)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/setzirn.sysusers DESTINATION lib/sysusers.d
        RENAME setzirn.conf COMPONENT setzirn)
# The state folder /var/lib/zirn/boards, group zirn, made at boot and by the
# package's postinst.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/setzirn.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME setzirn.conf COMPONENT setzirn)
# The metrics for the node exporter's textfile collector: a timer, never
# enabled by the package, its service and the helper that writes the file
# whole. systemd reads units from lib/systemd/system of /usr and of
# /usr/local; on a merged /usr it is also /lib/systemd/system.
# The service is configured by the install, for the prefix it installs
# under.
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/MetricsUnit.cmake\")
zirn_install_metrics_unit(\"${ZIRN_METRICS_UNIT_TEMPLATE}\" \"${CMAKE_INSTALL_BINDIR}\"
  \"${ZIRN_INSTALL_LIBEXECDIR}\" lib/systemd/system \"${CMAKE_BINARY_DIR}/install-units\")"
        COMPONENT setzirn)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zirn-metrics.timer DESTINATION lib/systemd/system
        COMPONENT setzirn)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/zirn-metrics-write
        DESTINATION ${ZIRN_INSTALL_LIBEXECDIR} COMPONENT setzirn)
# The license, where Debian looks for a package's: its copyright file in
# the machine-readable form, share/doc/PACKAGE/copyright.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/setzirn COMPONENT setzirn)

# --- zirnsim ---------------------------------------------------------------
install(TARGETS zirnsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zirnsim)
# The library is only ever preloaded by path, never linked against, so it
# has no version and no links; and no execute bit, as Debian installs
# shared objects.
install(TARGETS zirnsim_preload
        LIBRARY DESTINATION ${ZIRN_INSTALL_PRIVATE_LIBDIR} COMPONENT zirnsim
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_BINARY_DIR}/zirnsim.1.gz DESTINATION ${ZIRN_INSTALL_MAN1DIR}
        COMPONENT zirnsim)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zirnsim COMPONENT zirnsim)

# --- Tests -----------------------------------------------------------------
# Skipped tests exit with 77, the code automake made the custom.
if(ZIRN_TESTS)
  set(ZIRN_PACKAGING_TESTS ${PROJECT_SOURCE_DIR}/tests/packaging)

  add_test(NAME packaging.completion
           COMMAND bash ${ZIRN_PACKAGING_TESTS}/test_completion.sh
                   ${PROJECT_SOURCE_DIR}/completion/setzirn)

  # What `make demo` installs and builds, read from the Makefile.
  add_test(NAME packaging.demo-targets
           COMMAND sh ${ZIRN_PACKAGING_TESTS}/test_demo_targets.sh ${PROJECT_SOURCE_DIR})

  # `make install PREFIX=/usr/local` into a DESTDIR: the units name the
  # programs installed under that prefix.
  add_test(NAME packaging.install-prefix
           COMMAND sh ${ZIRN_PACKAGING_TESTS}/test_install_prefix.sh ${CMAKE_BINARY_DIR})

  add_test(NAME packaging.manpages
           COMMAND sh ${ZIRN_PACKAGING_TESTS}/test_manpages.sh ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:setzirn> $<TARGET_FILE:zirnsim>)
  set_tests_properties(packaging.manpages PROPERTIES SKIP_RETURN_CODE 77)

  # Packages are release artifacts: a sanitizer build is never packaged, and
  # its binaries would not even start outside the build's environment.
  if(NOT ZIRN_SANITIZE)
    # The README's commands, as written, against this build (a sanitizer
    # build's tool does not start under the simulator's preload alone).
    add_test(NAME packaging.readme
             COMMAND sh ${ZIRN_PACKAGING_TESTS}/test_readme.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(packaging.readme PROPERTIES TIMEOUT 600)
    # In parts: one per package makes it, the fixture of the two that look
    # into both; the installation needs none. cpack first brings the whole
    # build tree up to date, then strips and scans the libraries: alone,
    # not beside the other package's cpack and other tests, it takes a few
    # seconds instead of twenty.
    foreach(part IN ITEMS make-setzirn make-zirnsim contents at-work install)
      add_test(NAME packaging.deb.${part}
               COMMAND sh ${ZIRN_PACKAGING_TESTS}/test_package.sh ${CMAKE_BINARY_DIR}
                       ${PROJECT_VERSION} ${part})
      set_tests_properties(packaging.deb.${part} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
    set_tests_properties(packaging.deb.make-setzirn packaging.deb.make-zirnsim
                         PROPERTIES FIXTURES_SETUP debian_packages RUN_SERIAL ON)
    set_tests_properties(packaging.deb.contents packaging.deb.at-work
                         PROPERTIES FIXTURES_REQUIRED debian_packages)
  endif()
endif()
