# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""The decisions of zirn.boards.board: when it writes, what it reports, and
how each of setzirn's exit codes becomes the task's result."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.zirn.boards.plugins.modules import board

UNREADABLE = ('Module 0 : cannot read the board at 0x000000C8 of images/m0.rbf: '
              'the driver refused a read request')
IMAGES = ['/var/lib/zirn/images/m%d.rbf' % slot for slot in range(4)]
ARGS = dict(index=0, images=IMAGES)
UPDATE_FAILED = ('Programming module 1...' + '\r' * 2 + 'Verifying module 1... failed!\n\n'
                 'updateModule() failed with error -2')


@pytest.fixture(autouse=True)
def images_on_the_host(monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path in IMAGES)


def test_a_board_on_its_images_is_not_written(tool, run_module, recorded):
    tool.answer('--verify', 0, recorded('verify_identical'))
    result = run_module(board.main, ARGS)
    assert tool.commands == [['/usr/bin/setzirn', '--version'],
                             ['/usr/bin/setzirn', '--json', '-b', '0', '--verify',
                              '-f', IMAGES[0], '-f', IMAGES[1], '-f', IMAGES[2], '-f', IMAGES[3]]]
    assert not result['changed'] and 'failed' not in result
    assert (result['rc'], result['verify_rc'], result['differing_slots']) == (0, 0, [])
    assert (result['unfinished_update'], result['unloaded_slots']) == (None, [])
    assert 'slots_after' not in result and 'update_figures' not in result
    assert result['converged'] is True


def test_a_plant_s_own_module_is_a_loaded_module(tool, run_module, recorded):
    # Slot 2 runs a module whose code the tool's table lacks.
    tool.answer('--verify', 0, recorded('verify_foreign'))
    for check_mode in (False, True):
        result = run_module(board.main, ARGS, check_mode=check_mode)
        assert not result['changed'] and 'failed' not in result
        assert result['unloaded_slots'] == []
        assert result['slots_before'][2]['function_name'] == 'UNKNOWN 0x5A5A'
    assert tool.updates() == []


def test_the_digests_pin_the_images_of_the_verification_and_the_update(
        tool, run_module, recorded):
    digests = ['%064x' % slot for slot in range(4)]
    pinned = ['--sha256', digests[0], '--sha256', digests[1], '--sha256', digests[2],
              '--sha256', digests[3]]
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, recorded('display'))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, dict(ARGS, sha256=digests))
    assert result['changed'] and 'failed' not in result
    images = ['-f', IMAGES[0], '-f', IMAGES[1], '-f', IMAGES[2], '-f', IMAGES[3]]
    verification = ['/usr/bin/setzirn', '--json', '-b', '0', '--verify'] + images + pinned
    assert tool.reads()[0] == verification
    assert tool.updates() == [['/usr/bin/setzirn', '-b', '0'] + images + pinned]


@pytest.mark.parametrize('args, msg', [
    (dict(ARGS, images=IMAGES[:3]), 'images: exactly 4 paths, slot 0 first; 3 given'),
    (dict(ARGS, sha256=['0' * 64] * 3),
     'sha256: exactly 4 digests, slot 0 first, or none; 3 given'),
])
def test_four_images_and_four_digests_or_none(tool, run_module, args, msg):
    result = run_module(board.main, args)
    assert result['failed'] and tool.commands == []
    assert result['msg'] == msg


@pytest.mark.parametrize('args, msg', [
    (dict(ARGS, index=16), 'index: 0 to 15, the N of /dev/korvel_N; 16 given'),
    (dict(ARGS, index=-1), 'index: 0 to 15, the N of /dev/korvel_N; -1 given'),
    (dict(boards=[dict(index=0, images=IMAGES), dict(index=99, images=IMAGES)]),
     'index: 0 to 15, the N of /dev/korvel_N; 99 given'),
    (dict(boards=[dict(index=0, images=IMAGES)], force=True),
     'force: not with boards; give force to each board that needs it'),
    (dict(boards=[dict(index=0, images=IMAGES)], force=False),
     'force: not with boards; give force to each board that needs it'),
])
def test_an_index_beyond_the_nodes_and_a_force_for_all_boards_are_refused(
        tool, run_module, args, msg):
    result = run_module(board.main, args)
    assert result['failed'] and not result['changed'] and tool.commands == []
    assert (result['msg'], result['rc']) == (msg, 0)


