#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
"""What a plant run costs the controller when nothing changes: the role's
second run over HOSTS local hosts of BOARDS KORVEL 10K20 boards each, each
host with a simulated rack of its own, side by side with the board module's
own run over the same boards (one task per host, all of its boards, as the
role calls it). Not part of the test suite (it measures wall time); `make
bench` runs it and reports its figures, or run it by hand after a change of
the role:

    plant_cost.py --setzirn BIN --zirnsim BIN --preload LIB --collection DIR
                  [--hosts 16] [--boards 2] [--forks 5] [--runs 3] [--output FILE]

--output writes the medians as `name value` lines for the report.
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_PYTHON = '/usr/bin/python3'
MODULES = ('DI22', 'TL32', 'SI33', 'PW34')

PLAYBOOK = '''\
- name: The plant's boards on their images
  hosts: all
  gather_facts: false
  roles:
    - zirn.boards.plant
'''

# The board module alone over the images the role left on each host, as the
# role's board task gives them.
MODULE_PLAYBOOK = '''\
- name: The plant's boards, the module alone
  hosts: all
  gather_facts: false
  tasks:
    - name: Bring each board to its images
      zirn.boards.board:
        boards: "{{ module_boards }}"
      environment: "{{ zirn_environment }}"
'''


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def prepare(options, folder):
    run(['ansible-galaxy', 'collection', 'build', options.collection, '--output-path', folder])
    tarball = [name for name in os.listdir(folder) if name.endswith('.tar.gz')][0]
    collections = os.path.join(folder, 'collections')
    run(['ansible-galaxy', 'collection', 'install', '--offline', '-p', collections,
         os.path.join(folder, tarball)])
    bin_folder = os.path.join(folder, 'bin')
    os.makedirs(bin_folder)
    os.symlink(options.setzirn, os.path.join(bin_folder, 'setzirn'))
    images = []
    for slot, module in enumerate(MODULES):
        images.append(os.path.join(folder, f'm{slot}.rbf'))
        run([options.zirnsim, 'image', '--type', 'korvel-10k20', '--module', module,
             '-o', images[-1]])
    digests = []
    for image in images:
        with open(image, 'rb') as content:
            digests.append(hashlib.sha256(content.read()).hexdigest())
    hosts = {}
    for number in range(options.hosts):
        host = f'pc{number:02}'
        rack = os.path.join(folder, host, 'rack')
        rack_args = [options.zirnsim, 'rack', rack]
        for index in range(options.boards):
            rack_args += ['--board', f'{index}=korvel-10k20']
        run(rack_args)
        environment = {'ZIRNSIM_RACK': rack, 'LD_PRELOAD': options.preload,
                       'PATH': bin_folder + ':/usr/bin:/bin'}
        image_dir = os.path.join(folder, host, 'images')
        metrics_dir = os.path.join(folder, host, 'metrics')
        os.makedirs(metrics_dir)
        hosts[host] = {
            'ansible_connection': 'local',
            'ansible_python_interpreter': SYSTEM_PYTHON,
            'zirn_image_dir': image_dir,
            'zirn_metrics_dir': metrics_dir,
            'zirn_environment': environment,
            'zirn_boards': [{'index': index, 'images': images}
                            for index in range(options.boards)],
            'module_boards': [{'index': index, 'sha256': digests, 'sources': images,
                               'images': [os.path.join(image_dir, digest + '.rbf')
                                          for digest in digests]}
                              for index in range(options.boards)],
        }
    with open(os.path.join(folder, 'inventory.json'), 'w') as out:
        json.dump({'all': {'hosts': hosts}}, out)
    with open(os.path.join(folder, 'plant.yml'), 'w') as out:
        out.write(PLAYBOOK)
    with open(os.path.join(folder, 'module.yml'), 'w') as out:
        out.write(MODULE_PLAYBOOK)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(('ANSIBLE_', 'ZIRNSIM_')) and name != 'LD_PRELOAD'}
    env.update(ANSIBLE_HOME=os.path.join(folder, 'ansible-home'),
               ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_NO_TARGET_SYSLOG='True',
               ANSIBLE_RETRY_FILES_ENABLED='False', ANSIBLE_NOCOLOR='1')
    return env


def playbook(options, folder, env, name='plant.yml'):
    started = time.monotonic()
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(['ansible-playbook', '-i', os.path.join(folder, 'inventory.json'),
                           '--forks', str(options.forks), os.path.join(folder, name)],
                          capture_output=True, text=True, env=env, cwd=folder)
    elapsed = time.monotonic() - started
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    if done.returncode != 0:
        sys.exit(f'ansible-playbook failed ({done.returncode}):\n{done.stdout[-3000:]}')
    recap = done.stdout[done.stdout.rindex('PLAY RECAP'):]
    return elapsed, cpu, recap


def main():
    parser = argparse.ArgumentParser()
    for name in ('--setzirn', '--zirnsim', '--preload', '--collection'):
        parser.add_argument(name, required=True, type=os.path.abspath)
    parser.add_argument('--hosts', type=int, default=16)
    parser.add_argument('--boards', type=int, default=2)
    parser.add_argument('--forks', type=int, default=5)
    parser.add_argument('--runs', type=int, default=3, help='second runs to time')
    parser.add_argument('--output', help='the medians, as name value lines')
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix='zirn-cost-')
    try:
        env = prepare(options, folder)
        first, cpu, _ = playbook(options, folder, env)
        print(f'first run: {first:.1f} s, {cpu:.1f} s of CPU')
        boards = options.hosts * options.boards
        figures = {'role': [], 'module': [], 'role_cpu': [], 'module_cpu': []}
        # Side by side: each round runs the module alone, then the role.
        for _ in range(max(1, options.runs)):
            for kind, name in (('module', 'module.yml'), ('role', 'plant.yml')):
                second, cpu, recap = playbook(options, folder, env, name)
                changed = sum(int(word.split('=')[1]) for word in recap.split()
                              if word.startswith('changed='))
                if changed:
                    sys.exit(f'{name}: a second run changed {changed} hosts:\n{recap}')
                figures[kind].append(second)
                figures[kind + '_cpu'].append(cpu)
                print(f'second run, {kind}: {second:.2f} s, {cpu:.1f} s of CPU '
                      f'({second / boards:.3f} s per board; {options.hosts} hosts x '
                      f'{options.boards} boards, forks {options.forks})')
        medians = {kind: statistics.median(values) for kind, values in figures.items()}
        ratio = medians['role'] / medians['module']
        print(f'median: module {medians["module"] / boards:.3f} s per board, role '
              f'{medians["role"] / boards:.3f} s per board: {ratio:.2f} times the module')
        if options.output:
            with open(options.output, 'w') as out:
                out.write(f'hosts {options.hosts}\nboards {options.boards}\n'
                          f'forks {options.forks}\nruns {max(1, options.runs)}\n')
                for kind, value in sorted(medians.items()):
                    out.write(f'{kind}_seconds {value:.3f}\n')
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()
