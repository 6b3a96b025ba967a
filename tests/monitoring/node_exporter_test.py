#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
"""The boards' metrics as the plant's Prometheus sees them: Debian's real
prometheus-node-exporter, with its textfile collector alone, reads the file
that zirn-metrics.service writes for a simulated rack of every board kind,
and its /metrics page is scraped over HTTP.

The file is written by the service's own command line, read from the unit,
with the folder and the programs' paths put in for this machine: the
helper of the source tree, the setzirn of the build tree, run under
`zirnsim run`. The rack holds a board updated while the metrics were taken,
a board whose update was killed before its reload, a board with a damaged
history and odd module ids, and a board the tool does not serve.

    node_exporter_test.py --setzirn BIN --zirnsim BIN --packaging DIR --unit SERVICE
                          [unittest arguments]

Exits 77, skipped, where prometheus-node-exporter is not installed.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SKIPPED = 77
EXPORTER = '/usr/bin/prometheus-node-exporter'
# Where the package installs the programs that the service runs.
INSTALLED_HELPER = '/usr/libexec/setzirn/zirn-metrics-write'
INSTALLED_SETZIRN = '/usr/bin/setzirn'
METRICS_FILE = 'zirn.prom'
KILLED_STATUS = -signal.SIGKILL  # as subprocess reports a SIGKILL

# Every bounded wait of the test, in seconds of the real clock.
EXPORTER_START_LIMIT = 20
EXPORTER_STOP_LIMIT = 10
POLL_INTERVAL = 0.05
STOPPED_LIMIT = 60
RUN_LIMIT = 300

# The request of an update at which it is stopped or killed: well after the
# start record and the first erase request, well before the reload (the
# shortest update, a KORVEL 10K20's, makes some 1.7 million).
CUT_AFTER_REQUESTS = '20000'

FAMILIES = (
    'zirn_build_info', 'zirn_board_info', 'zirn_board_reachable', 'zirn_board_slot_module_info',
    'zirn_board_modules_readable', 'zirn_board_update_in_progress',
    'zirn_board_unfinished_update', 'zirn_board_update_started_timestamp_seconds',
    'zirn_board_last_update_timestamp_seconds',
    'zirn_board_last_update_success', 'zirn_board_erase_seconds',
    'zirn_board_erase_median_seconds', 'zirn_board_erase_datasheet_max_seconds',
    'zirn_board_wear_warning', 'zirn_board_updates_recorded', 'zirn_boards_unopened',
    'zirn_board_erase_baseline_seconds', 'zirn_board_wait_limit_ratio', 'zirn_board_wear_rule',
)
HISTORY_FAMILIES = (
    'zirn_board_last_update_timestamp_seconds', 'zirn_board_last_update_success',
    'zirn_board_erase_seconds', 'zirn_board_erase_median_seconds',
    'zirn_board_erase_datasheet_max_seconds', 'zirn_board_wear_warning',
    'zirn_board_updates_recorded',
)

# The rack: index, zirnsim kind, the type as the list prints it, and the
# master version as the display prints it (None: no line).
UPDATED, KILLED_UPDATE, DAMAGED, UNSERVED = 0, 1, 2, 3
RACK = {
    UPDATED: ('korvel-10k20', 'KORVEL 10K20', None),
    KILLED_UPDATE: ('lundra', 'LUNDRA', '2.1'),
    DAMAGED: ('pellan', 'PELLAN (KORVEL compatibility mode)', '2.1'),
    UNSERVED: ('dorvak', 'DORVAK', None),
}
SERVED = (UPDATED, KILLED_UPDATE, DAMAGED)
NEW_MODULES = ('DI22', 'TL32', 'SI33', 'PW34')
# The updated board's slots after its update: id, function, its name, version.
UPDATED_SLOTS = (
    ('0x44493232', 'DI', 'Digital I/O', '2.2'),
    ('0x544c3332', 'TL', 'TTL I/O', '3.2'),
    ('0x53493333', 'SI', 'SSI counter', '3.3'),
    ('0x50573334', 'PW', 'Pulse Width Modulation', '3.4'),
)
# Odd ids on the damaged board: an erased slot, and a code outside the
# table whose characters need escaping in a label ('"' and '\').
ERASED_SLOT, ERASED_ID = 2, 0xFFFFFFFF
ESCAPED_SLOT, ESCAPED_ID = 3, 0x225C3130
DAMAGED_HISTORY = b'{"entries": [{"started": \x00\xff garbage'


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=RUN_LIMIT,
                          **kwargs)


# --- The exposition format, as the exporter serves it -------------------------

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \S+)?$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')
UNESCAPE = {'\\\\': '\\', '\\"': '"', '\\n': '\n'}


def parse_exposition(text):
    """{name: [(labels, value)]} of every sample; raises on a line that is
    neither a comment nor a well-formed sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith('#'):
            continue
        match = SAMPLE.match(line)
        if not match:
            raise ValueError(f'not a sample: {line!r}')
        name, label_text, value = match.groups()
        labels = {}
        position = 0
        while label_text and position < len(label_text):
            label = LABEL.match(label_text, position)
            if not label:
                raise ValueError(f'malformed labels: {line!r}')
            labels[label.group(1)] = re.sub(r'\\[\\"n]', lambda e: UNESCAPE[e.group(0)],
                                            label.group(2))
            position = label.end()
        samples.setdefault(name, []).append((labels, float(value)))
    return samples


