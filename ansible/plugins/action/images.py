# -*- coding: utf-8 -*-
# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# The action of zirn.boards.images (documented in plugins/modules/images.py):
# the controller's part of the role zirn.boards.plant.

import errno
import fcntl
import hashlib
import json
import os
import shlex

from ansible import constants as C
from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.six import string_types
from ansible.plugins.action import ActionBase
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import SLOTS, board_index

IMAGE_SUFFIX = '.rbf'
IMAGE_MODE = '0644'
FOLDER_MODE = '0755'
READ_BLOCK = 1 << 20
CACHE_FOLDER = 'zirn-image-digests'
# Shipped with setzirn, disabled: the boards' metrics every 15 minutes.
METRICS_TIMER = 'zirn-metrics.timer'


class ImagesRefused(Exception):
    """The board list or an image cannot be used; the message says why."""


def checked_boards(boards):
    """The board list as data: index (int), images (list), force (bool);
    ImagesRefused on the first entry that cannot be used. Two entries of
    one board would write it twice, the second time with other images."""
    if not isinstance(boards, list):
        raise ImagesRefused('zirn_boards: a list of boards, each with index and images')
    checked = []
    for position, board in enumerate(boards):
        if not isinstance(board, dict):
            raise ImagesRefused('zirn_boards: entry %d is not a board (index and images)'
                                % position)
        index = board_index(board.get('index'))
        if index is None:
            raise ImagesRefused('zirn_boards: entry %d: the index %r is not an integer from 0 to 15'
                                % (position, board.get('index')))
        images = board.get('images')
        if not isinstance(images, list) or len(images) != SLOTS or not all(
                isinstance(image, string_types) and image for image in images):
            given = len(images) if isinstance(images, list) else 'no list'
            raise ImagesRefused('board %d: four images, slot 0 first; %s given' % (index, given))
        force = board.get('force', False)
        if not isinstance(force, bool):
            raise ImagesRefused('board %d: force is true or false, not %r' % (index, force))
        checked.append(dict(index=index, images=list(images), force=force))
    indexes = [board['index'] for board in checked]
    twice = sorted(set(index for index in indexes if indexes.count(index) > 1))
    if twice:
        raise ImagesRefused('zirn_boards lists board %s more than once'
                            % ', '.join(str(index) for index in twice))
    return checked


def image_source(path, base):
    """The file on the controller that an inventory's image path names:
    a relative path is taken from base, which must be an absolute folder;
    no other folder is ever tried."""
    if os.path.isabs(path):
        return path
    if not (isinstance(base, string_types) and os.path.isabs(base) and os.path.isdir(base)):
        raise ImagesRefused(
            "%s: a relative image path needs zirn_image_base, the folder on the controller it is "
            "relative to (by default the inventory's folder, which an inventory given as -i HOST, "
            "does not have); zirn_image_base is %r, not an absolute path of a folder"
            % (path, base))
    return os.path.join(base, path)


def file_digests(source):
    """(sha256, sha1) of a file's bytes, read in blocks."""
    sha256, sha1 = hashlib.sha256(), hashlib.sha1()
    try:
        with open(source, 'rb') as image:
            for block in iter(lambda: image.read(READ_BLOCK), b''):
                sha256.update(block)
                sha1.update(block)
    except (IOError, OSError) as error:
        raise ImagesRefused('%s: %s' % (source, error.strerror or error))
    return sha256.hexdigest(), sha1.hexdigest()


def identity(source):
    """What tells a file apart from any other the run may see under the
    same name: its path, device, inode, size and modification time."""
    try:
        status = os.stat(source)
    except (IOError, OSError) as error:
        raise ImagesRefused('%s: %s' % (source, error.strerror or error))
    return '%s\0%d\0%d\0%d\0%d' % (os.path.abspath(source), status.st_dev, status.st_ino,
                                   status.st_size, getattr(status, 'st_mtime_ns',
                                                           int(status.st_mtime * 1e9)))


