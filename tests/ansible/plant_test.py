#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
"""The zirn.boards collection end to end: the real ansible-playbook, the
collection as `ansible-galaxy collection build` packs it, and a plant of
three PCs on this machine, each a local host whose setzirn reaches a
simulated rack of its own through the role's zirn_environment (ZIRNSIM_RACK
and the preload library, as `zirnsim run` sets them), as the README's
rehearsal of a plant has it. The inventory lies in a folder of its own, its
image paths relative to it, and ansible-playbook runs from another folder.

    plant_test.py --setzirn BIN --zirnsim BIN --preload LIB --collection DIR

Ansible runs from Debian's python3 (/usr/bin); exits 77, skipped, when
ansible-core is not installed there.
"""

import argparse
import collections
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

SKIPPED = 77
SYSTEM_PYTHON = '/usr/bin/python3'
ANSIBLE_PLAYBOOK = '/usr/bin/ansible-playbook'
ANSIBLE_GALAXY = '/usr/bin/ansible-galaxy'
ANSIBLE_DOC = '/usr/bin/ansible-doc'
TRACE_HEADER = '# zirnsim-trace 1\n'
FORKS = '3'

Board = collections.namedtuple('Board', 'index kind type')

# Three PCs of a plant with boards of every kind; plant-a's DORVAK is not
# the role's to update, only board_info's to list.
PLANT = {
    'plant-a': [Board(0, 'korvel-10k20', 1), Board(1, 'dorvak', 2)],
    'plant-b': [Board(3, 'lundra', 3)],
    'plant-c': [Board(0, 'pellan', 4), Board(5, 'korvel-10k10', 0)],
}
SERVED_TYPES = (0, 1, 3, 4)

# The hosts with a node exporter's textfile folder; plant-b has none, and
# the role must not make one.
METRICS_HOSTS = ('plant-a', 'plant-c')
METRIC_FAMILIES = ('zirn_board_matches_approved_images',
                   'zirn_board_approved_check_timestamp_seconds')
METRIC_SAMPLE = re.compile(r'^(\w+)\{board="(\d+)"\} (\d+)$')

