# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The names of a board's backups: made, told apart from other files, and
sorted by time as text."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import datetime

import pytest

from ansible_collections.zirn.boards.plugins.module_utils import backup


def test_a_backup_is_named_for_its_board_its_time_in_utc_and_its_slot():
    stamp = backup.backup_stamp(datetime.datetime(2026, 12, 18, 1, 15, 0, 1234))
    assert stamp == '20261218T011500.001234Z'
    assert backup.backup_paths('/b', 12, stamp) == [
        '/b/board-12-20261218T011500.001234Z-slot-%d.rbf' % slot for slot in range(4)]
    assert backup.parse_backup_name('board-12-20261218T011500.001234Z-slot-3.rbf') == (
        12, stamp, 3)
    # The time of now, to the microsecond.
    assert backup.parse_backup_name(backup.backup_name(0, backup.backup_stamp(), 0))


@pytest.mark.parametrize('name', [
    'board-0-20261218T011500Z-slot-0.rbf',          # no microseconds
    'board-0-20261218T011500.001234Z-slot-4.rbf',   # no such slot
    'board-0-20261218T011500.001234Z-slot-0.rbf~',
    'board--20261218T011500.001234Z-slot-0.rbf',
    '0123abcd.rbf',
])
def test_other_files_are_no_backups(name):
    assert backup.parse_backup_name(name) is None


def test_times_sort_as_text():
    times = [datetime.datetime(2026, 12, 18, 1, 15, 0, micro) for micro in (999999, 10, 0)]
    times.append(datetime.datetime(2026, 12, 9, 23, 0, 0, 0))
    stamps = [backup.backup_stamp(time) for time in times]
    assert sorted(stamps) == [backup.backup_stamp(time) for time in sorted(times)]


def test_a_new_backup_is_named_after_every_older_one(tmp_path):
    now = datetime.datetime(2026, 12, 18, 1, 15, 0, 0)
    folder = str(tmp_path)
    assert backup.next_stamp(folder, 0, now) == '20261218T011500.000000Z'
    # The clock stepped back, or did not move: just after the newest.
    for stamp in ('20261218T011500.000000Z', '20270101T000000.999999Z'):
        tmp_path.joinpath(backup.backup_name(0, stamp, 3)).write_bytes(b'')
    assert backup.next_stamp(folder, 0, now) == '20270101T000001.000000Z'
    # Another board's backups are its own.
    assert backup.next_stamp(folder, 1, now) == '20261218T011500.000000Z'
