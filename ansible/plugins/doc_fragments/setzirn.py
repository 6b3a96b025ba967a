# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The option every module of the collection has: which setzirn it runs.
    DOCUMENTATION = r'''
options:
  setzirn:
    description:
      - Path of the C(setzirn) executable on the managed host.
      - By default the one found on the C(PATH) of the task's environment.
    type: path
'''