@pytest.mark.parametrize('answer, msg', [
    ('setzirn 1.0.0\n', 'zirn.boards requires setzirn 1.1.0 or later; /usr/bin/setzirn is 1.0.0'),
    ('setzirn 0.9.12\n', 'zirn.boards requires setzirn 1.1.0 or later; /usr/bin/setzirn is 0.9.12'),
])
def test_an_older_setzirn_is_refused_before_the_board_is_read(tool, run_module, answer, msg):
    tool.runs = []
    tool.answer('--version', 0, answer)
    for check_mode in (False, True):
        result = run_module(board.main, ARGS, check_mode=check_mode)
        assert result['failed'] and not result['changed']
        assert result['msg'] == msg
    assert tool.reads() == []


@pytest.mark.parametrize('answer', ['setzirn 1.1.0\n', 'setzirn 1.10.0\n', 'setzirn 2.0.0\n'])
def test_a_setzirn_of_1_1_0_or_later_is_taken(tool, run_module, recorded, answer):
    tool.runs = []
    tool.answer('--version', 0, answer)
    tool.answer('--verify', 0, recorded('verify_identical'))
    assert 'failed' not in run_module(board.main, ARGS)


@pytest.mark.parametrize('verification, verify_rc, differing, unloaded, reason', [
    ('verify_differs', 6, [1, 3], [], 'slots 1, 3 differ from their images'),
    # Memory right, but slot 1's load failed: the update reloads it.
    ('verify_unknown', 0, [], [1], 'slots 1 run no module'),
    # Memory right, but the update that wrote it never reloaded the FPGAs.
    ('verify_unfinished', 6, [], [],
     'the update started 2026-12-16T22:48:00Z by root (pid 1234) did not finish; '
     'the FPGAs may still run the earlier modules'),
    ('verify_unfinished_unreadable', 6, [], [],
     'an unfinished update is recorded, but its record could not be read (the record is not a '
     'regular file); the FPGAs may still run the earlier modules'),
])
def test_a_board_off_its_images_is_updated(tool, run_module, recorded, verification, verify_rc,
                                           differing, unloaded, reason):
    tool.answer('--verify', verify_rc, recorded(verification))
    tool.answer('-d', 0, recorded('display'))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, dict(ARGS, force=True), diff=True)
    assert tool.updates() == [['/usr/bin/setzirn', '-b', '0', '-f', IMAGES[0], '-f', IMAGES[1],
                               '-f', IMAGES[2], '-f', IMAGES[3], '-F']]
    assert result['changed'] and 'failed' not in result
    assert (result['rc'], result['verify_rc']) == (0, verify_rc)
    assert (result['differing_slots'], result['unloaded_slots']) == (differing, unloaded)
    assert result['msg'] == 'board 0: %s: updated' % reason
    unfinished = json.loads(recorded(verification))['verify']['unfinished_update']
    assert result['unfinished_update'] == unfinished
    assert [slot['slot'] for slot in result['slots_after']] == [0, 1, 2, 3]
    assert result['diff']['before'] != result['diff']['after']
    sha256 = json.loads(recorded(verification))['verify']['slots'][3]['sha256']
    assert ('slot 3: 0x50573130 Pulse Width Modulation 1.0, memory holds image images/m3.rbf '
            '(sha256 %s)' % sha256) in result['diff']['after'].splitlines()


@pytest.mark.parametrize('verification, verify_rc, changing', [
    ('verify_differs', 6, [1, 3]),
    ('verify_unknown', 0, [1]),
    # Every slot loads its image anew.
    ('verify_unfinished', 6, [0, 1, 2, 3]),
])
def test_check_mode_reports_the_change_and_writes_nothing(tool, run_module, recorded,
                                                          verification, verify_rc, changing):
    tool.answer('--verify', verify_rc, recorded(verification))
    result = run_module(board.main, ARGS, check_mode=True, diff=True)
    assert tool.updates() == []
    assert result['changed'] and 'failed' not in result
    # A verification's 6 is never the task's rc: Ansible would fail the task.
    assert (result['rc'], result['verify_rc']) == (0, verify_rc)
    assert 'slots_after' not in result and result['converged'] is False
    # The diff shows the slots that would change, and only them.
    before = result['diff']['before'].splitlines()
    after = result['diff']['after'].splitlines()
    assert [slot for slot in range(4) if before[slot] != after[slot]] == changing
    assert result['msg'].endswith(': would be updated')


