# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""Runs a module's main() as Ansible would, with setzirn played by recorded
runs: each command the module gives is answered by the first recorded run
whose arguments it contains, and every command is kept for the test."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common import warnings
from ansible.module_utils.common.text.converters import to_bytes

FIXTURES = os.path.join(os.path.dirname(__file__), '..', '..', 'fixtures')
TOOL = '/usr/bin/setzirn'
VERSION = 'setzirn 1.1.0\n'


def read_recorded(name):
    with open(os.path.join(FIXTURES, name + '.json')) as document:
        return document.read()


@pytest.fixture
def recorded():
    """recorded(name): a document setzirn answered, from fixtures/."""
    return read_recorded


class Tool:
    def __init__(self):
        self.runs = []
        self.commands = []

    def answer(self, arguments, rc, stdout='', stderr=''):
        """Runs whose command holds every word of arguments get this answer."""
        self.runs.append((arguments.split(), (rc, stdout, stderr)))

    def run_command(self, module, command, check_rc=False):  # pylint: disable=unused-argument
        self.commands.append(command)
        for words, result in self.runs:
            if all(word in command[1:] for word in words):
                return result
        raise AssertionError('unexpected command %s' % command)

    def updates(self):
        """The commands that would have written a board."""
        return [c for c in self.commands
                if not {'--verify', '-d', '--version', '--help', '--read'}.intersection(c)]

    def reads(self):
        """The commands that read the board (all but the version's)."""
        return [c for c in self.commands if not {'--version', '--help'}.intersection(c)]


@pytest.fixture
def tool(monkeypatch):
    fake = Tool()
    fake.answer('--version', 0, VERSION)
    monkeypatch.setattr(basic.AnsibleModule, 'run_command',
                        lambda module, command, check_rc=False: fake.run_command(module, command))
    monkeypatch.setattr(basic.AnsibleModule, 'get_bin_path',
                        lambda module, name, required=False, opt_dirs=None: TOOL)
    return fake


@pytest.fixture
def run_module(capsys, monkeypatch):
    """run_module(main, args, check_mode=False, diff=False) -> the result."""
    def run(main, args, check_mode=False, diff=False):
        arguments = dict(args, _ansible_check_mode=check_mode, _ansible_diff=diff,
                         _ansible_no_log=True)
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS',
                            to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': arguments})))
        # Ansible keeps a module's warnings for the one process it runs in.
        monkeypatch.setattr(warnings, '_global_warnings', [])
        with pytest.raises(SystemExit):
            main()
        out = capsys.readouterr().out
        return json.loads(out)
    return run
