#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: board_info
short_description: List the ZIRN boards of a host and the modules they run
version_added: "1.0.0"
description:
  - Lists every ZIRN I/O board that the board driver of the managed host knows
    (C(setzirn --json -d)), and for each the modules its four slots report and, for LUNDRA and PELLAN
    boards, the master version (C(setzirn --json -b INDEX -d)).
  - Boards of a type that C(setzirn) does not serve (DORVAK, unknown types) are listed with their
    index, type and type name, and with C(served=false).
  - Nodes C(/dev/korvel_N) that exist but could not be opened (no permission, a driver that refused
    them) are returned in C(unopened), with a warning for each.
  - Each board carries C(unfinished_update), the update of the board that started but did not
    finish (the FPGAs may still run the earlier modules), or null. One with C(in_progress) true is
    an update under way (its process still runs), not an unfinished one.
  - Each served board carries its C(health) (the erase times of its recorded updates against their
    median and the datasheet maximum, and the wear warning) and its C(last_update), the newest
    entry of the history that C(setzirn) keeps of the board's updates. Both come from the runs the
    module makes anyway (the list, and one display per board), so they cost no run of the tool.
  - Reads only, no board is written. C(setzirn) runs with the environment the task gives the module
    and nothing else of the managed host's state.
author:
  - setzirn maintainers (@zirn)
requirements:
  - setzirn 1.1.0 or later (C(--json), JSON schema 1) on the managed host; the module checks
    C(setzirn --version) and fails when it is older
  - read and write access to C(/dev/korvel_N) (root, or a member of the group C(zirn))
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details:
      - It changes nothing, so it runs in check mode as it does otherwise.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
extends_documentation_fragment:
  - zirn.boards.setzirn
seealso:
  - module: zirn.boards.board
'''

EXAMPLES = r'''
- name: Read what every board of the plant runs
  zirn.boards.board_info:
  register: zirn

- name: Show the boards that still run an old TTL module
  ansible.builtin.debug:
    msg: "board {{ item.index }} slot {{ slot.slot }}: {{ slot.function_name }} {{ slot.version }}"
  loop: "{{ zirn.boards | subelements('slots', skip_missing=true) }}"
  loop_control:
    label: "{{ item.0.index }}"
  vars:
    slot: "{{ item.1 }}"
  when: slot.function == 'TL' and slot.version is version('1.3', '<')
'''

RETURN = r'''
boards:
  description:
    - One item per board of the managed host, in the order of C(setzirn -d), with the members of
      the C(board) object of C(setzirn --json -b INDEX -d).
  returned: always
  type: list
  elements: dict
  contains:
    index:
      description: The board's index (the number of C(/dev/korvel_N)).
      type: int
    type:
      description: The driver's number for the board type.
      type: int
    type_name:
      description: The type's name as C(setzirn -d) prints it.
      type: str
      sample: KORVEL 10K20
    served:
      description: Whether C(setzirn) serves the type (false for DORVAK and unknown types).
      type: bool
    master_version:
      description: The master version of LUNDRA and PELLAN boards, C(major.minor).
      type: str
      returned: for LUNDRA and PELLAN boards
      sample: "2.1"
    slots:
      description:
        - The four slots, slot 0 first, each with C(slot), C(module_id) (the 32-bit id), C(function)
          (two characters, or null when not printable), C(function_name) (C(UNKNOWN 0x....) for an
          unknown code) and C(version) (C(1.2), or null).
      type: list
      elements: dict
      returned: when the board answered
    unfinished_update:
      description:
        - The update of the board that started but did not finish, as M(zirn.boards.board) returns
          it (C(started), C(uid), C(user), C(pid), C(version), C(slots), and C(error) when the record
          could not be read); null when none is recorded, and for types C(setzirn) does not serve.
        - C(in_progress), as the tool gives it, is true while the update's process is alive on this
          boot; the update is under way, and the board is not unfinished for it.
      type: dict
    health:
      description:
        - The board's flash health as C(setzirn --json -d) computes it from the board's history;
          null for types C(setzirn) does not serve, and when the tool keeps no history.
        - C(erase_ms), C(erase_median_ms), C(datasheet_max_ms), C(ratio_to_median) and
          C(ratio_to_datasheet) are null while no update is recorded.
      type: dict
      contains:
        erase_ms:
          description: The erase time of the last recorded update, in milliseconds.
          type: int
        erase_median_ms:
          description: The median erase time of the board's earlier successful updates.
          type: int
        datasheet_max_ms:
          description: The datasheet's maximum erase time for the board's flash part.
          type: int
        ratio_to_median:
          description: C(erase_ms) divided by C(erase_median_ms).
          type: float
        ratio_to_datasheet:
          description: C(erase_ms) divided by C(datasheet_max_ms).
          type: float
        wear_warning:
          description: Whether the last update gave the wear warning (its flash may be wearing
            out); false without a history.
          type: bool
    last_update:
      description:
        - The newest entry of the board's history, as C(setzirn --json -b INDEX -d) gives it in
          C(board.history); null when no update is recorded, for types C(setzirn) does not serve,
          and when the history is damaged (then C(history_error) says why).
        - C(started) (ISO 8601 UTC), C(started_epoch), C(uid), C(user), C(result) (C(ok) or
          C(failed)), C(exit), C(board_type), C(slots) (each with C(path), C(bytes), C(sha256),
          C(erase_ms), C(program_ms), C(verify_ms), C(load_ms)), C(erase_ms),
          C(leftover_erase_ms), C(reload_ms), C(retries), C(slowest_wait_ms),
          C(slowest_wait_limit_ms), C(wear_warning).
      type: dict
    history_error:
      description: Why the board's history could not be read; the next update sets it aside.
      type: str
      returned: when the history is damaged
  sample:
    - index: 0
      type: 1
      type_name: KORVEL 10K20
      served: true
      health: {erase_ms: 5210, erase_median_ms: 5160, datasheet_max_ms: 10000,
               ratio_to_median: 1.01, ratio_to_datasheet: 0.52, wear_warning: false}
      last_update: {started: "2026-12-16T22:48:00Z", started_epoch: 1797461280, uid: 0,
                    user: root, result: ok, exit: 0, erase_ms: 5210, reload_ms: 310, retries: 0,
                    wear_warning: false}
      slots:
        - {slot: 0, module_id: 1396912432, function: SC, function_name: Incremental counter, version: "1.0"}
        - {slot: 1, module_id: 1414279474, function: TL, function_name: TTL I/O, version: "1.2"}
        - {slot: 2, module_id: 1397305649, function: SI, function_name: SSI counter, version: "1.1"}
        - {slot: 3, module_id: 1347891504, function: PW, function_name: Pulse Width Modulation, version: "1.0"}
    - {index: 2, type: 2, type_name: DORVAK, served: false, health: null, last_update: null}