def test_check_mode_with_images_not_copied_yet(tool, run_module, recorded, monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path != IMAGES[2])
    tool.answer('-d', 0, recorded('display'))
    result = run_module(board.main, ARGS, check_mode=True, diff=True)
    assert tool.reads() == [['/usr/bin/setzirn', '--json', '-b', '0', '-d']]
    assert result['changed'] and 'failed' not in result
    assert (result['missing_images'], result['missing_slots']) == ([IMAGES[2]], [2])
    assert result['msg'] == (
        'board 0: not verified: the images of slots 2 are not on the host yet (a real run copies '
        'them first): %s; the images of slots 0, 1, 3 are on the host, the memory was not '
        'compared' % IMAGES[2])
    assert len(result['slots_before']) == 4
    # Only the slot whose image is missing is marked so.
    assert result['diff']['after'].splitlines() == [
        'slot %d: image %s (%s)' % (slot, IMAGES[slot], 'not on the host yet' if slot == 2
                                    else 'on the host, memory not compared')
        for slot in range(4)]


@pytest.mark.parametrize('verify_rc, verification, msg', [
    (1, 'no_board', 'No board found at index 7 or driver not loaded. Error code is -1'),
    (4, 'verify_unreadable', UNREADABLE),
    (5, 'verify_busy', 'Board 0 is in use by another process'),
])
def test_a_verification_that_fails_fails_the_task(tool, run_module, recorded, verify_rc, verification, msg):
    tool.answer('--verify', verify_rc, recorded(verification), msg + '\n')
    for check_mode in (False, True):
        result = run_module(board.main, ARGS, check_mode=check_mode)
        assert result['failed'] and not result['changed']
        assert (result['rc'], result['verify_rc'], result['msg']) == (verify_rc, verify_rc, msg)
    assert tool.updates() == []


@pytest.mark.parametrize('update_rc, changed', [
    (4, True),   # a slot failed: the board was erased and written
    (5, False),  # another process took the board between verification and update
    (3, False),  # an image refused
])
def test_an_update_that_fails_fails_the_task_with_its_last_lines(tool, run_module, recorded, update_rc,
                                                                 changed):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-f', update_rc, UPDATE_FAILED)
    tool.answer('-d', 0, recorded('display'))
    result = run_module(board.main, ARGS)
    assert len(tool.updates()) == 1
    assert result['failed'] and result['changed'] is changed
    assert (result['rc'], result['verify_rc']) == (update_rc, 6)
    assert result['msg'] == 'Verifying module 1... failed!\nupdateModule() failed with error -2'
    assert result['differing_slots'] == [1, 3]
    assert result['converged'] is False
    # A refused or busy update never touched the board: nothing to read back.
    assert len(tool.reads()) == (3 if changed else 2)


WEAR_WARNING = ("Warning: board 0: the flash erase took 21.0 s, 4.0 times this board's first "
                "erases (5.2 s): its flash may be wearing out; plan to replace the board.")
NEW_DIGESTS = ['%064x' % slot for slot in range(4)]


@pytest.mark.parametrize('args, stderr, warnings', [
    # The tool's line, as it printed it, among the update's other lines.
    (dict(ARGS, sha256=NEW_DIGESTS), 'Note: something else\n' + WEAR_WARNING + '\n',
     [WEAR_WARNING]),
    # Without the digests the exit code alone tells the entry; a line the
    # module cannot tell apart still leaves the recorded verdict.
    (ARGS, '', ['board 0: the update gave the wear warning: its flash may be wearing out']),
])
def test_an_update_returns_its_figures_and_its_wear_warning(
        tool, run_module, recorded, args, stderr, warnings):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, recorded('display_history'))
    tool.answer('-f', 0, 'New configuration: ...\n', stderr)
    result = run_module(board.main, args)
    assert result['changed'] and 'failed' not in result and result['rc'] == 0
    figures = json.loads(recorded('display_history'))['board']['history'][0]
    assert result['update_figures'] == figures
    assert result['warnings'] == warnings
    assert result['converged'] is True
    # The display that reads the slots back also gives the figures.
    assert len(tool.reads()) == 3


def test_a_failed_update_returns_what_it_reached(tool, run_module, recorded):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, recorded('display_failed_update'))
    tool.answer('-f', 4, UPDATE_FAILED)
    result = run_module(board.main, dict(ARGS, sha256=NEW_DIGESTS))
    assert result['failed'] and result['changed'] and result['rc'] == 4
    assert (result['update_figures']['result'], result['update_figures']['exit']) == ('failed', 4)
    assert 'warnings' not in result


