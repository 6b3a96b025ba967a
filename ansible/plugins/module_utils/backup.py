# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""A board's images read out before an update changes it: the names of the
four files on the host, the run of ``setzirn --read`` that writes them,
what its lengths rest on, and the older backups a folder no longer keeps.

The tool writes each file whole or not at all (an unnamed file linked to its
name once it is complete) and removes the names it linked when its run
fails, so a name in the folder is always a complete image."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import datetime
import os
import re

from ansible_collections.zirn.boards.plugins.module_utils.setzirn import (
    EXIT_DIFFERS, EXIT_DONE, SLOTS, run_json)

# How many backups of a board the folder keeps when the task does not say.
DEFAULT_KEEP = 5

# Where a slot's length came from, as the tool's read says: the board's
# history (the length its last update programmed), or, with no update
# recorded, the board type's standard size or the end of what the memory
# holds before it reads erased.
LENGTH_FROM_HISTORY = 'history'
LENGTH_FROM_STANDARD = 'standard'
LENGTH_FROM_ERASED_END = 'erased_end'

# board-N-YYYYMMDDTHHMMSS.ffffffZ-slot-K.rbf: the time, in UTC to the
# microsecond, sorts as text, so that the newest backups are the last names.
STAMP_FORMAT = '%Y%m%dT%H%M%S.%fZ'
_BACKUP_NAME = re.compile(r'^board-(\d+)-(\d{8}T\d{6}\.\d{6}Z)-slot-([0-3])\.rbf$')

# The members of each slot that the task returns of the tool's read; its
# recorded (whether the memory holds the image the history names) only
# makes a warning.
SLOT_MEMBERS = ('slot', 'path', 'sha256', 'bytes', 'length_from')


class BackupFailed(Exception):
    """The board could not be read out: it must not be written."""

    def __init__(self, rc, msg):
        super(BackupFailed, self).__init__(msg)
        self.rc = rc
        self.msg = msg


def backup_stamp(now=None):
    """The time of a backup as its names give it."""
    if now is None:
        try:
            now = datetime.datetime.now(datetime.timezone.utc)
        except AttributeError:  # Python 2 has no timezone
            now = datetime.datetime.utcnow()
    return now.strftime(STAMP_FORMAT)


def next_stamp(directory, index, now=None):
    """The time of a new backup of the board: now, or just after the newest
    backup the folder holds when that is not earlier. A PC's clock can step
    back (a PC without a clock battery, a time server's correction, a
    simulated clock in a rehearsal); the names must still be new, and their
    order that in which the backups were made, which is what backup_keep
    goes by."""
    stamp = backup_stamp(now)
    found = sorted(backups_of(directory, index))
    if found and found[-1] >= stamp:
        newest = datetime.datetime.strptime(found[-1], STAMP_FORMAT)
        stamp = backup_stamp(newest + datetime.timedelta(microseconds=1))
    return stamp


def backup_name(index, stamp, slot):
    return 'board-%d-%s-slot-%d.rbf' % (index, stamp, slot)


def backup_paths(directory, index, stamp):
    return [os.path.join(directory, backup_name(index, stamp, slot)) for slot in range(SLOTS)]


def parse_backup_name(name):
    """(index, stamp, slot) of a backup's file name; None for any other name."""
    match = _BACKUP_NAME.match(name)
    if not match:
        return None
    return int(match.group(1)), match.group(2), int(match.group(3))


def read_slots(document):
    """The four slots of the tool's read, slot 0 first."""
    read = document.get('read') if isinstance(document, dict) else None
    slots = read.get('slots') if isinstance(read, dict) else None
    if not isinstance(slots, list) or len(slots) != SLOTS:
        raise BackupFailed(EXIT_DONE, 'setzirn --read: the JSON document has no read member '
                                      'with the four slots')
    try:
        return [dict([(name, slot[name]) for name in SLOT_MEMBERS]
                     + [('recorded', slot.get('recorded'))]) for slot in slots]
    except (KeyError, TypeError) as error:
        raise BackupFailed(EXIT_DONE, 'setzirn --read: a slot of its read member lacks %s'
                                      % error)


def make_folder(directory):
    """The backup folder, created when missing; the tool refuses to create
    a file in a folder that is not there."""
    try:
        os.makedirs(directory, 0o755)
    except OSError:
        if not os.path.isdir(directory):
            raise


def read_board(module, tool, index, directory, stamp=None):
    """Reads the board's four images into the backup folder.

    The slots of the read, and None; or None and the tool's line when the
    memory holds no image to back up (exit 6: the newest update of the
    board did not finish). BackupFailed for every other failure: the board
    could not be read, or the files could not be made."""
    try:
        make_folder(directory)
    except OSError as error:
        raise BackupFailed(EXIT_DONE, 'backup_dir %s: %s' % (directory, error.strerror or error))
    arguments = ['-b', str(index), '--read']
    for path in backup_paths(directory, index, stamp or next_stamp(directory, index)):
        arguments += ['-f', path]
    rc, document, message = run_json(module, tool, arguments, accepted=(EXIT_DONE,))
    if rc == EXIT_DIFFERS:
        return None, message
    if message is not None:
        raise BackupFailed(rc, message)
    return read_slots(document), None


def slots_from(slots, length_from):
    return [slot['slot'] for slot in slots if slot['length_from'] == length_from]


def needs_force(slots, standard_size):
    """Whether writing the backup back needs -F: a slot's length is not the
    board type's standard size, or that size is not known. The module knows
    no sizes of its own: standard_size is what the tool showed of this
    board (the images it has just accepted without -F, or a slot it read
    to the standard size)."""
    known = [slot['bytes'] for slot in slots if slot['length_from'] == LENGTH_FROM_STANDARD]
    size = standard_size if standard_size is not None else (known[0] if known else None)
    return size is None or any(slot['bytes'] != size for slot in slots)


def backups_of(directory, index):
    """{stamp: [paths]} of the board's backups in the folder."""
    found = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return found
    for name in names:
        parsed = parse_backup_name(name)
        if parsed is not None and parsed[0] == index:
            found.setdefault(parsed[1], []).append(os.path.join(directory, name))
    return found


def prune(directory, index, keep):
    """Removes the board's backups beyond the newest keep (at least 1: the
    one just made); the paths removed,
    sorted. A file that cannot be removed stays, and its error is returned."""
    found = backups_of(directory, index)
    removed, errors = [], []
    for stamp in sorted(found)[:-keep]:
        for path in sorted(found[stamp]):
            try:
                os.remove(path)
                removed.append(path)
            except OSError as error:
                errors.append('%s: %s' % (path, error.strerror or error))
    return removed, errors
