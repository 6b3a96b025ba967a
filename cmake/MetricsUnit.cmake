# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# The metrics service names the helper and the tool by their installed
# paths, so it is configured for the prefix it is installed under. Included
# by cmake/Install.cmake at configure time (the unit as the packages, under
# /usr, install it: the tests read that one) and by the install itself
# (`make install PREFIX=...`, `cmake --install --prefix`, CPack, which
# installs under /usr into its staging DESTDIR), where CMAKE_INSTALL_PREFIX
# is the prefix of that install.

# zirn_configure_metrics_unit(TEMPLATE PREFIX BINDIR LIBEXECDIR OUTPUT)
function(zirn_configure_metrics_unit template prefix bindir libexecdir output)
  foreach(name IN ITEMS bindir libexecdir)
    if(NOT IS_ABSOLUTE "${${name}}")
      set(${name} "${prefix}/${${name}}")
    endif()
  endforeach()
  set(ZIRN_UNIT_SETZIRN "${bindir}/setzirn")
  set(ZIRN_UNIT_METRICS_WRITE "${libexecdir}/zirn-metrics-write")
  configure_file("${template}" "${output}" @ONLY)
endfunction()

# zirn_install_metrics_unit(TEMPLATE BINDIR LIBEXECDIR UNITDIR WORKDIR): at
# install time, the unit for this install's prefix into UNITDIR under it.
# Installs of one build tree may run side by side (the packages and the
# tests of installing): each configures its unit in a folder of its own,
# named for its destination.
function(zirn_install_metrics_unit template bindir libexecdir unitdir workdir)
  string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(configured "${workdir}/${destination}/zirn-metrics.service")
  zirn_configure_metrics_unit("${template}" "${CMAKE_INSTALL_PREFIX}" "${bindir}" "${libexecdir}"
                              "${configured}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${unitdir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${configured}")
endfunction()
