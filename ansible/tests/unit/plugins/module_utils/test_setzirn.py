# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""Reading setzirn: its failure lines after megabytes of progress, its JSON
documents, and which slots count as running a known module."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible_collections.zirn.boards.plugins.module_utils import setzirn

UNREADABLE = ('Module 0 : cannot read the board at 0x000000C8 of images/m0.rbf: '
              'the driver refused a read request')
FIXTURES = os.path.join(os.path.dirname(__file__), '..', '..', 'fixtures')


def fixture(name):
    with open(os.path.join(FIXTURES, name + '.json')) as document:
        return document.read()


class FakeModule:
    """Answers run_command with one recorded run of the tool."""

    def __init__(self, rc, stdout='', stderr=''):
        self.answer = (rc, stdout, stderr)
        self.commands = []

    def run_command(self, command, check_rc=False):
        self.commands.append(command)
        return self.answer


LUNDRA_PROGRESS = ''.join('\rProgramming module 0... %3d%%' % p for p in range(100)) * 300


@pytest.mark.parametrize('output, lines', [
    # A LUNDRA update that failed in its verify pass: the progress line
    # rewritten thousands of times shows once, in its last state.
    (LUNDRA_PROGRESS + '\rVerifying module 0...   0%\rVerifying module 0... failed!\n\n'
     'updateModule() failed with error -2',
     ['Verifying module 0... failed!', 'updateModule() failed with error -2']),
    ('\x1b[0;33mModule 2 : image file /tmp/a.rbf does not have the expected size\x1b[0m\nAbort.\n',
     ['Module 2 : image file /tmp/a.rbf does not have the expected size', 'Abort.']),
    ('\n'.join('line %d' % n for n in range(20)) + '\n',
     ['line %d' % n for n in range(20 - setzirn.FAILURE_LINES, 20)]),
    ('', []),
    (None, []),
], ids=['lundra-progress', 'colours-and-abort', 'last-lines-of-many', 'empty', 'none'])
def test_last_lines_are_what_a_terminal_shows_last(output, lines):
    assert setzirn.last_lines(output) == lines


def test_failure_lines_never_carry_the_whole_progress():
    lines = setzirn.failure_lines(LUNDRA_PROGRESS + '\nUpdate failed on module 1, error -3\n',
                                  'Note: board 3: still waiting for the flash\n')
    assert lines == ['Programming module 0...  99%', 'Update failed on module 1, error -3',
                     'Note: board 3: still waiting for the flash']
    assert len('\n'.join(lines)) < 200


@pytest.mark.parametrize('stdout', [
    'unknown option: -\nunknown option: j\n',  # a setzirn without --json
    '',
    '[1, 2]',
    '{"schema": 2, "boards": []}',
    '{"boards": []}',
])
def test_anything_but_a_schema_1_document_is_refused(stdout):
    with pytest.raises(setzirn.ToolError):
        setzirn.parse_document(stdout)


@pytest.mark.parametrize('name, rc, accepted, message', [
    ('verify_identical', 0, (0, 6), None),
    ('verify_differs', 6, (0, 6), None),
    ('verify_busy', 5, (0, 6), 'Board 0 is in use by another process'),
    ('verify_unreadable', 4, (0, 6), UNREADABLE),
    ('no_board', 1, (0,),
     'No board found at index 7 or driver not loaded. Error code is -1'),
    # 6 is a failure where it is not expected.
    ('verify_differs', 6, (0,), 'setzirn ended with exit code 6 '
                                '(at least one slot differs from its image)'),
])
def test_run_json_judges_the_exit_code(name, rc, accepted, message):
    module = FakeModule(rc, fixture(name))
    got_rc, document, got_message = setzirn.run_json(module, '/usr/bin/setzirn', ['-b', '0', '-d'],
                                                     accepted=accepted)
    assert module.commands == [['/usr/bin/setzirn', '--json', '-b', '0', '-d']]
    assert (got_rc, got_message) == (rc, message)
    assert document == json.loads(fixture(name))


@pytest.mark.parametrize('rc, stdout, stderr, message', [
    # No document on a failure: the tool's last lines tell why.
    (1, 'unknown option: -\n', 'Usage: setzirn ...\n', 'unknown option: -\nUsage: setzirn ...'),
    (1, '', '', 'setzirn ended with exit code 1 (usage error, or no board at the index)'),
    (-9, '', '', 'setzirn was ended by signal 9'),
    (0, 'Board 0 is a KORVEL 10K20\n', '',
     'setzirn did not answer with a JSON document (Expecting value: line 1 column 1 (char 0)); '
     'it needs a setzirn that knows --json'),
])
def test_run_json_without_a_document(rc, stdout, stderr, message):
    got_rc, document, got_message = setzirn.run_json(FakeModule(rc, stdout, stderr), 'setzirn',
                                                     ['-d'])
    assert (got_rc, document, got_message) == (rc, None, message)


@pytest.mark.parametrize('module_id, function, function_name, loaded', [
    (0x544C3132, 'TL', 'TTL I/O', True),
    # A printable code that the tool's table lacks: a plant's own module.
    (0x5A5A3130, 'ZZ', 'UNKNOWN 0x5A5A', True),
    (0xFFFFFFFF, None, 'UNKNOWN 0xFFFF', False),  # an erased slot
    (0x00000000, None, 'UNKNOWN 0x0000', False),
    (0x01023130, None, 'UNKNOWN 0x0102', False),  # a code that is not printable
])
def test_a_slot_runs_a_module(module_id, function, function_name, loaded):
    slot = dict(slot=1, module_id=module_id, function=function, function_name=function_name,
                version=None)
    assert setzirn.slot_is_loaded(slot) is loaded


def test_unloaded_and_differing_slots_of_recorded_documents():
    unloaded = json.loads(fixture('verify_unknown'))
    assert setzirn.unloaded_slots(setzirn.board_slots(unloaded)) == [1]
    assert setzirn.differing_slots(unloaded['verify']) == []
    differs = json.loads(fixture('verify_differs'))
    assert setzirn.unloaded_slots(setzirn.board_slots(differs)) == []
    assert setzirn.differing_slots(differs['verify']) == [1, 3]
    with pytest.raises(setzirn.ToolError):
        setzirn.board_slots(json.loads(fixture('no_board')))


@pytest.mark.parametrize('stderr, warnings', [
    ('Warning: board 3: the flash erase took 14.2 s, 2.6 times this board\'s usual 5.4 s (41% of '
     'the part\'s datasheet maximum): its flash may be wearing out; plan to replace the board.\n',
     ['Warning: board 3: the flash erase took 14.2 s, 2.6 times this board\'s usual 5.4 s (41% '
      'of the part\'s datasheet maximum): its flash may be wearing out; plan to replace the '
      'board.']),
    # Other warnings, and the phrase elsewhere than in the tool's warning.
    ('Warning: board 3: Module 1 : image file a.rbf is 10 bytes smaller than expected\n'
     'Note: may be wearing out\n', []),
    ('', []),
])
def test_the_wear_warning_among_an_update_s_lines(stderr, warnings):
    assert setzirn.wear_warnings(stderr) == warnings
