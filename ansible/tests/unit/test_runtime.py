# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""The action group of meta/runtime.yml: module_defaults of
group/zirn.boards.setzirn reach every module of the collection that runs the
tool, so a new one that is left out of it would not get the play's setzirn;
a module without the option has no place in it (its defaults would fail)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

import yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def takes_setzirn(module):
    with open(os.path.join(ROOT, 'plugins', 'modules', module + '.py'), encoding='utf-8') as source:
        return 'setzirn=dict(' in source.read()


def test_every_module_that_runs_the_tool_is_in_the_action_group():
    with open(os.path.join(ROOT, 'meta', 'runtime.yml'), encoding='utf-8') as runtime:
        groups = yaml.safe_load(runtime)['action_groups']
    modules = sorted(name[:-len('.py')] for name in os.listdir(os.path.join(ROOT, 'plugins', 'modules'))
                     if name.endswith('.py'))
    running_the_tool = [module for module in modules if takes_setzirn(module)]
    assert sorted(groups['setzirn']) == running_the_tool == ['board', 'board_info']
    assert sorted(set(modules) - set(running_the_tool)) == ['images', 'verdicts']
