# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""zirn.boards.board with backup: the board's images read out before an
update changes it, and only then; a read that fails keeps the board from
being written; what the backup's lengths rest on; the older backups the
folder no longer keeps."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

import pytest

from ansible_collections.zirn.boards.plugins.modules import board

IMAGES = ['/var/lib/zirn/images/m%d.rbf' % slot for slot in range(4)]
BACKUP_NAME = re.compile(r'^board-0-(\d{8}T\d{6}\.\d{6}Z)-slot-([0-3])\.rbf$')
UPDATE_FAILED = 'Verifying module 1... failed!\n\nupdateModule() failed with error -2'


@pytest.fixture(autouse=True)
def images_on_the_host(monkeypatch):
    monkeypatch.setattr(board.os.path, 'exists', lambda path: path in IMAGES)


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path / 'backup')


@pytest.fixture
def reading_tool(tool):
    """The tool, whose read also leaves the four files it names, and names
    them in its document, as the real one does when it ends with 0."""
    answer = tool.run_command

    def run_command(module, command, check_rc=False):
        rc, stdout, stderr = answer(module, command, check_rc)
        if '--read' in command and rc == 0:
            names = [command[position + 1] for position, word in enumerate(command)
                     if word == '-f']
            document = json.loads(stdout)
            for name, slot in zip(names, document['read']['slots']):
                with open(name, 'wb') as image:
                    image.write(b'image')
                slot['path'] = name
            stdout = json.dumps(document)
        return rc, stdout, stderr
    tool.run_command = run_command
    return tool


def args(folder, **more):
    return dict(dict(index=0, images=IMAGES, backup=True, backup_dir=folder), **more)


def reads_out(tool):
    return [command for command in tool.commands if '--read' in command]


def read_document(recorded_read, **changes):
    """A recorded read whose slots take the given changes, slot by slot."""
    document = json.loads(recorded_read)
    for member, values in changes.items():
        for slot, value in zip(document['read']['slots'], values):
            slot[member] = value
    return json.dumps(document)


def differing_board(tool, recorded, read='read_history', read_rc=0, stderr=''):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('--read', read_rc, read if read.startswith('{') else recorded(read), stderr)
    # A display without a history: the update's figures are another test's.
    shown = json.loads(recorded('display'))
    del shown['board']['history']
    tool.answer('-d', 0, json.dumps(shown))
    tool.answer('-f', 0, 'New configuration: ...\n')


def test_the_images_are_read_out_right_before_the_update(reading_tool, run_module, recorded,
                                                         folder):
    differing_board(reading_tool, recorded)
    result = run_module(board.main, args(folder))
    assert result['changed'] and 'failed' not in result and 'warnings' not in result
    # Verify, read out, update, display: the read comes before the board is
    # written, and the update after it.
    kinds = [next(word for word in ('--version', '--verify', '--read', '-d', '-f')
                  if word in command) for command in reading_tool.commands]
    assert kinds == ['--version', '--verify', '--read', '-f', '-d']
    command = reads_out(reading_tool)[0]
    assert command[:5] == ['/usr/bin/setzirn', '--json', '-b', '0', '--read']
    names = [command[position + 1] for position in range(5, 13, 2)]
    assert command[5:13:2] == ['-f'] * 4
    assert [os.path.dirname(name) for name in names] == [folder] * 4
    parts = [BACKUP_NAME.match(os.path.basename(name)).groups() for name in names]
    assert len(set(stamp for stamp, slot in parts)) == 1
    assert [int(slot) for stamp, slot in parts] == [0, 1, 2, 3]
    # What the tool read, slot by slot, without its verdict on the history.
    slots = json.loads(recorded('read_history'))['read']['slots']
    assert result['backup_images'] == [
        dict(slot=slot['slot'], path=name, sha256=slot['sha256'], bytes=slot['bytes'],
             length_from=slot['length_from']) for slot, name in zip(slots, names)]
    assert result['backup_file'] == names
    # The lengths are the images' own, which the update's images share.
    assert result['backup_force'] is False
    assert result['backups_removed'] == []


@pytest.mark.parametrize('verification, verify_rc, check_mode', [
    ('verify_identical', 0, False),  # converged: nothing is written, nothing to keep
    ('verify_differs', 6, True),     # check mode writes nothing
])
def test_no_backup_when_the_board_is_not_written(tool, run_module, recorded, folder,
                                                 verification, verify_rc, check_mode):
    tool.answer('--verify', verify_rc, recorded(verification))
    result = run_module(board.main, args(folder), check_mode=check_mode)
    assert 'failed' not in result and 'backup_images' not in result
    assert reads_out(tool) == [] and tool.updates() == []
    assert not os.path.exists(folder)


