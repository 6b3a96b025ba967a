# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The controller's part of zirn.boards.board: where each backup lands, and
the board entry beside it that writes the board back."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

import pytest
import yaml

# Ansible's own plugins first, as when it loads an action: they set up how
# the collection's modules are found before the collection is imported.
from ansible.plugins.action import ActionBase  # noqa: F401 pylint: disable=unused-import
from ansible_collections.zirn.boards.plugins.action import board

STAMP = '20261218T011500.123456Z'
HOST_FOLDER = '/var/lib/zirn/images/backup'


def backed_up_board(index=3, force=False, lengths=('history',) * 4):
    return dict(index=index, backup_force=force, backup_images=[
        dict(slot=slot, path='%s/board-%d-%s-slot-%d.rbf' % (HOST_FOLDER, index, STAMP, slot),
             sha256='%064x' % slot, bytes=158224, length_from=lengths[slot])
        for slot in range(4)])


def test_a_backup_lands_under_its_host_board_and_time():
    assert board.backup_folder('/plant/backups', 'pc07', backed_up_board()) == (
        '/plant/backups/pc07/board-3/' + STAMP)


@pytest.mark.parametrize('base, images', [
    # In the inventory's folder: relative, as the inventory's own paths.
    ('/plant/inventory', ['backups/pc07/board-3/%s/slot-%d.rbf' % (STAMP, slot)
                          for slot in range(4)]),
    ('/plant/inventory/', ['backups/pc07/board-3/%s/slot-%d.rbf' % (STAMP, slot)
                           for slot in range(4)]),
    # Elsewhere, or no folder to be relative to: whole.
    ('/elsewhere', ['/plant/inventory/backups/pc07/board-3/%s/slot-%d.rbf' % (STAMP, slot)
                    for slot in range(4)]),
    ('', ['/plant/inventory/backups/pc07/board-3/%s/slot-%d.rbf' % (STAMP, slot)
          for slot in range(4)]),
])
def test_the_entry_is_one_that_zirn_boards_takes(base, images):
    folder = '/plant/inventory/backups/pc07/board-3/' + STAMP
    for force in (False, True):
        text = board.board_entry('pc07', backed_up_board(force=force), folder, base)
        assert yaml.safe_load(text) == [dict(index=3, images=images, force=force)]
        assert text.startswith('# Board 3 of pc07, read out of its memory before the update of '
                               '%s.\n' % STAMP)
    # Each image with what it is.
    assert ('# 158224 bytes, sha256 %064x, length from history' % 1) in text.splitlines()[6]


def test_only_boards_with_a_backup_are_fetched():
    boards = [dict(index=0, changed=False), backed_up_board(2),
              dict(backed_up_board(4), failed=True)]
    assert [result['index'] for result in board.backed_up(dict(results=boards))] == [2, 4]
    assert board.backed_up(backed_up_board(5))[0]['index'] == 5
    assert board.backed_up(dict(index=0, changed=False)) == []
    assert board.backed_up(dict(failed=True, msg='no board')) == []


def test_the_entry_is_written_whole(tmp_path):
    path = str(tmp_path / 'board.yml')
    board.write_whole(path, 'first\n')
    board.write_whole(path, 'second\n')
    assert sorted(os.listdir(str(tmp_path))) == ['board.yml']
    assert open(path).read() == 'second\n'
    assert os.stat(path).st_mode & 0o777 == 0o644


def test_the_wear_warning_names_its_host():
    wear = ('Warning: board 3: the flash erase took 9.1 s, 2.4 times this board\'s first erases '
            '(3.8 s): its flash may be wearing out; plan to replace the board.')
    result = dict(warnings=[wear, 'Board 3: something else'])
    board.name_the_host(result, 'line3-pc07')
    assert result['warnings'] == ['line3-pc07: ' + wear, 'Board 3: something else']
