# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# The action of zirn.boards.board (documented in plugins/modules/board.py):
# the module on the host, then, with backup_fetch_dir, each backup it made
# fetched to the controller (HOST/board-N/TIME/slot-K.rbf) beside the board
# entry that writes it back (board.yml). In
# the same task as the module, so that a run that writes no board costs no
# task more than the module's own.

import json
import os
import tempfile

from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible.utils.vars import merge_hash
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import is_wear_warning

MODULE = 'zirn.boards.board'
ENTRY_NAME = 'board.yml'
ENTRY_MODE = 0o644


class BackupsRefused(Exception):
    """The backups cannot reach the controller; the message says why."""


def backup_stamp(path):
    """The time of a backup from its name on the host,
    board-N-YYYYMMDDTHHMMSS.ffffffZ-slot-K.rbf."""
    return os.path.basename(path).split('-')[2]


def backup_folder(fetch_dir, host, result):
    """HOST/board-N/TIME in the controller's folder."""
    return os.path.join(fetch_dir, host, 'board-%d' % result['index'],
                        backup_stamp(result['backup_images'][0]['path']))


def entry_path(path, base):
    """An image's path as the inventory names it: relative to base when it
    lies in base (as the inventory's own relative paths are), else whole."""
    if base and os.path.isabs(base):
        relative = os.path.relpath(path, base)
        if not relative.startswith(os.pardir):
            return relative
    return path


def board_entry(host, result, folder, base):
    """The text of board.yml: the board's entry for zirn_boards, with its
    images as the controller now holds them."""
    lines = [
        '# Board %d of %s, read out of its memory before the update of %s.'
        % (result['index'], host, backup_stamp(result['backup_images'][0]['path'])),
        "# To put the board back, paste the entry below into the host's zirn_boards, in",
        "# place of the board's entry.",
        '- index: %d' % result['index'],
        '  images:',
    ]
    for slot in result['backup_images']:
        path = entry_path(os.path.join(folder, 'slot-%d.rbf' % slot['slot']), base)
        lines.append('    - %s  # %d bytes, sha256 %s, length from %s'
                     % (json.dumps(path), slot['bytes'], slot['sha256'], slot['length_from']))
    lines.append('  force: %s' % ('true' if result.get('backup_force', True) else 'false'))
    return '\n'.join(lines) + '\n'


def write_whole(path, text):
    """The file whole or not at all: a temporary file beside it, then a
    rename, so that an interrupted play never leaves half an entry."""
    folder = os.path.dirname(path)
    descriptor, temporary = tempfile.mkstemp(prefix='.' + os.path.basename(path) + '.',
                                             dir=folder)
    try:
        with os.fdopen(descriptor, 'wb') as out:
            out.write(to_bytes(text))
        os.chmod(temporary, ENTRY_MODE)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def name_the_host(module_result, host):
    """The tool's wear warnings with the host's name before them: a play
    warns of many hosts at once, and the tool's line names only the board."""
    warnings = module_result.get('warnings')
    if not host or not isinstance(warnings, list):
        return
    module_result['warnings'] = [
        '%s: %s' % (host, warning) if isinstance(warning, str) and is_wear_warning(warning)
        else warning for warning in warnings]


def backed_up(module_result):
    """The board results of the module that carry a backup."""
    results = module_result.get('results')
    if results is None:
        results = [module_result] if 'index' in module_result else []
    return [result for result in results
            if isinstance(result, dict) and result.get('backup_images')]


class ActionModule(ActionBase):

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        arguments = dict(self._task.args)
        fetch_dir = arguments.pop('backup_fetch_dir', None)
        base = arguments.pop('backup_fetch_base', None)
        if fetch_dir is not None and boolean(arguments.get('backup', False), strict=False):
            fetch_dir = to_text(fetch_dir)
            if not os.path.isabs(fetch_dir):
                # Before the module runs: a backup that cannot reach the
                # controller is one nobody finds when the board must go back.
                result.update(failed=True, changed=False, rc=0, msg=(
                    'backup_fetch_dir (the role\'s zirn_backup_dir) is not an absolute folder on '
                    'the controller: %s; by default it is backups/ in the inventory\'s folder, '
                    'which an inventory given as -i HOST, does not have' % json.dumps(fetch_dir)))
                return result
        else:
            fetch_dir = None
        wrap_async = self._task.async_val and not self._connection.has_native_async
        module_name = getattr(self._task, 'resolved_action', None) or MODULE
        result = merge_hash(result, self._execute_module(
            module_name=module_name, module_args=arguments, task_vars=task_vars,
            wrap_async=wrap_async))
        name_the_host(result, task_vars.get('inventory_hostname'))
        if fetch_dir is not None and not wrap_async:
            self.fetch_backups(result, fetch_dir, base, task_vars)
        if not wrap_async:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def fetch_backups(self, result, fetch_dir, base, task_vars):
        """Each backup to the controller, also that of a board whose update
        then failed; a backup that cannot be fetched fails the task, which
        says where the backup stays on the host."""
        host = task_vars.get('inventory_hostname', '')
        problems = []
        for board in backed_up(result):
            folder = backup_folder(fetch_dir, host, board)
            try:
                for slot in board['backup_images']:
                    fetched = self.fetch(slot['path'], os.path.join(folder, 'slot-%d.rbf'
                                                                    % slot['slot']), task_vars)
                    if fetched.get('failed'):
                        raise BackupsRefused('%s: %s' % (slot['path'], fetched.get('msg')))
                write_whole(os.path.join(folder, ENTRY_NAME), board_entry(host, board, folder,
                                                                          base))
            except (BackupsRefused, OSError, IOError) as error:
                problems.append('board %d: its backup could not reach the controller (%s); it '
                                'stays on the host in %s' % (board['index'], error,
                                                             os.path.dirname(
                                                                 board['backup_file'][0])))
                continue
            board['backup_fetched'] = folder
        if problems:
            result['failed'] = True
            result['msg'] = '\n'.join(
                ([result['msg']] if result.get('msg') else []) + problems)

    def fetch(self, source, dest, task_vars):
        """One file by the fetch action itself: its checksum check and its
        way past become included."""
        task = self._task.copy()
        task.args = dict(src=source, dest=dest, flat=True)
        action = self._shared_loader_obj.action_loader.get(
            'ansible.legacy.fetch', task=task, connection=self._connection,
            play_context=self._play_context, loader=self._loader, templar=self._templar,
            shared_loader_obj=self._shared_loader_obj)
        return action.run(task_vars=task_vars)
