# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""zirn.boards.verdicts: the role's writer where the board task wrote none."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible_collections.zirn.boards.plugins.module_utils import verdicts as verdict_file
from ansible_collections.zirn.boards.plugins.modules import verdicts


def test_every_board_of_a_host_the_play_did_not_reach_reads_0(run_module, tmp_path):
    boards = [{'index': 3, 'images': []}, {'index': 3}, {'index': 'x'}, {'index': 0}]
    result = run_module(verdicts.main, dict(path=str(tmp_path), boards=boards, time=1797461280))
    assert not result['changed'] and 'failed' not in result and result['written']
    with open(os.path.join(str(tmp_path), 'zirn_ansible.prom')) as text:
        samples = [line for line in text.read().splitlines() if not line.startswith('#')]
    assert samples == ['zirn_board_matches_approved_images{board="3"} 0',
                       'zirn_board_matches_approved_images{board="0"} 0',
                       'zirn_board_approved_check_timestamp_seconds{board="3"} 1797461280',
                       'zirn_board_approved_check_timestamp_seconds{board="0"} 1797461280']


def test_a_converged_result_reads_1(run_module, tmp_path):
    result = run_module(verdicts.main, dict(path=str(tmp_path), boards=[0, 1],
                                            results=[{'index': 1, 'converged': True}]))
    assert result['matching'] == [1] and result['boards'] == [0, 1]


def test_a_host_without_the_folder_is_left_so(run_module, tmp_path):
    folder = str(tmp_path / 'none')
    result = run_module(verdicts.main, dict(path=folder, boards=[0]))
    assert not result['written'] and not os.path.exists(folder)
    assert result['warnings'] == [result['msg']]


def test_a_folder_that_cannot_take_the_file_fails_the_task(run_module, tmp_path, monkeypatch):
    def full(folder, text):
        raise OSError(28, 'No space left on device')
    monkeypatch.setattr(verdict_file, 'replace_file', full)
    result = run_module(verdicts.main, dict(path=str(tmp_path), boards=[0]))
    assert result['failed'] and not result['written']
    assert result['msg'] == 'cannot write %s/zirn_ansible.prom: [Errno 28] No space left on ' \
                            'device' % tmp_path
