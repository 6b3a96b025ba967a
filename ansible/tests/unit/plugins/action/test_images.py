# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""zirn.boards.images, the controller's part of the role: the board list it
refuses, the digests it computes once for all workers, and the copies it
makes only of what a host lacks."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

import pytest

from ansible.plugins.action import ActionBase
from ansible_collections.zirn.boards.plugins.action import images

try:
    from unittest import mock
except ImportError:  # pragma: no cover
    import mock

DEST = '/var/lib/zirn/images'
NAMES = ['images/m%d.rbf' % slot for slot in range(4)]


@pytest.fixture
def inventory(tmp_path):
    """An inventory folder with four images, each of other bytes."""
    for slot, name in enumerate(NAMES):
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(b'module %d' % slot * 100)
    return str(tmp_path)


def sha256(folder, name):
    with open(os.path.join(folder, name), 'rb') as image:
        return hashlib.sha256(image.read()).hexdigest()


def board(index, **extra):
    return dict(dict(index=index, images=list(NAMES)), **extra)


@pytest.mark.parametrize('boards, msg', [
    ([board(0), board(0)], 'zirn_boards lists board 0 more than once'),
    ([board(3), board('3')], 'zirn_boards lists board 3 more than once'),
    ([board(0, images=NAMES[:3])], 'board 0: four images, slot 0 first; 3 given'),
    ([{'index': 2}], 'board 2: four images, slot 0 first; no list given'),
    ([board(0, images=NAMES[:3] + [''])], 'board 0: four images, slot 0 first; 4 given'),
    ([board(16)], "zirn_boards: entry 0: the index 16 is not an integer from 0 to 15"),
    ([board(0), board('one')], "zirn_boards: entry 1: the index 'one' is not an integer from 0 "
                               "to 15"),
    ([board(True)], 'zirn_boards: entry 0: the index True is not an integer from 0 to 15'),
    ([board(1.5)], 'zirn_boards: entry 0: the index 1.5 is not an integer from 0 to 15'),
    ([board(0, force='yes')], "board 0: force is true or false, not 'yes'"),
    (['0'], 'zirn_boards: entry 0 is not a board (index and images)'),
    ('0', 'zirn_boards: a list of boards, each with index and images'),
])
def test_a_board_list_that_cannot_be_used_is_refused(boards, msg):
    with pytest.raises(images.ImagesRefused) as refused:
        images.checked_boards(boards)
    assert str(refused.value) == msg


def test_the_board_list_as_data():
    assert images.checked_boards([board('4'), board(0, force=True)]) == [
        dict(index=4, images=NAMES, force=False), dict(index=0, images=NAMES, force=True)]


@pytest.mark.parametrize('base', ['None', 'relative/folder', '/no/such/folder', None])
def test_a_relative_path_needs_an_absolute_base(base):
    with pytest.raises(images.ImagesRefused) as refused:
        images.image_source('images/m0.rbf', base)
    assert str(refused.value).startswith('images/m0.rbf: a relative image path needs '
                                         'zirn_image_base')
    assert images.image_source('/srv/m0.rbf', base) == '/srv/m0.rbf'


def test_an_image_that_cannot_be_read_names_its_file(inventory):
    with pytest.raises(images.ImagesRefused) as refused:
        images.digest_images([board(0, images=NAMES[:3] + ['images/gone.rbf'])], inventory, None)
    assert str(refused.value) == '%s/images/gone.rbf: No such file or directory' % inventory


def test_each_image_is_digested_once_for_every_worker(inventory, tmp_path, monkeypatch):
    cache = str(tmp_path / 'cache')
    digested = []
    digest = images.file_digests
    monkeypatch.setattr(images, 'file_digests',
                        lambda source: digested.append(source) or digest(source))
    boards = [board(0), board(1)]
    first = images.digest_images(boards, inventory, cache)
    # Another worker of the run, for another host with the same images.
    again = images.digest_images(boards, inventory, cache)
    assert first == again and len(digested) == 4
    assert first[NAMES[2]]['sha256'] == sha256(inventory, NAMES[2])
    # A file changed under the same name is digested anew.
    with open(os.path.join(inventory, NAMES[2]), 'ab') as image:
        image.write(b'more')
    changed = images.digest_images(boards, inventory, cache)
    assert changed[NAMES[2]]['sha256'] == sha256(inventory, NAMES[2]) != first[NAMES[2]]['sha256']
    assert len(digested) == 5


def test_the_copies_on_the_host_as_sha256sum_gives_them():
    text = ('%s  /var/lib/zirn/images/%s.rbf\n' % ('a' * 64, 'a' * 64)
            + '\\%s  /var/lib/zirn/odd\\nname.rbf\n' % ('b' * 64)
            + 'sha256sum: /var/lib/zirn/images/c.rbf: No such file or directory\n')
    assert images.summed_copies(text) == {'a' * 64 + '.rbf': 'a' * 64}
    assert images.digest_command(['/a b/x.rbf', "/o'k.rbf"]) == \
        "sha256sum -- '/a b/x.rbf' '/o'\"'\"'k.rbf'"