@pytest.mark.parametrize('read_rc, message', [
    (3, 'Module 2 : cannot create /var/backup/board-0-x-slot-2.rbf: File exists\nAbort.'),
    (4, 'Module 1 : cannot read the board at 0x00007110: the driver refused a read request'),
    (5, 'Board 0 is in use by another process'),
])
def test_a_backup_that_fails_fails_the_board_before_it_is_written(tool, run_module, recorded,
                                                                  folder, read_rc, message):
    tool.answer('-b 0 --verify', 6, recorded('verify_differs'))
    tool.answer('-b 0 --read', read_rc,
                json.dumps(dict(schema=1, error=dict(exit=read_rc, message=message))))
    result = run_module(board.main, dict(boards=[dict(index=0, images=IMAGES),
                                                 dict(index=1, images=IMAGES)],
                                         backup=True, backup_dir=folder))
    assert result['failed'] and not result['changed'] and result['rc'] == read_rc
    assert result['msg'] == ('board 0: the backup failed, the board was not written: %s'
                             % message)
    assert [(r['index'], r['rc'], r['verify_rc']) for r in result['results']] == [(0, read_rc, 6)]
    # Neither this board nor the next one was written.
    assert tool.updates() == []
    assert all(command[command.index('-b') + 1] == '0' for command in tool.reads())


def test_a_folder_that_cannot_be_made_fails_the_board(tool, run_module, recorded, tmp_path):
    taken = tmp_path / 'file'
    taken.write_text(u'not a folder')
    tool.answer('--verify', 6, recorded('verify_differs'))
    result = run_module(board.main, args(str(taken / 'backup')))
    assert result['failed'] and not result['changed']
    assert result['msg'].startswith('board 0: the backup failed, the board was not written: '
                                    'backup_dir %s: ' % (taken / 'backup'))
    assert reads_out(tool) == [] and tool.updates() == []


@pytest.mark.parametrize('verification, warning', [
    ('verify_unfinished',
     'board 0: updated without a backup: the update started 2026-12-16T22:48:00Z by root (pid '
     '1234) did not finish, so its memory holds no images that the board ran'),
    ('verify_unfinished_unreadable',
     'board 0: updated without a backup: an unfinished update is recorded, but its record could '
     'not be read (the record is not a regular file), so its memory holds no images that the '
     'board ran'),
])
def test_an_unfinished_update_is_updated_without_a_backup(tool, run_module, recorded, folder,
                                                          verification, warning):
    tool.answer('--verify', 6, recorded(verification))
    tool.answer('-d', 0, recorded('display'))
    tool.answer('-f', 0, 'New configuration: ...\n')
    result = run_module(board.main, args(folder))
    assert result['changed'] and 'failed' not in result and 'backup_images' not in result
    assert result['warnings'][0] == warning
    assert reads_out(tool) == [] and len(tool.updates()) == 1


def test_a_memory_the_tool_will_not_read_out_is_updated_without_a_backup(tool, run_module,
                                                                         recorded, folder):
    # The newest update recorded failed: the memory holds neither set.
    line = 'Board 0: its last update failed: the memory holds neither its images nor the earlier'
    differing_board(tool, recorded, json.dumps(dict(schema=1, error=dict(exit=6, message=line))),
                    read_rc=6)
    result = run_module(board.main, args(folder))
    assert result['changed'] and 'failed' not in result and 'backup_images' not in result
    assert result['warnings'] == ['board 0: updated without a backup: ' + line]
    assert len(reads_out(tool)) == 1 and len(tool.updates()) == 1


STANDARD_WARNING = ("board 0: no update of the board is recorded: the backup of slots %s was "
                    "read to the board type's standard size, a length assumed, not known")
ERASED_WARNING = ("board 0: no update of the board is recorded: the backup of slots %s was read "
                  "up to where its memory reads erased, a length assumed, not known")


