#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: verdicts
short_description: Write each ZIRN board's verdict against its approved images for the node exporter
version_added: "1.1.0"
description:
  - Writes C(zirn_ansible.prom) into the node exporter's textfile folder of the managed host, with
    C(zirn_board_matches_approved_images{board="N"}) and
    C(zirn_board_approved_check_timestamp_seconds{board="N"}) for each board of I(boards).
  - A board matches (1) only when a result of M(zirn.boards.board) in I(results) says it is
    C(converged); a board without a result (the play did not reach it), or whose result failed,
    reads 0, so that an alert fires until a play proves the board right.
  - Each board index is written once, however often I(boards) lists it, since the collector
    rejects a whole file that holds one series twice. Entries whose index is not an integer from 0
    to 15 are left out.
  - The file is replaced whole, by a temporary file beside it whose name does not end in C(.prom)
    (C(.zirn_ansible.prom.XXXXXX)) and a rename. Its renewal is not a change of the host, so the
    module always reports C(changed=false).
  - A host without the folder has no node exporter to read it; the module creates nothing there
    and says so in a warning and in C(msg), with C(written=false).
  - The role C(zirn.boards.plant) runs it after its boards, on every path.
author:
  - setzirn maintainers (@zirn)
options:
  path:
    description: The node exporter's textfile folder (its C(--collector.textfile.directory)).
    type: path
    default: /var/lib/prometheus/node-exporter
  boards:
    description:
      - The boards to give a verdict, each a board index or a dict with an C(index) (as the role's
        C(zirn_boards) lists them).
    type: list
    elements: raw
    required: true
  time:
    description:
      - The Unix time that the verdicts give as the time of the check
        (C(zirn_board_approved_check_timestamp_seconds)); by default the managed host's clock when
        they are written.
    type: int
  results:
    description:
      - The results of M(zirn.boards.board) (its C(results) with I(boards)); each with C(index) and
        C(converged).
    type: list
    elements: dict
    default: []
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details:
      - It writes the file in check mode too, so that a scheduled check-mode play shows drift on the
        dashboard; the file is the monitoring's, not the host's state.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
seealso:
  - module: zirn.boards.board
'''

EXAMPLES = r'''
- name: Bring the host's boards to their images
  zirn.boards.board:
    boards: "{{ boards }}"
  register: zirn_board_run

- name: Write the boards' verdicts for the node exporter
  zirn.boards.verdicts:
    boards: "{{ boards }}"
    results: "{{ zirn_board_run.results | default([]) }}"
'''

RETURN = r'''
written:
  description: Whether the file was written; false when the folder does not exist.
  returned: always
  type: bool
  sample: true
path:
  description: The file written, or that would have been.
  returned: always
  type: str
  sample: /var/lib/prometheus/node-exporter/zirn_ansible.prom
matching:
  description: The boards written with 1.
  returned: always
  type: list
  elements: int
  sample: [0]
boards:
  description: The distinct valid board indexes written, in the order first listed.
  returned: always
  type: list
  elements: int
  sample: [0, 3]
msg:
  description: What was written, or why nothing was.
  returned: always
  type: str
  sample: "verdicts of boards 0, 3 written to /var/lib/prometheus/node-exporter/zirn_ansible.prom"
'''

import os
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zirn.boards.plugins.module_utils.verdicts import (
    FILE_NAME, write_verdicts)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path', default='/var/lib/prometheus/node-exporter'),
            boards=dict(type='list', elements='raw', required=True),
            results=dict(type='list', elements='dict', default=[]),
            time=dict(type='int'),
        ),
        supports_check_mode=True,
    )
    folder = module.params['path']
    try:
        checked = module.params['time']
        outcome = write_verdicts(folder, module.params['boards'], module.params['results'],
                                 time.time() if checked is None else checked)
    except (IOError, OSError) as error:
        target = os.path.join(folder, FILE_NAME)
        module.fail_json(msg='cannot write %s: %s' % (target, error), written=False, path=target)
    if not outcome['written']:
        module.warn(outcome['msg'])
    module.exit_json(changed=False, **outcome)


if __name__ == '__main__':
    main()