def cached_digests(source, cache):
    """file_digests(source), computed once for all the run's workers when
    cache names a folder: the first worker that asks for a file digests it
    under its lock, the others wait and read the entry it wrote."""
    if not cache:
        return file_digests(source)
    key = hashlib.sha256(to_bytes(identity(source))).hexdigest()
    entry = os.path.join(cache, key + '.json')
    try:
        os.makedirs(cache)
    except OSError as error:
        if error.errno != errno.EEXIST:
            return file_digests(source)
    with open(os.path.join(cache, key + '.lock'), 'a') as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        try:
            with open(entry) as kept:
                found = json.load(kept)
            return found['sha256'], found['sha1']
        except (IOError, OSError, ValueError, KeyError, TypeError):
            pass
        digests = file_digests(source)
        temporary = entry + '.%d' % os.getpid()
        with open(temporary, 'w') as out:
            json.dump(dict(sha256=digests[0], sha1=digests[1]), out)
        os.rename(temporary, entry)
        return digests


def digest_images(boards, base, cache):
    """{inventory name: {source, sha256, sha1}} of every image the boards
    name, each once."""
    found = {}
    for board in boards:
        for path in board['images']:
            if path not in found:
                source = image_source(path, base)
                sha256, sha1 = cached_digests(source, cache)
                found[path] = dict(source=source, sha256=sha256, sha1=sha1)
    return found


def host_name(dest, sha256):
    return '%s/%s%s' % (dest.rstrip('/') or '', sha256, IMAGE_SUFFIX)


def board_list(boards, images, dest):
    """The boards for zirn.boards.board: the copies on the host, pinned by
    the controller's digests, with the inventory's names beside them."""
    return [dict(index=board['index'],
                 images=[host_name(dest, images[path]['sha256']) for path in board['images']],
                 sha256=[images[path]['sha256'] for path in board['images']],
                 force=board['force'],
                 sources=list(board['images']))
            for board in boards]


def lacking_images(images, held, algorithm):
    """The inventory names of the images the host lacks, or holds damaged
    (held: {file name: digest} of the copies found, by algorithm), each
    content once."""
    lacking, wanted = [], set()
    for path in sorted(images):
        image = images[path]
        name = image['sha256'] + IMAGE_SUFFIX
        if held.get(name) != image[algorithm] and image['sha256'] not in wanted:
            wanted.add(image['sha256'])
            lacking.append(path)
    return lacking


# The host's coreutils digest the copies in one command, where a module run
# would cost a Python start on the host; a host without sha256sum is asked
# through ansible.builtin.find (its checksum is a SHA-1).
DIGEST_COMMAND = 'sha256sum'
# sha256sum: 0 every file read, 1 some file missing or unreadable.
DIGEST_READ_SOME = (0, 1)


def digest_command(paths):
    return ' '.join([DIGEST_COMMAND, '--'] + [shlex.quote(path) for path in paths])


def summed_copies(stdout):
    """{file name: SHA-256} of sha256sum's lines ("HEX  PATH"; a leading
    backslash marks a name it escaped, which no copy of ours has)."""
    held = {}
    for line in (stdout or '').splitlines():
        digest, separator, path = line.partition('  ')
        if separator and not digest.startswith('\\') and len(digest) == 64:
            held[os.path.basename(path)] = digest.lower()
    return held


def held_copies(found):
    """{file name: SHA-1} of what ansible.builtin.find returned."""
    return dict((os.path.basename(entry['path']), entry.get('checksum'))
                for entry in found.get('files', []) if isinstance(entry, dict) and 'path' in entry)


