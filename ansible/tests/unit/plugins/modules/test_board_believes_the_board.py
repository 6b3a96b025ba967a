# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""zirn.boards.board believes only what the board runs after an update, tells
an update under way from an unfinished one, names the images as the
inventory does, and writes the boards' verdicts on its every path."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible_collections.zirn.boards.plugins.modules import board

IMAGES = ['/var/lib/zirn/images/%s.rbf' % ('%d' % slot * 64) for slot in range(4)]
DIGESTS = ['%d' % slot * 64 for slot in range(4)]
SOURCES = ['images/m%d.rbf' % slot for slot in range(4)]
ARGS = dict(index=0, images=IMAGES)
RELOAD_REFUSED = ('Reloading modules... done.\n',
                  'Board 0: the driver refused the reload request: the FPGAs still run the earlier '
                  'modules, while the configuration memory holds the new images; update the board '
                  'again.\n')
STARTED = dict(started='2026-12-18T01:00:00Z', uid=0, user='root', pid=4321, version='1.2.0',
               slots=[])


@pytest.fixture(autouse=True)
def images_on_the_host(monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path in IMAGES)


def display(recorded, unfinished=None, unloaded=()):
    shown = json.loads(recorded('display'))
    shown['board']['unfinished_update'] = unfinished
    for slot in unloaded:
        shown['board']['slots'][slot].update(module_id=0xFFFFFFFF, function=None,
                                             function_name='no module', version=None)
    return json.dumps(shown)


@pytest.mark.parametrize('update_rc, stdout, stderr, unfinished, unloaded, reason', [
    # The reload the driver refused: the tool of old ended with 0, and the
    # record it left stands.
    (0, RELOAD_REFUSED[0], '', dict(STARTED), (),
     'board 0 was updated, but an unfinished update is still recorded: the FPGAs may still run '
     'the earlier modules'),
    (0, 'Reloading modules... done.\n', '', dict(STARTED, in_progress=True), (),
     'board 0 was updated, but another update of it is in progress: the update started '
     '2026-12-18T01:00:00Z by root (pid 4321)'),
    (0, 'Reloading modules... done.\n', '', None, (2,),
     'board 0 was updated, but slots 2 run no module'),
])
def test_an_update_counts_only_when_the_board_bears_it_out(tool, run_module, recorded, update_rc,
                                                           stdout, stderr, unfinished, unloaded,
                                                           reason):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, display(recorded, unfinished, unloaded))
    tool.answer('-f', update_rc, stdout, stderr)
    result = run_module(board.main, ARGS)
    assert result['failed'] and result['changed'] and result['converged'] is False
    assert result['msg'] == '\n'.join([reason] + board.failure_lines(stdout, stderr))
    assert result['msg'].endswith('Reloading modules... done.')
    assert len(result['slots_after']) == 4


def test_a_refused_reload_of_the_new_tool_fails_with_its_lines(tool, run_module, recorded):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, display(recorded, dict(STARTED)))
    tool.answer('-f', 4, *RELOAD_REFUSED)
    result = run_module(board.main, ARGS)
    assert result['failed'] and result['changed'] and result['rc'] == 4
    assert result['msg'] == 'Reloading modules... done.\n' + RELOAD_REFUSED[1].rstrip('\n')


def test_a_board_that_cannot_be_read_back_is_not_converged(tool, run_module, recorded):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 4, '', 'Board 0: cannot read the module ids\n')
    tool.answer('-f', 0, 'Reloading modules... done.\n')
    result = run_module(board.main, ARGS)
    assert result['failed'] and result['changed'] and not result['converged']
    assert result['msg'].startswith('board 0 was updated, but reading it back failed (exit 4): ')


def test_an_update_under_way_is_not_an_unfinished_one(tool, run_module, recorded):
    verification = json.loads(recorded('verify_identical'))
    verification['verify']['unfinished_update'] = dict(STARTED, in_progress=True)
    tool.answer('--verify', 0, json.dumps(verification))
    result = run_module(board.main, ARGS)
    assert not result['changed'] and 'failed' not in result and result['converged']
    assert result['unfinished_update']['in_progress'] is True
    assert tool.updates() == []