unopened:
  description:
    - The nodes that exist but could not be opened, as the list of C(setzirn --json -d) gives them;
      empty when there are none.
  returned: always
  type: list
  elements: dict
  contains:
    index:
      description: The board's index.
      type: int
    node:
      description: The node's path.
      type: str
      sample: /dev/korvel_3
    error:
      description: Why it could not be opened.
      type: str
      sample: Permission denied
    group:
      description: The group that owns the node, null when it has none to name.
      type: str
      sample: zirn
  sample: []
rc:
  description: The exit code of the run of C(setzirn) that failed.
  returned: on failure
  type: int
  sample: 4
msg:
  description: The tool's own failure lines.
  returned: on failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import (
    EXIT_NOT_SERVED, ToolError, check_version, last_update, run_json, tool_path)


def board_list(document):
    boards = document.get('boards')
    if not isinstance(boards, list):
        raise ToolError('the JSON document of setzirn -d has no list of boards')
    return boards


def unopened_nodes(document):
    unopened = document.get('unopened')
    if not isinstance(unopened, list):
        raise ToolError('the JSON document of setzirn -d has no list of unopened nodes')
    return unopened


def unopened_warning(node):
    warning = 'board %s: %s could not be opened: %s' % (node.get('index'), node.get('node'),
                                                         node.get('error'))
    if node.get('group'):
        warning += ' (the node belongs to the group %s)' % node['group']
    return warning


def describe(listed, rc, document):
    """One board as the list names it, completed by its display; a board of
    a type the tool does not serve keeps what the display still gave. Of
    the display's history (up to 64 updates) only the newest is returned:
    the whole of it for every board of a plant would swell each host's
    result, and the dashboard reads the rest from the metrics."""
    board = dict(listed)
    shown = document.get('board') if isinstance(document, dict) else None
    if isinstance(shown, dict):
        board.update(shown)
    board.pop('history', None)
    board['last_update'] = last_update(shown)
    board['health'] = listed.get('health', board.get('health'))
    board['served'] = rc != EXIT_NOT_SERVED
    return board


def main():
    module = AnsibleModule(argument_spec=dict(setzirn=dict(type='path')),
                           supports_check_mode=True)
    tool = tool_path(module, module.params['setzirn'])
    check_version(module, tool)
    rc, document, message = run_json(module, tool, ['-d'])
    if message is not None:
        module.fail_json(msg=message, rc=rc, boards=[], unopened=[])
    try:
        listed = board_list(document)
        unopened = unopened_nodes(document)
    except ToolError as error:
        module.fail_json(msg=str(error), rc=rc, boards=[], unopened=[])
    for node in unopened:
        module.warn(unopened_warning(node))
    boards = []
    for board in listed:
        rc, document, message = run_json(module, tool, ['-b', str(board['index']), '-d'],
                                         accepted=(0, EXIT_NOT_SERVED))
        if message is not None:
            module.fail_json(msg='board %s: %s' % (board['index'], message), rc=rc, boards=boards,
                             unopened=unopened)
        boards.append(describe(board, rc, document))
    module.exit_json(changed=False, boards=boards, unopened=unopened)


if __name__ == '__main__':
    main()
