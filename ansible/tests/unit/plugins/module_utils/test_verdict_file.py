# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The boards' verdicts for the node exporter: one series per board, 1 only
on the board module's word, and a file that is replaced whole or not at all."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

import pytest

from ansible_collections.zirn.boards.plugins.module_utils import verdicts


@pytest.mark.parametrize('value, index', [
    (0, 0), (15, 15), ('3', 3), (' 7 ', 7),
    # Never board 0 for what is not a board index.
    (16, None), (-1, None), (True, None), (False, None), ('one', None), ('', None),
    (1.0, None), (None, None), ([0], None),
])
def test_a_board_index_is_an_integer_from_0_to_15(value, index):
    assert verdicts.board_index(value) == index


def test_each_index_once_in_the_order_first_listed():
    boards = [{'index': 3}, {'index': 0}, {'index': '3'}, {'index': 'x'}, 5, {'images': []}, 16]
    assert verdicts.distinct_indexes(boards) == [3, 0, 5]


@pytest.mark.parametrize('results, matching', [
    ([{'index': 0, 'converged': True}, {'index': 3, 'converged': False}], {0}),
    # A failed board is not converged, whatever else its result says.
    ([{'index': 0, 'converged': True, 'failed': True}], set()),
    # Listed twice: it matches only when every result of it says so.
    ([{'index': 0, 'converged': True}, {'index': 0, 'converged': False}], set()),
    ([{'index': 0, 'converged': 'yes'}], set()),
    ([None, {'converged': True}], set()),
])
def test_a_board_matches_only_on_the_module_s_word(results, matching):
    assert verdicts.matching_indexes(results) == matching


def test_the_text_has_each_family_once_and_one_sample_per_board():
    text = verdicts.verdict_text([0, 3], {3}, 1797461280.7)
    lines = text.splitlines()
    assert text.endswith('\n')
    assert [line for line in lines if not line.startswith('#')] == [
        'zirn_board_matches_approved_images{board="0"} 0',
        'zirn_board_matches_approved_images{board="3"} 1',
        'zirn_board_approved_check_timestamp_seconds{board="0"} 1797461280',
        'zirn_board_approved_check_timestamp_seconds{board="3"} 1797461280',
    ]
    assert [line.split()[1:3] for line in lines if line.startswith('#')] == [
        ['HELP', 'zirn_board_matches_approved_images'],
        ['TYPE', 'zirn_board_matches_approved_images'],
        ['HELP', 'zirn_board_approved_check_timestamp_seconds'],
        ['TYPE', 'zirn_board_approved_check_timestamp_seconds']]


def test_the_file_is_replaced_whole_by_a_rename(tmp_path):
    target = tmp_path / 'zirn_ansible.prom'
    target.write_text('old\n')
    inode = os.stat(str(target)).st_ino
    outcome = verdicts.write_verdicts(str(tmp_path), [{'index': 0}, {'index': 0}],
                                      [{'index': 0, 'converged': True}], 10)
    assert outcome['written'] and outcome['matching'] == [0] and outcome['boards'] == [0]
    assert os.listdir(str(tmp_path)) == ['zirn_ansible.prom']
    assert os.stat(str(target)).st_ino != inode
    assert os.stat(str(target)).st_mode & 0o777 == 0o644
    assert 'zirn_board_matches_approved_images{board="0"} 1' in target.read_text().splitlines()


def test_a_folder_that_is_not_there_is_left_so(tmp_path):
    folder = tmp_path / 'node-exporter'
    outcome = verdicts.write_verdicts(str(folder), [0], [], 10)
    assert not outcome['written'] and not folder.exists()
    assert 'does not exist' in outcome['msg']


def test_a_failed_write_leaves_no_temporary_file(tmp_path, monkeypatch):
    def refuse(source, target):
        raise OSError(28, 'No space left on device')
    monkeypatch.setattr(verdicts.os, 'rename', refuse)
    with pytest.raises(OSError):
        verdicts.write_verdicts(str(tmp_path), [0], [], 10)
    assert os.listdir(str(tmp_path)) == []
