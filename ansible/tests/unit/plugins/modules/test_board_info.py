# -*- coding: utf-8 -*-
"""zirn.boards.board_info: every board the list names, served or not."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible_collections.zirn.boards.plugins.modules import board_info


def test_every_listed_board_with_its_display(tool, run_module, recorded):
    tool.answer('-b 0 -d', 0, recorded('display'))
    tool.answer('-b 2 -d', 2, recorded('display_dorvak'))
    tool.answer('-b 3 -d', 0, recorded('display_lundra'))
    tool.answer('-d', 0, recorded('list'))
    result = run_module(board_info.main, {}, check_mode=True)
    assert not result['changed'] and 'failed' not in result
    boards = result['boards']
    assert [(b['index'], b['type'], b['type_name'], b['served']) for b in boards] == [
        (0, 1, 'KORVEL 10K20', True), (2, 2, 'DORVAK', False), (3, 3, 'LUNDRA', True)]
    assert boards[2]['master_version'] == '2.1'
    assert 'master_version' not in boards[0]
    assert [len(b['slots']) for b in boards] == [4, 4, 4]
    assert [b['unfinished_update'] for b in boards] == [None, None, None]
    assert (result['unopened'], result.get('warnings')) == ([], None)


def test_nodes_that_could_not_be_opened_are_returned_with_a_warning_each(tool, run_module,
                                                                        recorded):
    tool.answer('-b 0 -d', 0, recorded('display'))
    tool.answer('-b 2 -d', 2, recorded('display_dorvak'))
    tool.answer('-b 3 -d', 0, recorded('display_lundra'))
    tool.answer('-d', 0, recorded('list_unopened'))
    result = run_module(board_info.main, {})
    assert [node['node'] for node in result['unopened']] == ['/dev/korvel_5', '/dev/korvel_9']
    assert result['warnings'] == [
        'board 5: /dev/korvel_5 could not be opened: Permission denied (the node belongs to the '
        'group zirn)',
        'board 9: /dev/korvel_9 could not be opened: No such device or address']
    assert [b['index'] for b in result['boards']] == [0, 2, 3]


def test_a_board_that_cannot_be_shown_fails_the_task(tool, run_module, recorded):
    tool.answer('-b 0 -d', 0, recorded('display'))
    tool.answer('-b 2 -d', 4, recorded('verify_unreadable'))
    tool.answer('-d', 0, recorded('list'))
    result = run_module(board_info.main, {})
    assert result['failed'] and result['rc'] == 4
    assert result['msg'] == ('board 2: Module 0 : cannot read the board at 0x000000C8 of '
                             'images/m0.rbf: the driver refused a read request')


def test_each_board_s_health_and_last_update_from_the_runs_it_makes_anyway(tool, run_module,
                                                                           recorded):
    tool.answer('-b 0 -d', 0, recorded('display_history'))
    tool.answer('-b 2 -d', 2, recorded('display_dorvak'))
    tool.answer('-b 3 -d', 0, recorded('display_damaged_history'))
    tool.answer('-d', 0, recorded('list_health'))
    result = run_module(board_info.main, {})
    listed = json.loads(recorded('list_health'))['boards']
    newest = json.loads(recorded('display_history'))['board']['history'][0]
    boards = result['boards']
    assert [b['health'] for b in boards] == [listed[0]['health'], None, listed[2]['health']]
    assert [b['last_update'] for b in boards] == [newest, None, None]
    # The rest of the history stays out of the result; a damaged one says why.
    assert [('history' in b, b.get('history_error')) for b in boards] == [
        (False, None), (False, None), (False, 'the history is not valid JSON')]
    # The list, then one display per board: no run more.
    assert len(tool.reads()) == 1 + len(boards)


def test_an_update_under_way_is_passed_on_as_the_tool_gives_it(tool, run_module, recorded):
    under_way = dict(started='2026-12-18T01:00:00Z', uid=0, user='root', pid=4321,
                     version='1.2.0', slots=[], in_progress=True)
    shown = json.loads(recorded('display'))
    shown['board']['unfinished_update'] = under_way
    listed = json.loads(recorded('list'))
    listed['boards'] = listed['boards'][:1]
    tool.answer('-b 0 -d', 0, json.dumps(shown))
    tool.answer('-d', 0, json.dumps(listed))
    result = run_module(board_info.main, {})
    assert 'failed' not in result and result.get('warnings') is None
    assert result['boards'][0]['unfinished_update'] == under_way
