# -*- coding: utf-8 -*-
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
    assert tool.commands == [['/usr/bin/setzirn', '--json', '-b', '0', '--verify',
                              '-f', IMAGES[0], '-f', IMAGES[1], '-f', IMAGES[2], '-f', IMAGES[3]]]
    assert not result['changed'] and 'failed' not in result
    assert (result['rc'], result['verify_rc'], result['differing_slots']) == (0, 0, [])
    assert 'slots_after' not in result


@pytest.mark.parametrize('verification, differing, unknown', [
    ('verify_differs', [1, 3], []),
    # Memory right, but slot 1's load failed: the update reloads it.
    ('verify_unknown', [], [1]),
])
def test_a_board_off_its_images_is_updated(tool, run_module, recorded, verification, differing, unknown):
    verify_rc = 6 if differing else 0
    tool.answer('--verify', verify_rc, recorded(verification))
    tool.answer('-d', 0, recorded('display'))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, dict(ARGS, force=True), diff=True)
    assert tool.updates() == [['/usr/bin/setzirn', '-b', '0', '-f', IMAGES[0], '-f', IMAGES[1],
                               '-f', IMAGES[2], '-f', IMAGES[3], '-F']]
    assert result['changed'] and 'failed' not in result
    assert (result['rc'], result['verify_rc']) == (0, verify_rc)
    assert (result['differing_slots'], result['unknown_slots']) == (differing, unknown)
    assert [slot['slot'] for slot in result['slots_after']] == [0, 1, 2, 3]
    assert result['diff']['before'] != result['diff']['after']
    sha256 = json.loads(recorded(verification))['verify']['slots'][3]['sha256']
    assert ('slot 3: 0x50573130 Pulse Width Modulation 1.0, memory holds image images/m3.rbf '
            '(sha256 %s)' % sha256) in result['diff']['after'].splitlines()


@pytest.mark.parametrize('verification, verify_rc, changing', [
    ('verify_differs', 6, [1, 3]),
    ('verify_unknown', 0, [1]),
])
def test_check_mode_reports_the_change_and_writes_nothing(tool, run_module, recorded,
                                                          verification, verify_rc, changing):
    tool.answer('--verify', verify_rc, recorded(verification))
    result = run_module(board.main, ARGS, check_mode=True, diff=True)
    assert tool.updates() == []
    assert result['changed'] and 'failed' not in result
    # A verification's 6 is never the task's rc: Ansible would fail the task.
    assert (result['rc'], result['verify_rc']) == (0, verify_rc)
    assert 'slots_after' not in result
    # The diff shows the slots that would change, and only them.
    before = result['diff']['before'].splitlines()
    after = result['diff']['after'].splitlines()
    assert [slot for slot in range(4) if before[slot] != after[slot]] == changing


def test_check_mode_with_images_not_copied_yet(tool, run_module, recorded, monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path != IMAGES[2])
    tool.answer('-d', 0, recorded('display'))
    result = run_module(board.main, ARGS, check_mode=True, diff=True)
    assert tool.commands == [['/usr/bin/setzirn', '--json', '-b', '0', '-d']]
    assert result['changed'] and 'failed' not in result
    assert result['missing_images'] == [IMAGES[2]]
    assert IMAGES[2] in result['msg']
    assert len(result['slots_before']) == 4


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
    result = run_module(board.main, ARGS)
    assert len(tool.updates()) == 1
    assert result['failed'] and result['changed'] is changed
    assert (result['rc'], result['verify_rc']) == (update_rc, 6)
    assert result['msg'] == 'Verifying module 1... failed!\nupdateModule() failed with error -2'
    assert result['differing_slots'] == [1, 3]


def test_images_must_be_four(tool, run_module, recorded):
    result = run_module(board.main, dict(ARGS, images=IMAGES[:3]))
    assert result['failed'] and tool.commands == []
    assert result['msg'] == 'images: exactly 4 paths, slot 0 first; 3 given'
