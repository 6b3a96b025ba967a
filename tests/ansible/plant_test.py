#!/usr/bin/python3
"""The zirn.boards collection end to end: the real ansible-playbook, the
collection as `ansible-galaxy collection build` packs it, and a plant of
three PCs on this machine, each a local host whose tasks reach a simulated
rack of their own through the task environment (ZIRNSIM_RACK and the
preload library, as `zirnsim run` sets them).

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
        self.write_inventory()
        self.write('plant.yml', PLANT_PLAYBOOK)
        self.write('info.yml', INFO_PLAYBOOK)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def rack(self, host):
        return self.path('hosts', host, 'rack')

    def trace(self, host):
        return self.path('hosts', host, 'trace')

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

    def write_inventory(self):
        hosts = {}
        for host, boards in PLANT.items():
            hosts[host] = {
                'ansible_connection': 'local',
                'ansible_python_interpreter': SYSTEM_PYTHON,
                'zirn_image_dir': self.path('hosts', host, 'images'),
                'zirnsim_environment': {
                    'ZIRNSIM_RACK': self.rack(host),
                    'ZIRNSIM_TRACE': self.trace(host),
                    'LD_PRELOAD': OPTIONS.preload,
                    'PATH': self.bin + ':/usr/bin:/bin',
                },
                'zirn_boards': [
                    {'index': board.index,
                     'images': [self.image(board.kind, '{{ image_set }}', slot)
                                for slot in range(4)]}
                    for board in served(boards)],
            }
        with open(self.path('inventory.json'), 'w') as out:
            json.dump({'all': {'hosts': hosts}}, out, indent=1)

    def ansible_environment(self):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(('ANSIBLE_', 'ZIRNSIM_')) and name != 'LD_PRELOAD'}
        env.update(
            ANSIBLE_HOME=self.path('ansible-home'),
            ANSIBLE_LOCAL_TEMP=self.path('ansible-home', 'tmp'),
            ANSIBLE_REMOTE_TEMP=self.path('ansible-home', 'remote-tmp'),
            ANSIBLE_COLLECTIONS_PATH=self.collections,
            ANSIBLE_STDOUT_CALLBACK='json',
            ANSIBLE_NOCOLOR='1',
            # Ansible's own module logging would otherwise land in each
            # rack's audit.log, beside the tool's records.
            ANSIBLE_NO_TARGET_SYSLOG='True',
            ANSIBLE_RETRY_FILES_ENABLED='False',
            ANSIBLE_DEPRECATION_WARNINGS='False',
        )
        return env

    def playbook(self, name, image_set='first', *extra):
        """The playbook's JSON results; its recap is printed for the log."""
        for host in PLANT:
            with open(self.trace(host), 'w') as out:
                out.write(TRACE_HEADER)
        started = time.monotonic()
        done = subprocess.run(
            [ANSIBLE_PLAYBOOK, '-i', self.path('inventory.json'), '--forks', FORKS,
             '-e', f'image_set={image_set}', *extra,
             name if name.startswith('zirn.') else self.path(name)],
            capture_output=True, text=True, cwd=self.folder, env=self.ansible_environment())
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


def task_results(results, name):
    """{host: result} of the task called name, in the last play."""
    for task in results['plays'][-1]['tasks']:
        if task['task']['name'] == name:
            return task['hosts']
    raise AssertionError(f'no task {name!r} ran')


BOARD_TASK = 'zirn.boards.plant : Bring each board to its images'

PLANT_PLAYBOOK = '''\
- name: The plant's boards on their images
  hosts: all
  gather_facts: false
  environment: "{{ zirnsim_environment }}"
  roles:
    - zirn.boards.plant
'''