def values_by_board(samples, name):
    return {int(labels['board']): value for labels, value in samples.get(name, [])}


# --- The service's write step ----------------------------------------------------

def unit_settings(path):
    """The [Service] section's settings: {key: [value, ...]}."""
    settings = {}
    section = None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            if line.startswith('['):
                section = line
            elif section == '[Service]':
                key, _, value = line.partition('=')
                settings.setdefault(key, []).append(value)
    return settings


def unit_folder(settings):
    """The metrics folder as the unit's Environment= names it."""
    for assignment in settings['Environment']:
        for word in shlex.split(assignment):
            name, _, value = word.partition('=')
            if name == 'ZIRN_METRICS_DIR':
                return value
    raise AssertionError('the unit sets no ZIRN_METRICS_DIR')


def write_step(settings, folder):
    """The unit's ExecStart as this machine runs it: the folder, the helper
    and setzirn put in, each where the unit names it."""
    words = []
    for word in shlex.split(settings['ExecStart'][0]):
        word = word.replace('${ZIRN_METRICS_DIR}', folder)
        word = {INSTALLED_HELPER: os.path.join(OPTIONS.packaging, 'zirn-metrics-write'),
                INSTALLED_SETZIRN: OPTIONS.setzirn}.get(word, word)
        words.append(word)
    return words


# --- The node exporter -------------------------------------------------------------

def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


class Exporter:
    """prometheus-node-exporter on a loopback port, with its textfile
    collector alone, reading FOLDER."""

    def __init__(self, folder, log):
        self.port = free_loopback_port()
        self.log = log
        self.process = subprocess.Popen(
            [EXPORTER, '--collector.disable-defaults', '--collector.textfile',
             f'--collector.textfile.directory={folder}',
             f'--web.listen-address=127.0.0.1:{self.port}'],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            self.wait_until_listening()
        except BaseException:
            self.stop()
            raise

    def wait_until_listening(self):
        deadline = time.monotonic() + EXPORTER_START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f'the exporter ended with {self.process.returncode}: '
                                     f'{self.output()}')
            try:
                with socket.create_connection(('127.0.0.1', self.port), timeout=1):
                    return
            except OSError:
                time.sleep(POLL_INTERVAL)
        raise AssertionError(f'the exporter is not listening after {EXPORTER_START_LIMIT} s: '
                             f'{self.output()}')

    def scrape(self):
        url = f'http://127.0.0.1:{self.port}/metrics'
        with urllib.request.urlopen(url, timeout=EXPORTER_START_LIMIT) as page:
            return page.read().decode()

    def output(self):
        self.log.flush()
        with open(self.log.name) as log:
            return log.read()[-2000:]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=EXPORTER_STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=EXPORTER_STOP_LIMIT)


# --- The rack ------------------------------------------------------------------------