@pytest.mark.parametrize('help_text, passed', [
    ('    --source NAME\n        The name the image is known by\n', True),
    ('    --sha256 HEX\n', False),
])
def test_the_inventory_s_names_reach_the_tool_that_knows_them(tool, run_module, recorded,
                                                              help_text, passed):
    verification = json.loads(recorded('verify_differs'))
    for slot in verification['verify']['slots']:
        slot['path'] = IMAGES[slot['slot']]
    tool.answer('--help', 0, help_text)
    tool.answer('--verify', 6, json.dumps(verification))
    tool.answer('-d', 0, recorded('display'))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, dict(ARGS, sha256=DIGESTS, sources=SOURCES), diff=True)
    assert 'failed' not in result
    named = []
    for name in SOURCES:
        named += ['--source', name]
    for command in tool.reads():
        if '-f' in command:
            assert (command[-8:] == named) is passed, command
    # The diff names each image as the inventory does, beside its copy.
    before = result['diff']['before'].splitlines()
    assert before[1].endswith(', memory differs from image images/m1.rbf as %s (%d bytes)' % (
        IMAGES[1], verification['verify']['slots'][1]['differing_bytes']))
    assert result['diff']['after'].splitlines()[0].endswith(
        'memory holds image images/m0.rbf as %s (sha256 %s)' % (
            IMAGES[0], verification['verify']['slots'][0]['sha256']))


def test_without_names_nothing_asks_the_tool_for_its_help(tool, run_module, recorded):
    tool.answer('--verify', 0, recorded('verify_identical'))
    run_module(board.main, ARGS)
    assert not [command for command in tool.commands if '--help' in command]


def test_a_missing_image_is_named_as_the_inventory_names_it(tool, run_module, recorded,
                                                            monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path != IMAGES[2])
    tool.answer('--help', 0, '')
    tool.answer('-d', 0, recorded('display'))
    result = run_module(board.main, dict(ARGS, sources=SOURCES), check_mode=True, diff=True)
    assert ('images/m2.rbf as %s' % IMAGES[2]) in result['msg']
    assert result['diff']['after'].splitlines()[2] == (
        'slot 2: image images/m2.rbf as %s (not on the host yet)' % IMAGES[2])


def verdicts_of(folder):
    with open(os.path.join(folder, 'zirn_ansible.prom')) as text:
        return [line for line in text.read().splitlines()
                if line.startswith('zirn_board_matches_approved_images{')]


def test_the_verdicts_on_every_path_of_the_boards(tool, run_module, recorded, tmp_path):
    tool.answer('-b 0 --verify', 0, recorded('verify_identical'))
    tool.answer('-b 1 --verify', 6, recorded('verify_differs'))
    tool.answer('-b 1 -f', 4, 'Verifying module 1... failed!\n')
    tool.answer('-b 1 -d', 0, recorded('display'))
    boards = [dict(index=index, images=IMAGES) for index in (0, 1, 2)]
    result = run_module(board.main, dict(boards=boards, verdicts=str(tmp_path),
                                         verdicts_time=1797461280))
    assert result['failed'] and result['changed'] is True
    # Board 2 was not reached: it does not match until a play proves it.
    assert verdicts_of(str(tmp_path)) == [
        'zirn_board_matches_approved_images{board="0"} 1',
        'zirn_board_matches_approved_images{board="1"} 0',
        'zirn_board_matches_approved_images{board="2"} 0']
    assert result['verdicts']['matching'] == [0] and result['verdicts']['written']
    with open(os.path.join(str(tmp_path), 'zirn_ansible.prom')) as text:
        assert 'zirn_board_approved_check_timestamp_seconds{board="2"} 1797461280' in text.read()


@pytest.mark.parametrize('check_mode', [False, True])
def test_a_single_board_s_verdict(tool, run_module, recorded, tmp_path, check_mode):
    tool.answer('--verify', 0, recorded('verify_identical'))
    result = run_module(board.main, dict(ARGS, verdicts=str(tmp_path)), check_mode=check_mode)
    assert not result['changed'] and result['verdicts']['written']
    assert verdicts_of(str(tmp_path)) == ['zirn_board_matches_approved_images{board="0"} 1']


def test_a_host_without_the_folder_is_warned_of(tool, run_module, recorded, tmp_path):
    tool.answer('--verify', 0, recorded('verify_identical'))
    folder = str(tmp_path / 'node-exporter')
    result = run_module(board.main, dict(ARGS, verdicts=folder))
    assert not result['verdicts']['written'] and not os.path.exists(folder)
    assert result['warnings'] == [
        "%s does not exist (the node exporter's textfile collector is not installed): the boards' "
        "verdicts were not written" % folder]


def test_no_verdicts_unless_asked(tool, run_module, recorded):
    tool.answer('--verify', 0, recorded('verify_identical'))
    assert 'verdicts' not in run_module(board.main, ARGS)


def test_a_state_folder_that_cannot_keep_the_record_fails_before_anything_is_written(
        tool, run_module, recorded):
    refused = ('Board 0: cannot record this update in /var/lib/zirn/boards: Read-only file '
               'system; nothing was written. Mend the folder, or give --no-record to update '
               'without a record (a verification could then not tell an update that did not '
               'finish).')
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-f', 7, '', refused + '\n')
    result = run_module(board.main, ARGS)
    assert result['failed'] and not result['changed'] and result['rc'] == 7
    assert result['msg'] == refused
    # Nothing was written: no display to read back.
    assert len(tool.reads()) == 2