class ActionModule(ActionBase):

    # The copies go through ansible.builtin.copy, which makes its own
    # temporary folder on the host: a second run, which copies nothing,
    # makes none.
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('boards', 'base', 'dest', 'metrics_timer'))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        result['changed'] = False
        dest = self._task.args.get('dest') or '/var/lib/zirn/images'
        # The timer first: a board list or an image that fails must not keep
        # the host out of the monitoring.
        if self._task.args.get('metrics_timer'):
            try:
                result['timer'] = self.module('ansible.legacy.systemd', dict(
                    name=METRICS_TIMER, enabled=True, state='started'), task_vars)
            except AnsibleError as error:
                result.update(failed=True, msg=to_text(error))
                return result
            finally:
                self._remove_tmp_path(self._connection._shell.tmpdir)
            result['changed'] = bool(result['timer'].get('changed'))
        try:
            boards = checked_boards(self._task.args.get('boards'))
            images = digest_images(boards, self._task.args.get('base'), self.digest_cache())
        except ImagesRefused as error:
            result.update(failed=True, msg=to_text(error))
            return result
        result['boards'] = board_list(boards, images, dest)
        result['images'] = dict((path, dict(source=image['source'], sha256=image['sha256'],
                                            path=host_name(dest, image['sha256'])))
                                for path, image in images.items())
        result['copied'] = []
        if not images:
            result['msg'] = 'no board listed'
            return result
        try:
            self.copy_lacking(result, images, dest, task_vars)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    @staticmethod
    def digest_cache():
        local_temp = getattr(C, 'DEFAULT_LOCAL_TMP', None)
        return os.path.join(local_temp, CACHE_FOLDER) if local_temp else None

    def module(self, name, arguments, task_vars):
        found = self._execute_module(module_name=name, module_args=arguments,
                                     task_vars=task_vars)
        if found.get('failed'):
            raise AnsibleError('%s: %s' % (name, found.get('msg', 'failed')))
        return found

    def copy_lacking(self, result, images, dest, task_vars):
        """One digest of the host's copies; then, outside check mode, the
        folder and each copy the host lacks. copied names those the host
        holds now."""
        try:
            held, algorithm = self.held_images(images, dest, task_vars)
        except AnsibleError as error:
            result.update(failed=True, msg=to_text(error))
            return
        lacking = lacking_images(images, held, algorithm)
        result['copied'] = lacking
        if not lacking:
            result['msg'] = 'the host holds every image'
            return
        result['changed'] = True
        if self._task.check_mode:
            result['msg'] = '\n'.join('%s: would be copied to %s' % (
                path, host_name(dest, images[path]['sha256'])) for path in lacking)
            return
        result['copied'] = []
        failure = None
        try:
            self.module('ansible.legacy.file', dict(path=dest, state='directory',
                                                    mode=FOLDER_MODE), task_vars)
            for path in lacking:
                self.copy_image(images[path], dest, task_vars)
                result['copied'].append(path)
        except AnsibleError as error:
            failure = to_text(error)
            result['failed'] = True
        lines = ['%s: copied to %s' % (path, host_name(dest, images[path]['sha256']))
                 for path in result['copied']]
        result['msg'] = '\n'.join(lines + ([failure] if failure else []))

    def held_images(self, images, dest, task_vars):
        """({file name: digest} of the copies the host holds intact, the
        algorithm of the digests)."""
        names = sorted(set(image['sha256'] + IMAGE_SUFFIX for image in images.values()))
        summed = self._low_level_execute_command(
            digest_command(['%s/%s' % (dest.rstrip('/'), name) for name in names]))
        if summed.get('rc') in DIGEST_READ_SOME:
            return summed_copies(summed.get('stdout')), 'sha256'
        found = self.module('ansible.legacy.find', dict(
            paths=[dest], patterns=names, get_checksum=True, file_type='file'), task_vars)
        return held_copies(found), 'sha1'

    def copy_image(self, image, dest, task_vars):
        task = self._task.copy()
        task.args = dict(src=image['source'], dest=host_name(dest, image['sha256']),
                         mode=IMAGE_MODE)
        copy = self._shared_loader_obj.action_loader.get(
            'ansible.legacy.copy', task=task, connection=self._connection,
            play_context=self._play_context, loader=self._loader, templar=self._templar,
            shared_loader_obj=self._shared_loader_obj)
        copied = copy.run(task_vars=task_vars)
        if copied.get('failed'):
            raise AnsibleError('%s: %s' % (image['source'], copied.get('msg', 'not copied')))
