# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The attributes every module of the collection declares, in the words
    # of Ansible's own modules; each module adds how far it supports check
    # and diff mode. The boards and the tool exist for Linux only.
    DOCUMENTATION = r'''
options: {}
attributes:
  check_mode:
    description: Can run in check_mode and return changed status prediction without modifying target.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check_mode), when in diff mode.
  platform:
    description: Target OS/families that can be operated against.
    support: N/A
    platforms: linux
'''

    # The modules that run setzirn belong to the action group setzirn of
    # meta/runtime.yml, through which module_defaults sets the tool once.
    ACTION_GROUP = r'''
options: {}
attributes:
  action_group:
    description: Use C(group/zirn.boards.setzirn) in C(module_defaults) to set defaults for this module.
    support: full
    membership:
      - zirn.boards.setzirn
'''

    # A module that only reads: check mode is the same run, and there is no
    # change to show.
    INFO_MODULE = r'''
options: {}
attributes:
  check_mode:
    support: full
    details:
      - This action does not modify state.
  diff_mode:
    support: N/A
    details:
      - This action does not modify state.
'''