@pytest.mark.parametrize('changes, force, warnings', [
    (dict(), False, [STANDARD_WARNING % '0, 1, 2, 3']),
    # A PELLAN memory read to its erased end: the lengths are the memory's.
    (dict(length_from=['erased_end'] * 4, bytes=[180001, 65536, 158224, 7]), True,
     [ERASED_WARNING % '0, 1, 2, 3']),
    (dict(length_from=['history', 'standard', 'history', 'erased_end'],
          recorded=[False, None, True, None]), False,
     [STANDARD_WARNING % '1', ERASED_WARNING % '3',
      "board 0: slots 0 do not hold the images its last recorded update wrote; their backup has "
      "that update's lengths"]),
    # A new PELLAN board whose devices read erased from their start.
    (dict(length_from=['erased_end'] * 4, bytes=[0, 0, 0, 158224]), True,
     [ERASED_WARNING % '0, 1, 2, 3',
      'board 0: the memory of slots 0, 1, 2 reads erased: their backup holds no image']),
])
def test_a_backup_of_assumed_lengths_is_kept_with_a_warning(tool, run_module, recorded, folder,
                                                            changes, force, warnings):
    differing_board(tool, recorded, read_document(recorded('read_standard'), **changes))
    result = run_module(board.main, args(folder))
    assert result['changed'] and 'failed' not in result and len(tool.updates()) == 1
    assert [slot['length_from'] for slot in result['backup_images']] == changes.get(
        'length_from', ['standard'] * 4)
    assert result['backup_force'] is force
    assert result['warnings'] == warnings


@pytest.mark.parametrize('board_force, changes, force', [
    # The new images were accepted without -F: theirs is the standard size.
    (False, dict(bytes=[28941, 200000, 28941, 28941]), True),
    (False, dict(), False),
    # With -F the standard size is known only from a slot read to it.
    (True, dict(), True),
    (True, dict(length_from=['history', 'standard', 'history', 'history']), False),
    (True, dict(length_from=['history', 'standard', 'history', 'history'],
                bytes=[28941, 28941, 7, 28941]), True),
])
def test_force_where_a_length_is_not_the_type_s_standard_size(tool, run_module, recorded, folder,
                                                              board_force, changes, force):
    differing_board(tool, recorded, read_document(recorded('read_history'), **changes))
    result = run_module(board.main, args(folder, force=board_force))
    assert result['backup_force'] is force


def test_a_failed_update_keeps_its_backup_in_the_result(tool, run_module, recorded, folder):
    tool.answer('--verify', 6, recorded('verify_differs'))
    tool.answer('--read', 0, recorded('read_history'))
    tool.answer('-d', 0, recorded('display_failed_update'))
    tool.answer('-f', 4, UPDATE_FAILED)
    result = run_module(board.main, args(folder))
    assert result['failed'] and result['changed'] and result['rc'] == 4
    assert [slot['slot'] for slot in result['backup_images']] == [0, 1, 2, 3]


def backup_files(folder, index, stamps):
    os.makedirs(folder)
    made = []
    for stamp in stamps:
        for slot in range(4):
            path = os.path.join(folder, 'board-%d-%s-slot-%d.rbf' % (index, stamp, slot))
            with open(path, 'wb') as image:
                image.write(b'old')
            made.append(path)
    return made


def test_the_folder_keeps_the_newest_backups_of_each_board(reading_tool, run_module, recorded,
                                                           folder):
    stamps = ['20261201T0%d0000.000000Z' % hour for hour in range(4)]
    old = backup_files(folder, 0, stamps)
    others = [os.path.join(folder, name) for name in (
        'board-1-20261101T000000.000000Z-slot-0.rbf', 'board-10-20261101T000000.000000Z-slot-0.rbf',
        'notes.txt', 'board-0-20261101T000000Z-slot-0.rbf')]
    for path in others:
        with open(path, 'w') as other:
            other.write('kept')
    differing_board(reading_tool, recorded)
    result = run_module(board.main, args(folder, backup_keep=3))
    assert 'failed' not in result
    # The new backup and the two newest before it stay.
    assert result['backups_removed'] == old[:8]
    assert sorted(os.listdir(folder)) == sorted(
        [os.path.basename(path) for path in old[8:] + others]
        + [os.path.basename(path) for path in result['backup_file']])


@pytest.mark.parametrize('more, msg', [
    (dict(backup_keep=0), 'backup_keep: at least 1 (the backup just made); 0 given'),
    (dict(backup_dir=None), 'backup is True but all of the following are missing: backup_dir'),
])
def test_backup_options_are_checked_before_the_board_is_read(tool, run_module, folder, more,
                                                             msg):
    arguments = dict((name, value) for name, value in dict(args(folder), **more).items()
                     if value is not None)
    result = run_module(board.main, arguments)
    assert result['failed'] and result['msg'] == msg
    assert tool.reads() == []