# A systemctl for the check-mode run of the metrics timer's task, which
# answers as for an installed, disabled timer and logs what it was asked.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$0.log"
case "$1" in
show) printf 'Id=%s\\nLoadState=loaded\\nActiveState=inactive\\nUnitFileState=disabled\\n' "$2";;
is-enabled) echo disabled; exit 1;;
is-active) echo inactive; exit 3;;
*) exit 1;;
esac
"""

# Two sets of images: the plant's first approved modules, then new ones.
IMAGE_SETS = {
    'first': ('DI22', 'TL32', 'SI33', 'PW34'),
    'new': ('CH41', 'TL42', 'SN43', 'TO44'),
}


def served(boards):
    return [board for board in boards if board.type in SERVED_TYPES]


# The writes that change a board: an erase, a program, a load or reload.
# A verification writes only those that put the memory into read mode and
# select what is read (the KORVEL read address and return to read mode, the
# LUNDRA read cycle, the PELLAN device select and read mode).
def korvel_changes(offset, value):
    flash_cycle, reload_command = 0x0, 0x00800000
    erase_setup, chip_erase, sector_erase, program = 0x80, 0x10, 0x30, 0xA0
    return offset == flash_cycle and (value == reload_command or
                                      value >> 24 in (erase_setup, chip_erase, sector_erase,
                                                      program))


def lundra_changes(offset, value):
    # Master version 2.1: the second register layout.
    flash_control, flash_data, module_control = 0x420, 0x428, 0x404
    erase_arm, erase_start, program, reload_modules = 0x800, 1, 4, 2
    return ((offset == flash_control and value in (erase_arm, erase_start, program)) or
            offset == flash_data or (offset == module_control and value == reload_modules))


def pellan_changes(offset, value):
    load_control, epcs_command, epcs_data = 0x404, 0x440, 0x444
    erase, write_mode, reload, erase_sector = 0x03, 0x05, 0x21, 0x81
    return (offset in (load_control, epcs_data) or
            (offset == epcs_command and value in (erase, write_mode, reload, erase_sector)))


CHANGING_WRITE = {0: korvel_changes, 1: korvel_changes, 3: lundra_changes, 4: pellan_changes}
TRACE_LINE = re.compile(r'^\d+ (\d+) (\w+) bar=\d+ width=\d+ offset=0x([0-9a-f]+) '
                        r'value=0x([0-9a-f]+) result=-?\d+$')

OPTIONS = None


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def digest(path):
    with open(path, 'rb') as content:
        return hashlib.sha256(content.read()).hexdigest()


class Plant:
    """The controller's side (the collection installed, images, inventory,
    playbooks) and each host's rack, trace and image folder."""

    def __init__(self, folder):
        self.folder = folder
        self.collections = os.path.join(folder, 'collections')
        run([ANSIBLE_GALAXY, 'collection', 'build', OPTIONS.collection, '--output-path', folder])
        tarball = os.path.join(folder, 'zirn-boards-1.0.0.tar.gz')
        run([ANSIBLE_GALAXY, 'collection', 'install', '--offline', '-p', self.collections,
             tarball], env=self.ansible_environment())
        # The managed hosts find setzirn on the PATH their tasks are given.
        self.bin = os.path.join(folder, 'bin')
        os.makedirs(self.bin)
        os.symlink(OPTIONS.setzirn, os.path.join(self.bin, 'setzirn'))
        self.make_images()
        for host, boards in PLANT.items():
            args = [OPTIONS.zirnsim, 'rack', self.rack(host)]
            for board in boards:
                args += ['--board', f'{board.index}={board.kind}']
            run(args)
        os.makedirs(self.path('inventory'))
        os.makedirs(self.path('controller'))
        for host in METRICS_HOSTS:
            os.makedirs(self.metrics_dir(host))
        self.write_inventory()
        self.write('plant.yml', PLANT_PLAYBOOK)
        self.write('info.yml', INFO_PLAYBOOK)
        self.write('pinned.yml', PINNED_PLAYBOOK)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def rack(self, host):
        return self.path('hosts', host, 'rack')

    def trace(self, host):
        return self.path('hosts', host, 'trace')

    def metrics_dir(self, host):
        return self.path('hosts', host, 'metrics')

    def metrics_file(self, host):
        return os.path.join(self.metrics_dir(host), 'zirn_ansible.prom')

    def fake_systemctl(self):
        """A folder for the PATH with the fake systemctl, and its log."""
        folder = self.path('fake-systemd')
        os.makedirs(folder, exist_ok=True)
        systemctl = os.path.join(folder, 'systemctl')
        with open(systemctl, 'w') as out:
            out.write(FAKE_SYSTEMCTL)
        os.chmod(systemctl, 0o755)
        return folder, systemctl + '.log'

    def image(self, kind, image_set, slot):
        return self.path('images', kind, image_set, f'm{slot}.rbf')

    def write(self, name, text):
        with open(self.path(name), 'w') as out:
            out.write(text)

    def make_images(self):
        kinds = {board.kind for boards in PLANT.values() for board in served(boards)}
        for kind in kinds:
            for image_set, modules in IMAGE_SETS.items():
                os.makedirs(os.path.dirname(self.image(kind, image_set, 0)))
                for slot, module in enumerate(modules):
                    run([OPTIONS.zirnsim, 'image', '--type', kind, '--module', module,
                         '-o', self.image(kind, image_set, slot)])

    def host_vars(self, host, boards):
        return {
            'ansible_connection': 'local',
            'ansible_python_interpreter': SYSTEM_PYTHON,
            'zirn_image_dir': self.path('hosts', host, 'images'),
            'zirn_metrics_dir': self.metrics_dir(host),
            'zirn_environment': {
                'ZIRNSIM_RACK': self.rack(host),
                'ZIRNSIM_TRACE': self.trace(host),
                'LD_PRELOAD': OPTIONS.preload,
                'PATH': self.bin + ':/usr/bin:/bin',
            },
            'zirn_boards': [
                {'index': board.index,
                 'images': [os.path.relpath(self.image(board.kind, '{{ image_set }}', slot),
                                            self.path('inventory'))
                            for slot in range(4)]}
                for board in served(boards)],
        }

    def write_inventory(self):
        hosts = {host: self.host_vars(host, boards) for host, boards in PLANT.items()}
        with open(self.path('inventory', 'plant.json'), 'w') as out:
            json.dump({'all': {'hosts': hosts}}, out, indent=1)

    def ansible_environment(self):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(('ANSIBLE_', 'ZIRNSIM_')) and name != 'LD_PRELOAD'}
        env.update(
            ANSIBLE_HOME=self.path('ansible-home'),
            ANSIBLE_LOCAL_TEMP=self.path('ansible-home', 'tmp'),
            ANSIBLE_REMOTE_TEMP=self.path('ansible-home', 'remote-tmp'),
            ANSIBLE_COLLECTIONS_PATH=self.collections,
            ANSIBLE_STDOUT_CALLBACK='plant_json',
            ANSIBLE_CALLBACK_PLUGINS=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  'callback_plugins'),
            ANSIBLE_NOCOLOR='1',
            # Ansible's own module logging would otherwise land in each
            # rack's audit.log, beside the tool's records.
            ANSIBLE_NO_TARGET_SYSLOG='True',
            ANSIBLE_RETRY_FILES_ENABLED='False',
            ANSIBLE_DEPRECATION_WARNINGS='False',
        )
        return env

    def playbook(self, name, image_set='first', *extra, inventory=None, path=None):
        """The playbook's JSON results; its recap is printed for the log.
        path goes in front of ansible-playbook's PATH. results['started']
        is the Unix time before the run, in whole seconds."""
        for host in PLANT:
            with open(self.trace(host), 'w') as out:
                out.write(TRACE_HEADER)
        env = self.ansible_environment()
        if path:
            env['PATH'] = path + ':' + env['PATH']
        started_at = int(time.time())
        started = time.monotonic()
        done = subprocess.run(
            [ANSIBLE_PLAYBOOK, '-i', inventory or self.path('inventory', 'plant.json'),
             '--forks', FORKS, '-e', f'image_set={image_set}', *extra,
             name if name.startswith('zirn.') else self.path(name)],
            capture_output=True, text=True, cwd=self.path('controller'), env=env)
        try:
            results = json.loads(done.stdout)
        except ValueError:
            raise AssertionError(f'ansible-playbook exit {done.returncode}, no JSON:\n'
                                 f'{done.stdout[-4000:]}\n{done.stderr[-4000:]}')
        print(f'\nansible-playbook {" ".join(extra)} {name} ({image_set} images): exit '
              f'{done.returncode}, {time.monotonic() - started:.1f} s')
        print_recap(results['stats'])
        results['returncode'] = done.returncode
        results['stderr'] = done.stderr
        results['started'] = started_at
        return results

    def audit_records(self, host):
        try:
            with open(os.path.join(self.rack(host), 'audit.log')) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def memory_digests(self, host):
        rack = self.rack(host)
        return {name: digest(os.path.join(rack, name)) for name in sorted(os.listdir(rack))
                if name.endswith(('.mem', '.ids'))}

    def changing_writes(self, host):
        types = {board.index: board.type for board in PLANT[host]}
        found = []
        with open(self.trace(host)) as trace:
            for line in trace:
                match = TRACE_LINE.match(line.strip())
                if not match or match.group(2) not in ('WRITE', 'RAW_WRITE'):
                    continue
                board, offset, value = (int(match.group(1)), int(match.group(3), 16),
                                        int(match.group(4), 16))
                classify = CHANGING_WRITE.get(types.get(board))
                if classify and classify(offset, value):
                    found.append(line.strip())
        return found

    def shown_boards(self, host):
        """What `zirnsim show` says each board runs and its memory holds."""
        shown = run([OPTIONS.zirnsim, 'show', self.rack(host)]).stdout
        boards = {}
        for index, modules, images in re.findall(
                r'^board (\d+): .*\n  modules: (.*)\n  options: .*\n  faults: .*\n  images:  (.*)$',
                shown, re.MULTILINE):
            boards[int(index)] = (modules.split(), re.findall(r'slot \d=(\S+)', images))
        return boards

    def setzirn_text(self, host, *args):
        return run([OPTIONS.zirnsim, 'run', self.rack(host), '--', OPTIONS.setzirn, *args]).stdout

    def board_files(self, host, index):
        rack = self.rack(host)
        return {name: digest(os.path.join(rack, name)) for name in sorted(os.listdir(rack))
                if name.startswith(f'board-{index}.')}

    def requests_of(self, host, index):
        with open(self.trace(host)) as trace:
            return [line for line in trace if TRACE_LINE.match(line.strip())
                    and int(TRACE_LINE.match(line.strip()).group(1)) == index]

    def update_killed_before_its_reload(self, host, board, image_set):
        """An update of a KORVEL board cut off as by a power cut after its
        last slot's read-back, just before the reload: the memory holds the
        images, the FPGAs run the earlier modules."""
        images = []
        for slot in range(4):
            images += ['-f', self.image(board.kind, image_set, slot)]
        # The same update on a copy of the rack tells how many requests
        # come before the reload.
        rehearsal = self.path('rehearsal')
        shutil.copytree(self.rack(host), rehearsal)
        trace = self.path('rehearsal.trace')
        run([OPTIONS.zirnsim, 'run', '--trace', trace, rehearsal, '--', OPTIONS.setzirn,
             '-b', str(board.index), *images])
        with open(trace) as lines:
            requests = [TRACE_LINE.match(line.strip()) for line in lines]
        requests = [match for match in requests if match and int(match.group(1)) == board.index]
        reload_at = next(number for number, match in enumerate(requests)
                         if int(match.group(3), 16) == 0 and int(match.group(4), 16) == 0x00800000)
        shutil.rmtree(rehearsal)
        run([OPTIONS.zirnsim, 'fault', self.rack(host), str(board.index),
             f'kill_after={reload_at}'])
        killed = subprocess.run([OPTIONS.zirnsim, 'run', self.rack(host), '--', OPTIONS.setzirn,
                                 '-b', str(board.index), *images], capture_output=True)
        assert killed.returncode == -9 or killed.returncode == 137, killed
        run([OPTIONS.zirnsim, 'fault', self.rack(host), str(board.index), '--clear', 'kill_after'])

    def set_module_id(self, host, index, slot, module_id):
        """What a slot's FPGA runs, as a load that failed leaves it."""
        with open(os.path.join(self.rack(host), f'board-{index}.ids'), 'r+b') as ids:
            ids.seek(4 * slot)
            ids.write(struct.pack('=I', module_id))