def test_a_failed_update_passes_its_wear_warning_on(tool, run_module, recorded):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, recorded('display_failed_update'))
    closing = ('Board 0: the configuration memory is erased from module 1 on and the FPGAs were '
               'not reloaded: they run the earlier modules until the board restarts; update the '
               'board again before it does.')
    tool.answer('-f', 4, UPDATE_FAILED, closing + '\n' + WEAR_WARNING + '\n')
    result = run_module(board.main, dict(ARGS, sha256=NEW_DIGESTS))
    assert result['failed'] and result['rc'] == 4
    assert result['warnings'] == [WEAR_WARNING]
    # The failure's lines end with the warning, after the closing line.
    assert result['msg'].endswith(closing + '\n' + WEAR_WARNING)


@pytest.mark.parametrize('display, warnings', [
    # The newest entry is another update's: this one could not be recorded.
    ('display_history',
     ['board 0: the history of its updates does not hold this one']),
    # A tool that keeps no history: its display has no history member.
    ('display', None),
])
def test_no_figures_but_this_update_s_own(tool, run_module, recorded, display, warnings):
    shown = json.loads(recorded(display))
    if warnings is None:
        shown['board'].pop('history', None)
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('-d', 0, json.dumps(shown))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, dict(ARGS, sha256=['%064x' % 99] * 4))
    assert result['changed'] and 'failed' not in result
    assert 'update_figures' not in result
    assert result.get('warnings') == warnings


def boards(*indexes):
    return dict(boards=[dict(index=index, images=IMAGES) for index in indexes])


def test_boards_one_after_the_other(tool, run_module, recorded):
    tool.answer('-b 0 --verify', 0, recorded('verify_identical'))
    tool.answer('-b 1 --verify', 6, recorded('verify_differs'))
    tool.answer('-b 1 -d', 0, recorded('display'))
    tool.answer('-b 1 -f', 0, 'New configuration: ...\n')
    result = run_module(board.main, boards(0, 1), diff=True)
    assert result['changed'] and 'failed' not in result
    assert result['rc'] == 0
    assert [(r['index'], r['changed'], r['verify_rc']) for r in result['results']] == [
        (0, False, 0), (1, True, 6)]
    assert result['msg'] == ('board 0 holds the four images\n'
                             'board 1: slots 1, 3 differ from their images: updated')
    # The diff of the board that changed, headed with its index.
    assert [(d['before_header'], d['after_header']) for d in result['diff']] == [
        ('board 1', 'board 1')]
    assert result['diff'][0]['before'] == result['results'][1]['diff']['before']


@pytest.mark.parametrize('verify_rc, update_rc, changed', [
    (4, None, False),  # the first board could not be read
    (6, 4, True),      # the first board's update failed after its erase
    (6, 3, False),     # an image refused: a digest that does not match
])
def test_the_first_failed_board_ends_the_task(tool, run_module, recorded, verify_rc, update_rc,
                                              changed):
    tool.answer('-b 0 --verify', verify_rc,
                recorded('verify_unreadable' if verify_rc == 4 else 'verify_differs'),
                UNREADABLE + '\n')
    tool.answer('-b 0 -f', update_rc, UPDATE_FAILED)
    tool.answer('-b 0 -d', 0, recorded('display'))
    result = run_module(board.main, boards(0, 1, 2))
    assert result['failed'] and result['changed'] is changed
    assert result['rc'] == (update_rc or verify_rc)
    assert result['msg'] == result['results'][0]['msg']
    assert [(r['index'], r['failed']) for r in result['results']] == [(0, True)]
    # No command reached boards 1 and 2.
    assert all(command[command.index('-b') + 1] == '0' for command in tool.reads())


def test_boards_in_check_mode_are_only_verified(tool, run_module, recorded, monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path != IMAGES[2])
    tool.answer('-b 0 -d', 0, recorded('display'))
    tool.answer('-b 1 -d', 0, recorded('display'))
    result = run_module(board.main, boards(0, 1), check_mode=True, diff=True)
    assert result['changed'] and tool.updates() == []
    assert [r['missing_slots'] for r in result['results']] == [[2], [2]]
    assert [d['before_header'] for d in result['diff']] == ['board 0', 'board 1']


@pytest.mark.parametrize('args', [
    dict(boards(0), index=0),
    dict(boards(0), images=IMAGES),
    dict(index=0),
    dict(),
])
def test_one_board_or_a_list_of_boards(tool, run_module, args):
    result = run_module(board.main, args)
    assert result['failed'] and tool.commands == []
