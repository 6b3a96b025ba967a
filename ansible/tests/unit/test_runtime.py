# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""The action group of meta/runtime.yml: module_defaults of
group/zirn.boards.setzirn reach every module of the collection, so a new
module that is left out of it would not get the play's setzirn."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

import yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def test_every_module_is_in_the_action_group():
    with open(os.path.join(ROOT, 'meta', 'runtime.yml'), encoding='utf-8') as runtime:
        groups = yaml.safe_load(runtime)['action_groups']
    modules = sorted(name[:-len('.py')] for name in os.listdir(os.path.join(ROOT, 'plugins', 'modules'))
                     if name.endswith('.py'))
    assert sorted(groups['setzirn']) == modules == ['board', 'board_info']