def print_recap(stats):
    print('PLAY RECAP ' + '*' * 69)
    for host in sorted(stats):
        s = stats[host]
        print(f'{host:<26}: ok={s["ok"]:<4} changed={s["changed"]:<4} '
              f'unreachable={s["unreachable"]:<4} failed={s["failures"]:<4} '
              f'skipped={s["skipped"]:<4} rescued={s["rescued"]:<4} ignored={s["ignored"]:<4}')


def verdict_warnings(results, host):
    """The warnings of the task that wrote a host's verdicts: the board
    task's, or the role's own verdict task where the board task did not."""
    written = task_results(results, VERDICTS_TASK).get(host, {})
    if written.get('skipped', True):
        written = task_results(results, BOARD_TASK).get(host, {})
    return written.get('warnings', [])


def task_results(results, name):
    """{host: result} of the task called name, in the last play."""
    for task in results['plays'][-1]['tasks']:
        if task['task']['name'] == name:
            return task['hosts']
    raise AssertionError(f'no task {name!r} ran')


BOARD_TASK = 'zirn.boards.plant : Bring each board to its images'
IMAGES_TASK = 'zirn.boards.plant : The images of the boards on the host, each under its SHA-256'
VERDICTS_TASK = "zirn.boards.plant : Write the boards' verdicts for the node exporter"
NO_METRICS = 'does not exist (the node exporter\'s textfile collector is not installed)'

PLANT_PLAYBOOK = '''\
- name: The plant's boards on their images
  hosts: all
  gather_facts: false
  roles:
    - zirn.boards.plant
'''

INFO_PLAYBOOK = '''\
- name: What the plant's boards run
  hosts: all
  gather_facts: false
  tasks:
    - name: Read the boards
      zirn.boards.board_info:
      environment: "{{ zirn_environment }}"
'''