def test_only_what_the_host_lacks_or_holds_damaged_is_copied():
    found = {'a.rbf': dict(sha256='a' * 64, sha1='1'), 'b.rbf': dict(sha256='b' * 64, sha1='2'),
             'same-as-a.rbf': dict(sha256='a' * 64, sha1='1'),
             'c.rbf': dict(sha256='c' * 64, sha1='3')}
    held = {'a' * 64 + '.rbf': 'a' * 64, 'b' * 64 + '.rbf': 'damaged'}
    assert images.lacking_images(found, held, 'sha256') == ['b.rbf', 'c.rbf']


class Action(object):
    """The plugin with the host played by what the test gives it."""

    def __init__(self, monkeypatch, args, check_mode=False, summed=None):
        monkeypatch.setattr(ActionBase, 'run', lambda self, tmp=None, task_vars=None: {})
        task = mock.MagicMock()
        task.args = args
        task.check_mode = check_mode
        self.plugin = images.ActionModule(task, mock.MagicMock(), mock.MagicMock(),
                                          mock.MagicMock(), mock.MagicMock(), mock.MagicMock())
        self.commands, self.modules, self.copies = [], [], []
        self.summed = summed or dict(rc=0, stdout='')
        self.plugin._low_level_execute_command = self.command
        self.plugin._execute_module = self.module
        self.plugin._remove_tmp_path = lambda path: None
        self.plugin.copy_image = lambda image, dest, task_vars: self.copies.append(
            (image['source'], images.host_name(dest, image['sha256'])))

    def command(self, command, **kwargs):
        self.commands.append(command)
        return self.summed

    def module(self, module_name=None, module_args=None, task_vars=None):
        self.modules.append((module_name, module_args))
        if module_name == 'ansible.legacy.find':
            return dict(files=[])
        return dict(changed=True)

    def run(self):
        return self.plugin.run(task_vars={})


def held(inventory, names):
    return ''.join('%s  %s/%s.rbf\n' % (sha256(inventory, name), DEST, sha256(inventory, name))
                   for name in names)


def test_a_second_run_costs_one_command_on_the_host(inventory, monkeypatch):
    action = Action(monkeypatch, dict(boards=[board(0), board(3)], base=inventory, dest=DEST),
                    summed=dict(rc=0, stdout=held(inventory, NAMES)))
    result = action.run()
    assert not result['changed'] and 'failed' not in result
    assert (action.modules, action.copies, result['copied']) == ([], [], [])
    assert len(action.commands) == 1 and action.commands[0].startswith('sha256sum -- ')
    digests = [sha256(inventory, name) for name in NAMES]
    assert result['boards'] == [
        dict(index=index, images=['%s/%s.rbf' % (DEST, digest) for digest in digests],
             sha256=digests, force=False, sources=NAMES) for index in (0, 3)]
    assert result['images'][NAMES[1]] == dict(source=os.path.join(inventory, NAMES[1]),
                                              sha256=digests[1],
                                              path='%s/%s.rbf' % (DEST, digests[1]))


@pytest.mark.parametrize('check_mode', [False, True])
def test_the_images_the_host_lacks_are_copied_under_their_sha256(inventory, monkeypatch,
                                                                 check_mode):
    action = Action(monkeypatch, dict(boards=[board(0)], base=inventory, dest=DEST),
                    check_mode=check_mode,
                    summed=dict(rc=1, stdout=held(inventory, NAMES[:2] + NAMES[3:])))
    result = action.run()
    assert result['changed'] and 'failed' not in result
    assert result['copied'] == [NAMES[2]]
    target = '%s/%s.rbf' % (DEST, sha256(inventory, NAMES[2]))
    assert result['msg'] == '%s: %s %s' % (NAMES[2], 'would be copied to' if check_mode
                                           else 'copied to', target)
    if check_mode:
        assert (action.modules, action.copies) == ([], [])
    else:
        assert action.modules == [('ansible.legacy.file',
                                   dict(path=DEST, state='directory', mode='0755'))]
        assert action.copies == [(os.path.join(inventory, NAMES[2]), target)]


def test_a_host_without_sha256sum_is_asked_through_find(inventory, monkeypatch):
    action = Action(monkeypatch, dict(boards=[board(0)], base=inventory, dest=DEST),
                    summed=dict(rc=127, stdout=''))
    result = action.run()
    assert [module[0] for module in action.modules] == ['ansible.legacy.find', 'ansible.legacy.file']
    assert action.modules[0][1]['get_checksum'] is True
    assert sorted(result['copied']) == NAMES


def test_the_timer_first_and_only_when_asked(inventory, monkeypatch):
    args = dict(boards=[board(0, images=NAMES[:3])], base=inventory, dest=DEST)
    action = Action(monkeypatch, dict(args, metrics_timer=True))
    result = action.run()
    # The board list is refused, but the host is in the monitoring.
    assert result['failed'] and result['msg'] == 'board 0: four images, slot 0 first; 3 given'
    assert action.modules == [('ansible.legacy.systemd', dict(
        name='zirn-metrics.timer', enabled=True, state='started'))]
    assert result['timer'] == dict(changed=True) and result['changed']
    action = Action(monkeypatch, dict(args, metrics_timer=False))
    assert 'timer' not in action.run() and action.modules == []


def test_a_refused_list_touches_no_host(monkeypatch):
    action = Action(monkeypatch, dict(boards=[board(0), board(0)], base='/', dest=DEST))
    result = action.run()
    assert result['failed'] and result['msg'] == 'zirn_boards lists board 0 more than once'
    assert (action.commands, action.modules, 'boards' in result) == ([], [], False)