INFO_PLAYBOOK = '''\
- name: What the plant's boards run
  hosts: all
  gather_facts: false
  environment: "{{ zirnsim_environment }}"
  tasks:
    - name: Read the boards
      zirn.boards.board_info:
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

        records_before = {host: plant.audit_records(host) for host in PLANT}
        memory_before = {host: plant.memory_digests(host) for host in PLANT}
        second = plant.playbook('plant.yml')
        self.assert_recap(second, changed=())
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
        # Check mode: first as a plant sees it, the images not on the hosts
        # yet; then with the images already there.
        for copied in (False, True):
            if copied:
                self.copy_images('new')
            check = plant.playbook('plant.yml', 'new', '--check', '--diff')
            self.assert_recap(check, changed=PLANT)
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
                        self.assertEqual(len(result['missing_images']), 4, result)

    def copy_images(self, image_set):
        for host, boards in PLANT.items():
            folder = self.plant.path('hosts', host, 'images')
            os.makedirs(folder, exist_ok=True)
            for board in served(boards):
                for slot in range(4):
                    image = self.plant.image(board.kind, image_set, slot)
                    shutil.copy(image, os.path.join(folder, digest(image) + '.rbf'))

    def test_a_failing_slot_fails_its_host_alone(self):
        plant = self.plant
        # Every byte read back at 0x100 of plant-a's KORVEL board is wrong.
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-a'), '0', 'readback_address=0x100'])
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=PLANT, failed=('plant-a',))
        failed = task_results(results, BOARD_TASK)['plant-a']['results'][0]
        self.assertTrue(failed['failed'], failed)
        self.assertEqual((failed['rc'], failed['verify_rc']), (4, 6), failed)
        # The tool's own last lines, not its progress.
        self.assertRegex(failed['msg'], r'(Update failed on module 0, error -?\d+|'
                                        r'updateModule\(\) failed with error -?\d+)$')
        self.assertLess(len(failed['msg']), 1000, failed['msg'])
        records = plant.audit_records('plant-a')
        self.assertTrue(any('event=end board=0 ' in r and 'exit=4' in r for r in records),
                        records)
        for host in ('plant-b', 'plant-c'):
            for result in task_results(results, BOARD_TASK)[host]['results']:
                self.assertTrue(result['changed'] and not result.get('failed'), result)

    def test_a_slot_without_a_known_module_is_loaded_again(self):
        plant = self.plant
        plant.playbook('plant.yml')
        erased_id = 0xFFFFFFFF
        plant.set_module_id('plant-b', 3, 2, erased_id)
        results = plant.playbook('plant.yml')
        self.assert_recap(results, changed=('plant-b',))
        result = task_results(results, BOARD_TASK)['plant-b']['results'][0]
        self.assertEqual((result['changed'], result['verify_rc'], result['differing_slots'],
                          result['unknown_slots']), (True, 0, [], [2]), result)
        self.assertEqual(result['slots_before'][2]['function'], None, result)
        self.assertTrue(all(slot['function'] for slot in result['slots_after']), result)
        self.assert_boards_run('first')

    def test_the_example_playbook_stops_at_the_first_failed_host(self):
        plant = self.plant
        run([OPTIONS.zirnsim, 'fault', plant.rack('plant-a'), '0', 'readback_address=0x100'])
        untouched = {host: plant.memory_digests(host) for host in ('plant-b', 'plant-c')}
        # The first batch is plant-a alone; it fails, and no other batch starts.
        results = plant.playbook('zirn.boards.update_plant', 'first', '-e', 'zirn_hosts=all',
                                 '-e', 'zirn_become=false',
                                 '-e', '{"zirn_environment": "{{ zirnsim_environment }}"}')
        self.assertNotEqual(results['returncode'], 0)
        self.assertEqual(list(results['stats']), ['plant-a'])
        failed = task_results(results, BOARD_TASK)['plant-a']['results'][0]
        self.assertEqual((failed['failed'], failed['rc']), (True, 4), failed)
        for host, memory in untouched.items():
            self.assertEqual(plant.memory_digests(host), memory, host)
            self.assertEqual(plant.audit_records(host), [], host)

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
                if board['served']:
                    self.assertEqual([s['function_name'] for s in board['slots']],
                                     ['Incremental counter', 'TTL I/O', 'SSI counter',
                                      'Pulse Width Modulation'], board)
        dorvak = task_results(results, 'Read the boards')['plant-a']['boards'][1]
        self.assertEqual((dorvak['index'], dorvak['type'], dorvak['type_name']),
                         (1, 2, 'DORVAK'))

    def test_ansible_doc_renders_every_module(self):
        env = self.plant.ansible_environment()
        listed = run([ANSIBLE_DOC, '--list', 'zirn.boards'], env=env).stdout
        self.assertEqual(re.findall(r'^(zirn\.boards\.\w+)', listed, re.MULTILINE),
                         ['zirn.boards.board', 'zirn.boards.board_info'])
        for module in ('zirn.boards.board', 'zirn.boards.board_info'):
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