# One board's images as the role leaves them on the host, each named and
# pinned by its SHA-256.
PINNED_PLAYBOOK = '''\
- name: A board from the images its host holds
  hosts: all
  gather_facts: false
  tasks:
    - name: Write the board
      zirn.boards.board:
        index: "{{ pinned_index }}"
        images: "{{ pinned_sha256 | map('regex_replace', '^', zirn_image_dir ~ '/')
                    | map('regex_replace', '$', '.rbf') }}"
        sha256: "{{ pinned_sha256 }}"
      environment: "{{ zirn_environment }}"
'''


class PlantTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='zirn-plant-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.plant = Plant(self.folder)

    def assert_recap(self, results, changed, failed=()):
        for host, stats in results['stats'].items():
            self.assertEqual(stats['failures'] > 0, host in failed, f'{host}: {stats}')
            self.assertEqual(stats['changed'] > 0, host in changed, f'{host}: {stats}')
            self.assertEqual(stats['unreachable'], 0, host)

    def assert_verdicts(self, results, matches):
        """The role's zirn_ansible.prom of each host with the folder: each
        listed board's verdict (matches: {host: {board: 0 or 1}}) and the
        time of the run, replaced whole; and a note for the host without."""
        for host in METRICS_HOSTS:
            self.assertEqual(os.listdir(self.plant.metrics_dir(host)), ['zirn_ansible.prom'],
                             host)
            path = self.plant.metrics_file(host)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644, host)
            with open(path) as text:
                lines = text.read().splitlines()
            for family in METRIC_FAMILIES:
                self.assertEqual([line.split()[1] for line in lines if line.startswith('#')
                                  and line.split()[2] == family], ['HELP', 'TYPE'], lines)
                self.assertIn(f'# TYPE {family} gauge', lines)
            samples = collections.defaultdict(dict)
            for line in lines:
                if not line.startswith('#'):
                    family, board, value = METRIC_SAMPLE.match(line).groups()
                    samples[family][int(board)] = int(value)
            self.assertEqual(samples[METRIC_FAMILIES[0]], matches[host], f'{host}: {lines}')
            checked = samples[METRIC_FAMILIES[1]]
            self.assertEqual(sorted(checked), sorted(matches[host]), lines)
            self.assertTrue(all(results['started'] <= at <= time.time() for at in checked.values()),
                            (results['started'], lines))
        self.assertFalse(os.path.exists(self.plant.metrics_dir('plant-b')))
        # The task that wrote the verdicts warns of the host without the folder.
        for host in PLANT:
            notes = [warning for warning in verdict_warnings(results, host) if NO_METRICS in warning]
            self.assertEqual(len(notes), 0 if host in METRICS_HOSTS else 1, f'{host}: {notes}')

    def assert_boards_run(self, image_set):
        for host, boards in PLANT.items():
            shown = self.plant.shown_boards(host)
            for board in served(boards):
                modules = list(IMAGE_SETS[image_set])
                self.assertEqual(shown[board.index], (modules, modules), f'{host} {board}')

    def test_a_second_run_changes_nothing(self):
        plant = self.plant
        first = plant.playbook('plant.yml')
        self.assert_recap(first, changed=PLANT)
        self.assert_boards_run('first')
        self.assert_verdicts(first, {'plant-a': {0: 1}, 'plant-c': {0: 1, 5: 1}})
        for host, boards in PLANT.items():
            records = plant.audit_records(host)
            for board in served(boards):
                self.assertTrue(any(f'event=start board={board.index} ' in r for r in records),
                                f'{host}: {records}')
                self.assertTrue(any(f'event=end board={board.index} ' in r and ' exit=0 ' in r
                                    for r in records), f'{host}: {records}')
            self.assertFalse([r for r in records if 'setzirn' not in r], host)
            # The classification of the writes sees a real update.
            self.assertTrue(plant.changing_writes(host), host)
            for result in task_results(first, BOARD_TASK)[host]['results']:
                self.assertTrue(result['changed'], result)
                self.assertEqual((result['rc'], result['verify_rc']), (0, 6), result)
                self.assertEqual(len(result['slots_after']), 4, result)
                # The update's own figures, as the board's history keeps them.
                figures = result['update_figures']
                self.assertEqual((figures['result'], figures['exit'], figures['wear_warning']),
                                 ('ok', 0, False), figures)
                kind = next(b.kind for b in boards if b.index == result['index'])
                self.assertEqual([slot['sha256'] for slot in figures['slots']],
                                 [digest(plant.image(kind, 'first', slot)) for slot in range(4)],
                                 figures)

        # Slot 1 of plant-b's board runs a plant's own module, whose code
        # the tool's table lacks: a loaded module all the same.
        plant.set_module_id('plant-b', 3, 1, int.from_bytes(b'ZZ10', 'big'))
        records_before = {host: plant.audit_records(host) for host in PLANT}
        memory_before = {host: plant.memory_digests(host) for host in PLANT}
        verdicts = {host: os.stat(plant.metrics_file(host)).st_ino for host in METRICS_HOSTS}
        second = plant.playbook('plant.yml')
        self.assert_recap(second, changed=())
        self.assert_verdicts(second, {'plant-a': {0: 1}, 'plant-c': {0: 1, 5: 1}})
        # Replaced by a rename, never rewritten in place.
        for host, inode in verdicts.items():
            self.assertNotEqual(os.stat(plant.metrics_file(host)).st_ino, inode, host)
        # zirn_metrics is false: the timer is left alone.
        self.assertFalse([result for result in task_results(second, IMAGES_TASK).values()
                          if 'timer' in result])
        # The board task wrote the verdicts: no task of their own ran.
        self.assertTrue(all(result.get('skipped') for result in
                            task_results(second, VERDICTS_TASK).values()))
        own = task_results(second, BOARD_TASK)['plant-b']['results'][0]
        self.assertEqual((own['slots_before'][1]['function'], own['unloaded_slots']), ('ZZ', []),
                         own)
        for host in PLANT:
            added = plant.audit_records(host)[len(records_before[host]):]
            self.assertFalse([r for r in added if 'event=start' in r], f'{host}: {added}')
            self.assertEqual(plant.changing_writes(host), [], host)
            self.assertEqual(plant.memory_digests(host), memory_before[host], host)
            for result in task_results(second, BOARD_TASK)[host]['results']:
                self.assertEqual((result['changed'], result['rc'], result['verify_rc'],
                                  result['differing_slots']), (False, 0, 0, []), result)

    def test_check_mode_writes_nothing(self):
        plant = self.plant
        memory_before = {host: plant.memory_digests(host) for host in PLANT}
        # Check mode: first as a plant sees it, one image of each board not
        # on the hosts yet; then with the images already there.
        fake_systemd, systemctl_log = plant.fake_systemctl()
        for copied in (False, True):
            self.copy_images('new', range(4) if copied else range(3))
            # The timer's task, once, in check mode, against a systemctl
            # that answers as for the package's disabled timer.
            timer = () if copied else ('-e', 'zirn_metrics=true')
            check = plant.playbook('plant.yml', 'new', '--check', '--diff', *timer,
                                   path=None if copied else fake_systemd)
            self.assert_recap(check, changed=PLANT)
            self.assert_verdicts(check, {'plant-a': {0: 0}, 'plant-c': {0: 0, 5: 0}})
            for host in PLANT:
                self.assertEqual(plant.memory_digests(host), memory_before[host], host)
                self.assertEqual(plant.changing_writes(host), [], host)
                for result in task_results(check, BOARD_TASK)[host]['results']:
                    self.assertTrue(result['changed'], result)
                    self.assertEqual(result['rc'], 0, result)
                    self.assertNotIn('slots_after', result)
                    self.assertIn('diff', result)
                    if copied:
                        self.assertEqual(result['differing_slots'], [0, 1, 2, 3], result)
                        self.assertEqual(result['verify_rc'], 6, result)
                    else:
                        self.assertEqual(result['missing_slots'], [3], result)
                        marked = [line for line in result['diff']['after'].splitlines()
                                  if 'not on the host yet' in line]
                        self.assertEqual([line[:7] for line in marked], ['slot 3:'], result)
            if not copied:
                for host, images in task_results(check, IMAGES_TASK).items():
                    result = images['timer']
                    self.assertEqual((result['changed'], result['name'], result['enabled'],
                                      result['state']), (True, 'zirn-metrics.timer', True,
                                                         'started'), f'{host}: {result}')
                with open(systemctl_log) as log:
                    asked = {line.split()[0] for line in log}
                self.assertFalse(asked - {'show', 'is-enabled', 'is-active'}, asked)

    def copy_images(self, image_set, slots):
        for host, boards in PLANT.items():
            folder = self.plant.path('hosts', host, 'images')
            os.makedirs(folder, exist_ok=True)
            for board in served(boards):
                for slot in slots:
                    image = self.plant.image(board.kind, image_set, slot)
                    shutil.copy(image, os.path.join(folder, digest(image) + '.rbf'))

    def test_a_failing_board_fails_its_host_alone(self):
        plant = self.plant
        # Every byte read back at 0x100 of plant-a's KORVEL board is wrong.
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-a'), '0', 'readback_address=0x100'])
        # plant-c's first board cannot be read at all; its second board is
        # not touched.
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-c'), '0', 'refuse=READ,RAW_READ'])
        second_board = plant.board_files('plant-c', 5)
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=PLANT, failed=('plant-a', 'plant-c'))
        # plant-c's second board was not reached: it does not match until
        # a play proves it does.
        self.assert_verdicts(results, {'plant-a': {0: 0}, 'plant-c': {0: 0, 5: 0}})
        stopped = task_results(results, BOARD_TASK)['plant-c']
        self.assertEqual([(r['index'], r['failed']) for r in stopped['results']], [(0, True)])
        self.assertEqual((stopped['rc'], stopped['msg']),
                         (4, stopped['results'][0]['msg']), stopped)
        self.assertEqual(plant.board_files('plant-c', 5), second_board)
        self.assertEqual(plant.requests_of('plant-c', 5), [])
        self.assertFalse([r for r in plant.audit_records('plant-c') if ' board=5 ' in r])
        failed = task_results(results, BOARD_TASK)['plant-a']['results'][0]
        self.assertTrue(failed['failed'], failed)
        self.assertEqual((failed['rc'], failed['verify_rc']), (4, 6), failed)
        self.assertEqual((failed['update_figures']['result'], failed['update_figures']['exit']),
                         ('failed', 4), failed)
        # The tool's own last lines, not its progress: the failure, then what
        # the board now holds and what to do.
        self.assertRegex(failed['msg'], r'(Update failed on module 0, error -?\d+|'
                                        r'updateModule\(\) failed with error -?\d+)\n'
                                        r'Board 0: [^\n]*update the board again[^\n]*$')
        self.assertLess(len(failed['msg']), 1000, failed['msg'])
        records = plant.audit_records('plant-a')
        self.assertTrue(any('event=end board=0 ' in r and 'exit=4' in r for r in records),
                        records)
        for result in task_results(results, BOARD_TASK)['plant-b']['results']:
            self.assertTrue(result['changed'] and not result.get('failed'), result)

    def test_a_worn_board_that_fails_warns_after_its_closing_line(self):
        plant = self.plant
        # No flash operation of plant-a's KORVEL board ever completes: the
        # erase runs out of its time, which the wear rules judge too.
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-a'), '0', 'stuck=1'])
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=PLANT, failed=('plant-a',))
        task = task_results(results, BOARD_TASK)['plant-a']
        failed = task['results'][0]
        self.assertEqual(failed['rc'], 4, failed)
        lines = failed['msg'].split('\n')
        self.assertRegex(lines[-2], r'^Board 0: [^\n]*update the board again', failed['msg'])
        self.assertRegex(lines[-1], r'^Warning: board 0: .*its flash may be wearing out; plan to '
                                    r'replace the board\.$', failed['msg'])
        self.assertIn('plant-a: ' + lines[-1], task['warnings'])

    def test_a_slot_without_a_known_module_is_loaded_again(self):
        plant = self.plant
        plant.playbook('plant.yml')
        erased_id = 0xFFFFFFFF
        plant.set_module_id('plant-b', 3, 2, erased_id)
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=('plant-b',))
        result = task_results(results, BOARD_TASK)['plant-b']['results'][0]
        self.assertEqual((result['changed'], result['verify_rc'], result['differing_slots'],
                          result['unloaded_slots']), (True, 0, [], [2]), result)
        self.assertEqual(result['slots_before'][2]['function'], None, result)
        self.assertTrue(all(slot['function'] for slot in result['slots_after']), result)
        self.assert_boards_run('first')

    def test_the_example_playbook_stops_at_the_first_failed_host(self):
        plant = self.plant
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-a'), '0', 'readback_address=0x100'])
        untouched = {host: plant.memory_digests(host) for host in ('plant-b', 'plant-c')}
        # The first batch is plant-a alone; it fails, and no other batch starts.
        # The images' paths are relative to the inventory's folder, which
        # is neither the collection's nor the one ansible-playbook runs in.
        results = plant.playbook('zirn.boards.update_plant', 'first', '-e', 'zirn_hosts=all',
                                 '-e', 'zirn_become=false')
        self.assertNotEqual(results['returncode'], 0)
        self.assertEqual(list(results['stats']), ['plant-a'])
        failed = task_results(results, BOARD_TASK)['plant-a']['results'][0]
        self.assertEqual((failed['failed'], failed['rc']), (True, 4), failed)
        for host, memory in untouched.items():
            self.assertEqual(plant.memory_digests(host), memory, host)
            self.assertEqual(plant.audit_records(host), [], host)

    def test_the_role_refuses_what_it_cannot_do_right(self):
        plant = self.plant
        board = PLANT['plant-b'][0]
        host_vars = plant.host_vars('plant-b', PLANT['plant-b'])
        images = 'The images of the boards on the host, each under its SHA-256'
        cases = [
            # An inventory without a folder: relative paths are taken from
            # nowhere else.
            (images, host_vars, 'zirn_image_base'),
            (images, dict(host_vars, zirn_boards=host_vars['zirn_boards'] * 2),
             f'zirn_boards lists board {board.index} more than once'),
            # A backup needs a folder on the controller, which such an
            # inventory does not give: refused before any board is read.
            ('Bring each board to its images',
             dict(host_vars, zirn_backup=True, zirn_image_base=plant.path('inventory')),
             "backup_fetch_dir (the role's zirn_backup_dir) is not an absolute folder on the "
             'controller: ""'),
        ]
        for task, variables, message in cases:
            plant.write('vars.json', json.dumps(variables))
            results = plant.playbook('plant.yml', 'first', '-e', '@' + plant.path('vars.json'),
                                     inventory='plant-b,')
            failed = task_results(results, 'zirn.boards.plant : ' + task)['plant-b']
            self.assertTrue(failed.get('failed'), failed)
            self.assertIn(message, failed.get('msg', '') + failed.get('stderr', ''), failed)
            self.assertEqual(plant.audit_records('plant-b'), [])

    def test_a_play_that_fails_before_the_boards_still_writes_their_verdicts(self):
        plant = self.plant
        board = PLANT['plant-a'][0]
        host_vars = plant.host_vars('plant-a', PLANT['plant-a'])
        entry = host_vars['zirn_boards'][0]
        failing_systemd, _ = plant.fake_systemctl()
        cases = [
            # (title, the host's boards, extra arguments, the verdicts written;
            # and the refusal)
            ('listed twice', [entry, dict(entry)], (), {board.index: 0}),
            ('three images', [dict(entry, images=entry['images'][:3]), dict(entry, index=7)],
             (), {board.index: 0, 7: 0}),
            ('no images', [{'index': board.index}], (), {board.index: 0}),
            # An index that is not an integer from 0 to 15 is refused, never
            # taken for board 0; the valid ones still get their verdict.
            ('index not a number', [entry, dict(entry, index='one')], (), {board.index: 0}),
            ('index 16', [dict(entry, index=16), entry], (), {board.index: 0}),
            ('index true', [dict(entry, index=True), dict(entry, index=4)], (), {4: 0}),
            # The fake systemctl refuses to enable the timer.
            ('timer', [entry], ('-e', 'zirn_metrics=true'), {board.index: 0}),
        ]
        for title, boards, extra, verdicts in cases:
            with self.subTest(title):
                # A verdict of 1 from an earlier play, which must not stay.
                plant.playbook('plant.yml', 'first', '--limit', 'plant-a')
                self.assertIn(f'zirn_board_matches_approved_images{{board="{board.index}"}} 1',
                              open(plant.metrics_file('plant-a')).read().splitlines())
                plant.write('vars.json', json.dumps(dict(host_vars, zirn_boards=boards)))
                path = failing_systemd if title == 'timer' else None
                results = plant.playbook('plant.yml', 'first', '--limit', 'plant-a',
                                         '-e', '@' + plant.path('vars.json'), *extra, path=path)
                self.assertEqual(results['stats']['plant-a']['failures'], 1, results['stats'])
                refused = task_results(results, IMAGES_TASK)['plant-a']
                self.assertTrue(refused.get('failed'), refused)
                self.assertFalse([task for task in results['plays'][-1]['tasks']
                                  if task['task']['name'] == BOARD_TASK and task['hosts']])
                with open(plant.metrics_file('plant-a')) as text:
                    lines = text.read().splitlines()
                for family in METRIC_FAMILIES:
                    samples = [METRIC_SAMPLE.match(line).groups() for line in lines
                               if line.startswith(family + '{')]
                    self.assertEqual(sorted(int(index) for _, index, _ in samples),
                                     sorted(verdicts), lines)
                self.assertEqual({int(index): int(value) for family, index, value in
                                  (METRIC_SAMPLE.match(line).groups() for line in lines
                                   if line.startswith(METRIC_FAMILIES[0] + '{'))}, verdicts)
    def test_an_unfinished_update_is_finished_and_a_replaced_image_refused(self):
        plant = self.plant
        korvel = PLANT['plant-a'][0]
        plant.update_killed_before_its_reload('plant-a', korvel, 'first')
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=PLANT)
        finished = task_results(results, BOARD_TASK)['plant-a']['results'][0]
        self.assertEqual((finished['changed'], finished['differing_slots'], finished['verify_rc']),
                         (True, [], 6), finished)
        self.assertIsNotNone(finished['unfinished_update'], finished)
        self.assertIn('did not finish; the FPGAs may still run the earlier modules',
                      finished['msg'])
        self.assert_boards_run('first')
        images = []
        for slot in range(4):
            images += ['-f', plant.image(korvel.kind, 'first', slot)]
        verified = subprocess.run(
            [OPTIONS.zirnsim, 'run', plant.rack('plant-a'), '--', OPTIONS.setzirn, '--json',
             '-b', '0', '--verify', *images], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assertIsNone(json.loads(verified.stdout)['verify']['unfinished_update'])

        # A copy on the host replaced after the role checked it: the tool
        # refuses it before it touches the board.
        lundra = PLANT['plant-b'][0]
        pinned = [digest(plant.image(lundra.kind, 'first', slot)) for slot in range(4)]
        held = plant.path('hosts', 'plant-b', 'images', pinned[2] + '.rbf')
        shutil.copy(plant.image(lundra.kind, 'new', 2), held)
        records_before = plant.audit_records('plant-b')
        memory_before = plant.memory_digests('plant-b')
        refused = plant.playbook('pinned.yml', 'first', '--limit', 'plant-b',
                                 '-e', 'pinned_index=3',
                                 '-e', json.dumps({'pinned_sha256': pinned}))
        failed = task_results(refused, 'Write the board')['plant-b']
        self.assertEqual((failed['failed'], failed['rc']), (True, 3), failed)
        self.assertIn(f'Module 2 : image file {held} has SHA-256 {digest(held)}, not the '
                      f'expected {pinned[2]}', failed['msg'])
        added = plant.audit_records('plant-b')[len(records_before):]
        self.assertFalse([r for r in added if 'event=start' in r], added)
        self.assertEqual(plant.memory_digests('plant-b'), memory_before)

    def test_a_backup_lands_on_the_controller_and_puts_the_board_back(self):
        plant = self.plant
        # Boards that no update is recorded of: their lengths are assumed.
        first = plant.playbook('plant.yml', 'first', '-e', 'zirn_backup=true')
        self.assert_recap(first, changed=PLANT)
        for host, boards in PLANT.items():
            task = task_results(first, BOARD_TASK)[host]
            for result in task['results']:
                kind = next(b.kind for b in boards if b.index == result['index'])
                # A PELLAN board's EPCS devices are read up to where they
                # read erased, which the simulator's new board is at once.
                length_from = 'erased_end' if kind == 'pellan' else 'standard'
                self.assertEqual([s['length_from'] for s in result['backup_images']],
                                 [length_from] * 4, result)
                self.assertEqual(result['backup_force'], kind == 'pellan', result)
                how = ('up to where its memory reads erased' if kind == 'pellan'
                       else "to the board type's standard size")
                self.assertIn(f'board {result["index"]}: no update of the board is recorded: the '
                              f'backup of slots 0, 1, 2, 3 was read {how}, a length assumed, not '
                              f'known', task['warnings'])
        records_before = {host: plant.audit_records(host) for host in PLANT}
        new = plant.playbook('plant.yml', 'new', '-e', 'zirn_backup=true')
        self.assert_recap(new, changed=PLANT)
        self.assert_boards_run('new')
        backups = plant.path('inventory', 'backups')
        self.assertEqual(sorted(os.listdir(backups)), sorted(PLANT))
        rollback = {}
        for host, boards in PLANT.items():
            rollback[host] = []
            results = {r['index']: r for r in task_results(new, BOARD_TASK)[host]['results']}
            for board in served(boards):
                result = results[board.index]
                # One read of the board, before its update.
                added = plant.audit_records(host)[len(records_before[host]):]
                events = [re.search(r'event=(\w+)', r).group(1) for r in added
                          if f' board={board.index} ' in r]
                self.assertEqual(events[:3], ['verify', 'read', 'start'], added)
                self.assertEqual([s['length_from'] for s in result['backup_images']],
                                 ['history'] * 4, result)
                self.assertFalse(result['backup_force'], result)
                self.assertEqual([os.path.dirname(path) for path in result['backup_file']],
                                 [plant.path('hosts', host, 'images', 'backup')] * 4)
                folder = os.path.join(backups, host, f'board-{board.index}')
                # The first run's backup, then this one's.
                stamps = sorted(os.listdir(folder))
                self.assertEqual(len(stamps), 2, stamps)
                stamp = stamps[-1]
                self.assertEqual(result['backup_fetched'], os.path.join(folder, stamp), result)
                self.assertRegex(stamp, r'^\d{8}T\d{6}\.\d{6}Z$')
                self.assertEqual(sorted(os.listdir(os.path.join(folder, stamp))),
                                 ['board.yml'] + [f'slot-{slot}.rbf' for slot in range(4)])
                # The board's earlier images, byte for byte.
                for slot in range(4):
                    self.assertEqual(digest(os.path.join(folder, stamp, f'slot-{slot}.rbf')),
                                     digest(plant.image(board.kind, 'first', slot)), board)
                with open(os.path.join(folder, stamp, 'board.yml')) as entry:
                    pasted = yaml.safe_load(entry)
                self.assertEqual(pasted, [{
                    'index': board.index, 'force': False,
                    'images': [f'backups/{host}/board-{board.index}/{stamp}/slot-{slot}.rbf'
                               for slot in range(4)]}])
                rollback[host] += pasted
        # The board entries pasted into each host's zirn_boards put the
        # boards back; a second run finds them there and reads nothing out.
        with open(plant.path('inventory', 'plant.json')) as inventory:
            hosts = json.load(inventory)['all']['hosts']
        for host, boards in rollback.items():
            hosts[host]['zirn_boards'] = boards
        with open(plant.path('inventory', 'rollback.json'), 'w') as out:
            json.dump({'all': {'hosts': hosts}}, out, indent=1)
        for run_number in range(2):
            records_before = {host: plant.audit_records(host) for host in PLANT}
            back = plant.playbook('plant.yml', 'first', '-e', 'zirn_backup=true',
                                  inventory=plant.path('inventory', 'rollback.json'))
            self.assert_recap(back, changed=PLANT if run_number == 0 else ())
            self.assert_boards_run('first')
            for host in PLANT:
                added = plant.audit_records(host)[len(records_before[host]):]
                self.assertEqual(len([r for r in added if 'event=read' in r]),
                                 len(served(PLANT[host])) if run_number == 0 else 0, added)
                board_folders = os.listdir(os.path.join(backups, host))
                self.assertEqual(
                    [len(os.listdir(os.path.join(backups, host, name))) for name in board_folders],
                    [3] * len(board_folders), host)

    def test_board_info_lists_every_board(self):
        results = self.plant.playbook('info.yml')
        self.assert_recap(results, changed=())
        for host, found in task_results(results, 'Read the boards').items():
            listed = re.findall(r'^Board (\d+) is an? (.*)$', self.plant.setzirn_text(host, '-d'),
                                re.MULTILINE)
            self.assertEqual([(b['index'], b['type_name']) for b in found['boards']],
                             [(int(index), name) for index, name in listed], host)
            self.assertEqual([(b['index'], b['type'], b['served']) for b in found['boards']],
                             [(b.index, b.type, b.type in SERVED_TYPES) for b in PLANT[host]],
                             host)
            for board in found['boards']:
                # No update recorded yet.
                self.assertIsNone(board['last_update'], board)
                if board['served']:
                    self.assertEqual([s['function_name'] for s in board['slots']],
                                     ['Incremental counter', 'TTL I/O', 'SSI counter',
                                      'Pulse Width Modulation'], board)
                    self.assertEqual((board['health']['erase_ms'],
                                      board['health']['wear_warning']), (None, False), board)
                else:
                    self.assertIsNone(board['health'], board)
        dorvak = task_results(results, 'Read the boards')['plant-a']['boards'][1]
        self.assertEqual((dorvak['index'], dorvak['type'], dorvak['type_name']),
                         (1, 2, 'DORVAK'))

    def test_ansible_doc_renders_every_module(self):
        env = self.plant.ansible_environment()
        listed = run([ANSIBLE_DOC, '--list', 'zirn.boards'], env=env).stdout
        self.assertEqual(re.findall(r'^(zirn\.boards\.\w+)', listed, re.MULTILINE),
                         ['zirn.boards.board', 'zirn.boards.board_info', 'zirn.boards.images',
                          'zirn.boards.verdicts'])
        for module in ('zirn.boards.board', 'zirn.boards.board_info', 'zirn.boards.images',
                       'zirn.boards.verdicts'):
            shown = run([ANSIBLE_DOC, module], env=env).stdout
            for part in ('OPTIONS', 'EXAMPLES', 'RETURN VALUES', 'setzirn'):
                self.assertIn(part, shown, module)
        role = run([ANSIBLE_DOC, '-t', 'role', 'zirn.boards.plant'], env=env).stdout
        self.assertIn('zirn_boards', role)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    for name in ('--setzirn', '--zirnsim', '--preload', '--collection'):
        parser.add_argument(name, required=True)
    OPTIONS, rest = parser.parse_known_args()
    for name in ('setzirn', 'zirnsim', 'preload', 'collection'):
        setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    if not os.path.exists(ANSIBLE_PLAYBOOK):
        print(f'skipped: {ANSIBLE_PLAYBOOK} is missing (Debian package ansible-core)')
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