class Rack:
    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, 'rack')
        self.state = os.path.join(self.path, 'state')
        args = [OPTIONS.zirnsim, 'rack', self.path]
        for index, (kind, _, _) in RACK.items():
            args += ['--board', f'{index}={kind}']
        run(args)
        # The tool's records stay in the rack whatever the simulator's default.
        self.environment = dict(os.environ, ZIRN_STATE_DIR=self.state)
        for name in ('LD_PRELOAD', 'ZIRNSIM_RACK', 'ZIRNSIM_TRACE', 'ZIRNSIM_REALTIME'):
            self.environment.pop(name, None)

    def command(self, *args):
        return [OPTIONS.zirnsim, 'run', self.path, '--', *args]

    def images(self, index):
        kind = RACK[index][0]
        paths = []
        for slot, module in enumerate(NEW_MODULES):
            path = os.path.join(self.folder, f'{kind}-{slot}.rbf')
            if not os.path.exists(path):
                run([OPTIONS.zirnsim, 'image', '--type', kind, '--module', module, '-o', path])
            paths += ['-f', path]
        return paths

    def update(self, index):
        return subprocess.Popen(
            self.command(OPTIONS.setzirn, '-b', str(index), *self.images(index)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, env=self.environment)

    def fault(self, index, *settings):
        run([OPTIONS.zirnsim, 'fault', self.path, str(index), *settings])

    def record(self, index):
        return os.path.join(self.state, f'board-{index}.unfinished-update.json')

    def history(self, index):
        return os.path.join(self.state, f'board-{index}.history.json')

    def set_module_id(self, index, slot, module_id):
        with open(os.path.join(self.path, f'board-{index}.ids'), 'r+b') as ids:
            ids.seek(4 * slot)
            ids.write(struct.pack('=I', module_id))

    def display(self, index):
        shown = subprocess.run(self.command(OPTIONS.setzirn, '-b', str(index), '-d', '--json'),
                               capture_output=True, text=True, env=self.environment,
                               timeout=RUN_LIMIT)
        return json.loads(shown.stdout)


def wait_until_stopped(process):
    deadline = time.monotonic() + STOPPED_LIMIT
    while time.monotonic() < deadline:
        with open(f'/proc/{process.pid}/stat') as stat:
            if stat.read().rpartition(')')[2].split()[0] == 'T':
                return
        if process.poll() is not None:
            raise AssertionError(f'the update ended with {process.returncode} before its stop: '
                                 f'{process.stdout.read()}')
        time.sleep(POLL_INTERVAL)
    raise AssertionError(f'the update did not stop within {STOPPED_LIMIT} s')


# --- The tests -----------------------------------------------------------------------

class Scraped(unittest.TestCase):
    """One rack, its metrics written twice by the service's command line:
    while an update holds board 0, then after every update; the second file
    is scraped through the exporter."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='setzirn-metrics-')
        cls.metrics = os.path.join(cls.work, 'node-exporter')
        os.mkdir(cls.metrics)
        cls.settings = unit_settings(OPTIONS.unit)
        cls.rack = Rack(cls.work)
        cls.during_update, cls.update_result = cls.metrics_during_update()
        cls.kill_update()
        cls.make_awkward_board()
        cls.write = subprocess.run(cls.rack.command(*write_step(cls.settings, cls.metrics)),
                                   capture_output=True, text=True, env=cls.rack.environment,
                                   timeout=RUN_LIMIT)
        cls.log = open(os.path.join(cls.work, 'exporter.log'), 'w+')
        cls.exporter = Exporter(cls.metrics, cls.log)
        try:
            cls.page = cls.exporter.scrape()
        finally:
            cls.exporter.stop()
        cls.scraped = parse_exposition(cls.page)

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.work)

    @classmethod
    def metrics_during_update(cls):
        """The metrics written while an update of board 0, stopped in its
        erase, holds the board; then the update goes on to its end."""
        cls.rack.fault(UPDATED, f'signal_after={CUT_AFTER_REQUESTS}', 'signal=STOP')
        update = cls.rack.update(UPDATED)
        try:
            wait_until_stopped(update)
            folder = os.path.join(cls.work, 'during-update')
            os.mkdir(folder)
            written = subprocess.run(cls.rack.command(*write_step(cls.settings, folder)),
                                     capture_output=True, text=True, env=cls.rack.environment,
                                     timeout=RUN_LIMIT)
            text = None
            if written.returncode == 0:
                with open(os.path.join(folder, METRICS_FILE)) as metrics:
                    text = metrics.read()
        finally:
            update.send_signal(signal.SIGCONT)
            output = update.communicate(timeout=RUN_LIMIT)[0]
        cls.rack.fault(UPDATED, '--clear', 'signal_after', '--clear', 'signal')
        return (written, text), (update.returncode, output)

    @classmethod
    def kill_update(cls):
        """Board 1's update, killed in its erase: its record stays."""
        cls.rack.fault(KILLED_UPDATE, f'kill_after={CUT_AFTER_REQUESTS}')
        update = cls.rack.update(KILLED_UPDATE)
        cls.killed_result = (update.wait(timeout=RUN_LIMIT), update.stdout.read())
        update.stdout.close()
        cls.rack.fault(KILLED_UPDATE, '--clear', 'kill_after')

    @classmethod
    def make_awkward_board(cls):
        os.makedirs(cls.rack.state, exist_ok=True)
        with open(cls.rack.history(DAMAGED), 'wb') as history:
            history.write(DAMAGED_HISTORY)
        cls.rack.set_module_id(DAMAGED, ERASED_SLOT, ERASED_ID)
        cls.rack.set_module_id(DAMAGED, ESCAPED_SLOT, ESCAPED_ID)

    def setUp(self):
        # Every case but the setup's own reads the file: one clear failure
        # each when the service could not write it.
        if self._testMethodName != 'test_the_rack_holds_a_history_and_an_unfinished_update':
            self.assertEqual(self.write.returncode, 0, self.write_failure())

    def write_failure(self):
        direct = subprocess.run(self.rack.command(OPTIONS.setzirn, '--metrics'),
                                capture_output=True, text=True, env=self.rack.environment,
                                timeout=RUN_LIMIT)
        return (f'the service\'s write step failed: {self.write.stderr}; setzirn --metrics '
                f'exits with {direct.returncode}: {(direct.stdout + direct.stderr)[:300]}')

    def written(self):
        with open(os.path.join(self.metrics, METRICS_FILE)) as metrics:
            return metrics.read()

    def family(self, name):
        return self.scraped.get(name, [])

    def by_board(self, name):
        return values_by_board(self.scraped, name)

    # The setup did what the cases below rely on.
    def test_the_rack_holds_a_history_and_an_unfinished_update(self):
        self.assertEqual(self.update_result[0], 0, self.update_result[1])
        self.assertEqual(self.killed_result[0], KILLED_STATUS, self.killed_result[1])
        self.assertTrue(os.path.exists(self.rack.record(KILLED_UPDATE)),
                        'the killed update left its record')
        self.assertFalse(os.path.exists(self.rack.record(UPDATED)))
        self.assertTrue(os.path.exists(self.rack.history(UPDATED)), 'the update wrote a history')

    def test_the_service_writes_the_file_whole(self):
        self.assertEqual(sorted(os.listdir(self.metrics)), [METRICS_FILE],
                         'no temporary file is left')
        self.assertEqual(os.stat(os.path.join(self.metrics, METRICS_FILE)).st_mode & 0o777,
                         0o644, 'the exporter, another user, reads it')
        parse_exposition(self.written())

    def test_the_exporter_reads_the_file_without_error(self):
        self.assertEqual(self.family('node_textfile_scrape_error'), [({}, 0.0)], self.page)
        files = [labels['file'] for labels, _ in self.family('node_textfile_mtime_seconds')]
        self.assertEqual(files, [os.path.join(self.metrics, METRICS_FILE)])

    def test_every_family_is_declared_as_a_gauge(self):
        written = self.written()
        for name in FAMILIES:
            with self.subTest(name):
                self.assertRegex(written, rf'(?m)^# HELP {name} \S')
                self.assertRegex(written, rf'(?m)^# TYPE {name} gauge$')
        declared = set(re.findall(r'(?m)^# TYPE (zirn_\w+) ', written))
        self.assertEqual(declared, set(FAMILIES))

    def test_build_info_and_unopened_nodes(self):
        version = run([OPTIONS.setzirn, '--version']).stdout.split()[-1]
        self.assertEqual(self.family('zirn_build_info'), [({'version': version}, 1.0)])
        self.assertEqual(self.family('zirn_boards_unopened'), [({}, 0.0)])

    def test_every_board_of_the_list_has_its_info(self):
        expected = {}
        for index, (_, type_name, master_version) in RACK.items():
            # The exporter gives every sample of a family the same labels:
            # empty where the file leaves one out.
            expected[index] = {'board': str(index), 'node': f'/dev/korvel_{index}',
                               'type': type_name, 'master_version': master_version or ''}
        info = {int(labels['board']): labels for labels, value in self.family('zirn_board_info')
                if value == 1}
        self.assertEqual(info, expected)
        self.assertEqual(len(self.family('zirn_board_info')), len(RACK))

    def test_the_updated_board_runs_its_new_modules(self):
        slots = self.slots(UPDATED)
        for slot, (module_id, function, name, version) in enumerate(UPDATED_SLOTS):
            self.assertEqual(slots.get(slot), {
                'board': str(UPDATED), 'slot': str(slot), 'module_id': module_id,
                'function': function, 'function_name': name, 'version': version})

    def test_module_labels_say_what_the_display_says(self):
        for index in SERVED:
            with self.subTest(board=index):
                slots = self.slots(index)
                shown = self.rack.display(index)['board']['slots']
                self.assertEqual(sorted(slots), [0, 1, 2, 3])
                for module in shown:
                    expected = {'board': str(index), 'slot': str(module['slot']),
                                'module_id': f'0x{module["module_id"]:08x}',
                                'function': module['function'] or '',
                                'function_name': module['function_name'] or '',
                                'version': module['version'] or ''}
                    if module['module_id'] in (ERASED_ID, 0):
                        expected.update(function='', function_name='', version='')
                    self.assertEqual(slots[module['slot']], expected)

    def test_an_erased_slot_and_a_code_that_needs_escaping(self):
        slots = self.slots(DAMAGED)
        self.assertEqual(slots[ERASED_SLOT]['module_id'], '0xffffffff')
        self.assertEqual([slots[ERASED_SLOT][name] for name in ('function', 'function_name',
                                                                 'version')], ['', '', ''])
        self.assertEqual(slots[ESCAPED_SLOT]['module_id'], f'0x{ESCAPED_ID:08x}')
        self.assertEqual(slots[ESCAPED_SLOT]['function'], '"\\')
        self.assertIn(r'function="\"\\"', self.written())

    def test_modules_readable(self):
        readable = self.by_board('zirn_board_modules_readable')
        self.assertEqual({index: readable.get(index) for index in SERVED},
                         {index: 1.0 for index in SERVED})
        self.assertIn(readable.get(UNSERVED, 0.0), (0.0, 1.0))

    def test_the_killed_update_is_unfinished_and_no_update_runs(self):
        self.assertEqual(self.by_board('zirn_board_unfinished_update'),
                         {UPDATED: 0.0, KILLED_UPDATE: 1.0, DAMAGED: 0.0})
        self.assertEqual(self.by_board('zirn_board_update_in_progress'),
                         {UPDATED: 0.0, KILLED_UPDATE: 0.0, DAMAGED: 0.0})

    def test_an_update_that_holds_the_board_is_in_progress(self):
        written, text = self.during_update
        code, output = self.update_result
        self.assertEqual(written.returncode, 0, written.stderr)
        taken = parse_exposition(text)
        self.assertEqual(values_by_board(taken, 'zirn_board_update_in_progress')[UPDATED], 1.0)
        self.assertEqual(values_by_board(taken, 'zirn_board_unfinished_update')[UPDATED], 0.0)
        started = values_by_board(taken, 'zirn_board_update_started_timestamp_seconds')
        self.assertGreater(started.get(UPDATED, 0), 0)
        self.assertEqual(code, 0, f'the update still succeeds: {output}')

    def test_the_history_of_the_updated_board(self):
        self.assertEqual(self.by_board('zirn_board_last_update_success').get(UPDATED), 1.0)
        self.assertEqual(self.by_board('zirn_board_updates_recorded').get(UPDATED), 1.0)
        self.assertEqual(self.by_board('zirn_board_wear_warning').get(UPDATED), 0.0)
        self.assertGreater(self.by_board('zirn_board_last_update_timestamp_seconds').get(UPDATED,
                                                                                      0), 0)
        erase = self.by_board('zirn_board_erase_seconds').get(UPDATED, 0)
        datasheet = self.by_board('zirn_board_erase_datasheet_max_seconds').get(UPDATED, 0)
        self.assertGreater(erase, 0)
        self.assertGreater(datasheet, erase)
        # The median needs three earlier successful updates: none yet.
        self.assertNotIn(UPDATED, self.by_board('zirn_board_erase_median_seconds'))

    def test_a_damaged_or_missing_history_leaves_out_its_metrics_alone(self):
        for name in HISTORY_FAMILIES:
            with self.subTest(name):
                self.assertNotIn(DAMAGED, self.by_board(name))
        # The killed update entered itself in the history when it began and
        # never got its result: the last update, failed, with nothing
        # measured.
        self.assertEqual(self.by_board('zirn_board_last_update_success').get(KILLED_UPDATE), 0.0)
        self.assertGreater(
            self.by_board('zirn_board_last_update_timestamp_seconds').get(KILLED_UPDATE, 0), 0)
        self.assertEqual(self.by_board('zirn_board_updates_recorded').get(KILLED_UPDATE), 1.0)
        for name in ('zirn_board_erase_seconds', 'zirn_board_erase_median_seconds'):
            with self.subTest(name):
                self.assertNotIn(KILLED_UPDATE, self.by_board(name))
        for name in ('zirn_board_info', 'zirn_board_modules_readable',
                     'zirn_board_unfinished_update'):
            with self.subTest(name):
                self.assertIn(DAMAGED, self.by_board(name))

    def test_an_unserved_board_has_no_update_figures(self):
        for name in ('zirn_board_update_in_progress', 'zirn_board_unfinished_update',
                     *HISTORY_FAMILIES):
            with self.subTest(name):
                self.assertEqual(self.by_board(name).get(UNSERVED, 0.0), 0.0)

    def slots(self, index):
        return {int(labels['slot']): labels
                for labels, value in self.family('zirn_board_slot_module_info')
                if labels['board'] == str(index) and value == 1}


class ServiceUnit(unittest.TestCase):
    """The unit names one folder in both places, the exporter's own, and its
    write step never replaces the file with a failed run's output."""

    def setUp(self):
        self.settings = unit_settings(OPTIONS.unit)
        self.work = tempfile.mkdtemp(prefix='setzirn-metrics-unit-')
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_folder_is_the_one_the_exporter_reads(self):
        folder = unit_folder(self.settings)
        self.assertEqual([path.lstrip('-') for path in self.settings['ReadWritePaths']],
                         [folder])
        shown = subprocess.run([EXPORTER, '--help'], capture_output=True, text=True,
                               timeout=RUN_LIMIT)
        self.assertIn(f'--collector.textfile.directory="{folder}"', shown.stdout + shown.stderr)

    def test_a_failed_run_leaves_the_last_file(self):
        failing = os.path.join(self.work, 'failing')
        with open(failing, 'w') as script:
            script.write('#!/bin/sh\necho "zirn_build_info{version=\\"cut"\nexit 4\n')
        os.chmod(failing, 0o755)
        with open(os.path.join(self.work, METRICS_FILE), 'w') as last:
            last.write('zirn_boards_unopened 0\n')
        command = [failing if word == OPTIONS.setzirn else word
                   for word in write_step(self.settings, self.work)]
        self.assertEqual(subprocess.run(command, timeout=RUN_LIMIT).returncode, 4)
        self.assertEqual(sorted(os.listdir(self.work)), ['failing', METRICS_FILE],
                         'no temporary file is left')
        with open(os.path.join(self.work, METRICS_FILE)) as kept:
            self.assertEqual(kept.read(), 'zirn_boards_unopened 0\n')


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    for name in ('--setzirn', '--zirnsim', '--packaging', '--unit'):
        parser.add_argument(name, required=True)
    OPTIONS, rest = parser.parse_known_args()
    for name in ('setzirn', 'zirnsim', 'packaging', 'unit'):
        setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    if not os.path.exists(EXPORTER):
        print(f'skipped: {EXPORTER} is missing (Debian package prometheus-node-exporter)')
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
