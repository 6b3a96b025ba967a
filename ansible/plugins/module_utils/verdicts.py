# -*- coding: utf-8 -*-
# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The boards' verdicts against their approved images, for the node
exporter's textfile collector: the text of zirn_ansible.prom and its
replacement, whole, in the folder the collector reads.

The collector rejects a whole file that holds one series twice, so each
board index is written once, however often the inventory lists it; and a
board counts as matching only on the board module's word (converged): a
board the play did not reach reads 0 until a play proves otherwise.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tempfile

from ansible_collections.zirn.boards.plugins.module_utils.setzirn import board_index

FILE_NAME = 'zirn_ansible.prom'
# The collector reads only *.prom: the temporary file beside it is not.
TEMPORARY_PREFIX = '.zirn_ansible.prom.'
FILE_MODE = 0o644

FAMILIES = (
    ('zirn_board_matches_approved_images',
     '1 when the last Ansible play of the host left the board holding and running its approved '
     'images, or in check mode found it so; 0 otherwise.'),
    ('zirn_board_approved_check_timestamp_seconds',
     'When the last Ansible play of the host checked the board against its approved images.'),
)


def distinct_indexes(boards):
    """The distinct valid indexes of a board list (entries with an index,
    or bare indexes), in the order first listed."""
    found = []
    for board in boards or []:
        value = board.get('index') if isinstance(board, dict) else board
        index = board_index(value)
        if index is not None and index not in found:
            found.append(index)
    return found


def matching_indexes(results):
    """The indexes that a board module's results call converged: a board
    listed twice matches only when every result of it says so."""
    verdict = {}
    for result in results or []:
        if not isinstance(result, dict):
            continue
        index = board_index(result.get('index'))
        if index is None:
            continue
        converged = result.get('converged') is True and not result.get('failed')
        verdict[index] = verdict.get(index, True) and converged
    return set(index for index, converged in verdict.items() if converged)


def verdict_text(indexes, matching, checked):
    """The file's text: each family's HELP and TYPE lines, then one sample
    per board."""
    values = (
        dict((index, 1 if index in matching else 0) for index in indexes),
        dict((index, int(checked)) for index in indexes),
    )
    lines = []
    for (family, help_text), samples in zip(FAMILIES, values):
        lines.append('# HELP %s %s' % (family, help_text))
        lines.append('# TYPE %s gauge' % family)
        for index in indexes:
            lines.append('%s{board="%d"} %d' % (family, index, samples[index]))
    return '\n'.join(lines) + '\n'


def replace_file(folder, text):
    """Replaces FILE_NAME in folder with text, whole: a temporary file
    beside it, then a rename. False, with nothing created, when the folder
    does not exist (no node exporter to read it). OSError otherwise."""
    if not os.path.isdir(folder):
        return False
    descriptor, temporary = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, dir=folder)
    try:
        with os.fdopen(descriptor, 'w') as out:
            out.write(text)
            out.flush()
            os.fchmod(out.fileno(), FILE_MODE)
        os.rename(temporary, os.path.join(folder, FILE_NAME))
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return True


def write_verdicts(folder, boards, results, checked):
    """Writes the verdicts of boards (entries or indexes) from results (the
    board module's) into folder: {path, boards, matching, written, msg};
    OSError when the folder cannot take the file."""
    indexes = distinct_indexes(boards)
    matching = matching_indexes(results) & set(indexes)
    target = os.path.join(folder, FILE_NAME)
    outcome = dict(path=target, boards=indexes, matching=sorted(matching))
    outcome['written'] = replace_file(folder, verdict_text(indexes, matching, checked))
    if outcome['written']:
        outcome['msg'] = 'verdicts of boards %s written to %s' % (
            ', '.join(str(index) for index in indexes) or '(none)', target)
    else:
        outcome['msg'] = ("%s does not exist (the node exporter's textfile collector is not "
                          "installed): the boards' verdicts were not written" % folder)
    return outcome
