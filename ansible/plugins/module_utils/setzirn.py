# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""What the zirn.boards modules share: running setzirn, reading its JSON
documents and turning its exit codes into task results.

The modules know the boards only through the tool's command line and its
JSON output (schema 1): no register, no image layout, no board kind is
known here. The tool runs with the environment the task gives the module
(Ansible's ``environment:`` keyword) and nothing more.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

from ansible.module_utils.six import string_types

SCHEMA = 1
SLOTS = 4
# The board driver's nodes /dev/korvel_0 to /dev/korvel_15.
MAX_INDEX = 15

# Exit codes of setzirn.
EXIT_DONE = 0
EXIT_USAGE = 1
EXIT_NOT_SERVED = 2
EXIT_IMAGE_REFUSED = 3
EXIT_SLOT_FAILED = 4
EXIT_BOARD_BUSY = 5
EXIT_DIFFERS = 6
EXIT_STATE_UNWRITABLE = 7

EXIT_MEANINGS = {
    EXIT_USAGE: 'usage error, or no board at the index',
    EXIT_NOT_SERVED: 'the board type is not served by setzirn',
    EXIT_IMAGE_REFUSED: 'an image was refused',
    EXIT_SLOT_FAILED: 'the update did not finish: a slot failed, or the driver refused the '
                      'reload; run the update again',
    EXIT_BOARD_BUSY: 'another process is updating or verifying the board',
    EXIT_DIFFERS: 'at least one slot differs from its image',
    EXIT_STATE_UNWRITABLE: 'the tool could not keep its records in the state folder; nothing was '
                           'written',
}

# How many of the tool's last lines a failure carries: its failure lines
# are the last ones it prints, after a LUNDRA update's megabytes of
# progress.
FAILURE_LINES = 4

# A slot's FPGA runs no module when its id reads erased or zero (an empty
# slot, a load that failed), or when its function code is not printable.
# A printable code that the tool's table lacks is a plant's own module.
ERASED_MODULE_ID = 0xFFFFFFFF
ZERO_MODULE_ID = 0

# The tool that knows the unfinished-update record, --sha256 and the
# list's unopened nodes.
REQUIRED_VERSION = (1, 1, 0)
_VERSION_LINE = re.compile(r'^setzirn (\d+)\.(\d+)\.(\d+)\b')

_COLOUR_SEQUENCE = re.compile(r'\x1b\[[0-9;]*[A-Za-z]')

# The line an update prints on standard error when the board's erase took
# far longer than its own history says it should: the flash may be wearing
# out. The update itself succeeded.
_WEAR_WARNING = re.compile(r'^Warning: board \d+: .*may be wearing out')


def board_index(value):
    """The board index that value names, an integer 0 to MAX_INDEX; None for
    anything else (a bool, a fraction, a word, 16). A decimal text counts,
    since a templated value reaches a module as text."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        number = value
    elif isinstance(value, string_types) and value.strip().isdigit():
        number = int(value.strip())
    else:
        return None
    return number if 0 <= number <= MAX_INDEX else None


class ToolError(Exception):
    """setzirn answered with something other than a schema-1 document."""


def tool_path(module, given):
    """The setzirn to run: the one given, or the one on the task's PATH."""
    if given:
        return given
    return module.get_bin_path('setzirn', required=True)


def run_tool(module, tool, arguments):
    """(rc, stdout, stderr) of one run of the tool, which inherits the
    task's environment; the exit code is the caller's to judge."""
    return module.run_command([tool] + list(arguments), check_rc=False)


def last_lines(text, count=FAILURE_LINES):
    """The last non-empty lines of the tool's output (all of them when count
    is None) as a terminal would show them: a progress line rewritten with
    carriage returns shows its last state, colour sequences go."""
    lines = []
    for line in _COLOUR_SEQUENCE.sub('', text or '').split('\n'):
        shown = line.rstrip('\r').split('\r')[-1].rstrip()
        if shown:
            lines.append(shown)
    if count is None:
        return lines
    return lines[-count:] if count else []


def is_wear_warning(line):
    """Whether a line is the tool's wear warning."""
    return bool(_WEAR_WARNING.match(line))


def wear_warnings(stderr):
    """The wear warnings among an update's lines on standard error, as the
    tool printed them."""
    return [line for line in last_lines(stderr, count=None) if _WEAR_WARNING.match(line)]


def failure_lines(stdout, stderr):
    """The lines that say why a run of the tool failed: the end of its
    standard output (where an update prints its failure after the
    progress), then the end of its standard error."""
    return last_lines(stdout) + last_lines(stderr)


def parse_document(stdout):
    """The tool's JSON document; ToolError when there is none, as from a
    setzirn too old to know --json."""
    try:
        document = json.loads(stdout)
    except ValueError as error:
        raise ToolError('setzirn did not answer with a JSON document (%s); '
                        'it needs a setzirn that knows --json' % error)
    if not isinstance(document, dict) or document.get('schema') != SCHEMA:
        raise ToolError('setzirn answered with a JSON document of another schema '
                        'than %d' % SCHEMA)
    return document


def error_message(document, stderr):
    """The tool's own failure text: the document's error message, or, in a
    document without one, the last lines of its standard error."""
    error = document.get('error')
    if isinstance(error, dict) and error.get('message'):
        return error['message'].rstrip('\n')
    return '\n'.join(last_lines(stderr))


def failure_msg(rc, message):
    """msg of a failed task: the tool's lines, or its exit code's meaning
    when it printed none."""
    if message:
        return message
    if rc < 0:
        return 'setzirn was ended by signal %d' % -rc
    return 'setzirn ended with exit code %d (%s)' % (
        rc, EXIT_MEANINGS.get(rc, 'not one setzirn gives'))


def version_text(version):
    return '.'.join(str(part) for part in version)


def check_version(module, tool):
    """Fails the task when the tool is older than the one the collection
    drives: an older tool knows no unfinished update and would answer
    "identical" for a board that is not."""
    rc, stdout, stderr = run_tool(module, tool, ['--version'])
    match = _VERSION_LINE.match(stdout or '')
    if rc != EXIT_DONE or not match:
        module.fail_json(msg='zirn.boards requires setzirn %s or later; %s --version answered: %s'
                         % (version_text(REQUIRED_VERSION), tool,
                            '\n'.join(failure_lines(stdout, stderr)) or 'exit code %d' % rc),
                         rc=rc, changed=False)
    found = tuple(int(part) for part in match.groups())
    if found < REQUIRED_VERSION:
        module.fail_json(msg='zirn.boards requires setzirn %s or later; %s is %s'
                         % (version_text(REQUIRED_VERSION), tool, version_text(found)),
                         rc=rc, changed=False)


def run_json(module, tool, arguments, accepted=(EXIT_DONE,)):
    """One run of ``setzirn --json ARGUMENTS``: (rc, document, message).

    message is None when rc is accepted and the document was read; it is the
    tool's failure text otherwise. document is whatever the tool answered
    (a failed display or verification still carries the board when the
    board answered), or None."""
    rc, stdout, stderr = run_tool(module, tool, ['--json'] + list(arguments))
    try:
        document = parse_document(stdout)
    except ToolError as error:
        if rc in accepted:
            return rc, None, str(error)
        return rc, None, failure_msg(rc, '\n'.join(failure_lines(stdout, stderr)))
    if rc in accepted:
        return rc, document, None
    return rc, document, failure_msg(rc, error_message(document, stderr))


def slot_is_loaded(slot):
    """Whether a slot of the display reports a loaded module, known to the
    tool or not."""
    return (slot.get('module_id') not in (ERASED_MODULE_ID, ZERO_MODULE_ID, None)
            and slot.get('function') is not None)


def unloaded_slots(slots):
    return [slot['slot'] for slot in slots if not slot_is_loaded(slot)]


def differing_slots(verification):
    """Slot numbers whose memory differs from their image."""
    return [slot['slot'] for slot in verification['slots'] if not slot['identical']]


def board_slots(document):
    """The four slot objects of a display or verification document."""
    board = document.get('board') if isinstance(document, dict) else None
    if not isinstance(board, dict) or not isinstance(board.get('slots'), list):
        raise ToolError('the JSON document of setzirn has no board with its slots')
    return board['slots']


def last_update(board):
    """The newest update of a displayed board's history, null when none is
    recorded (a new board, a type the tool does not serve, a damaged
    history, a tool that keeps none)."""
    history = board.get('history') if isinstance(board, dict) else None
    if isinstance(history, list) and history and isinstance(history[0], dict):
        return history[0]
    return None


def module_label(slot):
    """A slot's module as a person reads it: the id word and the name the
    display gives it."""
    name = slot.get('function_name') or 'no module'
    if slot.get('version'):
        name += ' ' + slot['version']
    return '0x%08X %s' % (slot.get('module_id', 0), name)
