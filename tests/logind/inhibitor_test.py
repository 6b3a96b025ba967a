#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
"""The shutdown inhibitor of an update, against a private system bus.

Every bus here is the test's own: dbusmock's DBusTestCase starts a private
system bus and points DBUS_SYSTEM_BUS_ADDRESS at it, and a mocked logind
(dbusmock's logind template) answers Inhibit, records the calls and lists
the inhibitors it holds. The machine's own buses are never reached.

    inhibitor_test.py --setzirn BIN --zirnsim BIN --preload LIBS

LIBS is what the tool needs in LD_PRELOAD to run over the simulator (the
sanitizer runtime first, when the build has one). Exits 77, skipped, when
the system's Python lacks dbusmock or dbus-daemon is missing.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77

try:
    import dbus
    import dbusmock
except ImportError as missing:
    print(f'skipped: {missing} (Debian package python3-dbusmock)')
    sys.exit(SKIPPED)

BOARD = 3
BOARD_KIND = 'korvel-10k10'
BOARD_TYPE = '0'
MODULES = ['SC10', 'TL12', 'SI11', 'PW10']
# A KORVEL board answers two requests before the update (board type and
# module ids); the third is the first of the erase.
FIRST_ERASE_REQUEST = 3

WHAT = ('shutdown:sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:'
        'handle-reboot-key:handle-lid-switch')
WHAT_WITHOUT_REBOOT_KEY = ('shutdown:sleep:handle-power-key:handle-suspend-key:'
                           'handle-hibernate-key:handle-lid-switch')
WHAT_HIGH_LEVEL = 'shutdown:sleep'
WHO = 'setzirn'
WHY = f'writing function modules to board {BOARD}'
MODE = 'block'

LOGIND = 'org.freedesktop.login1'
LOGIND_OBJECT = '/org/freedesktop/login1'
LOGIND_MANAGER = 'org.freedesktop.login1.Manager'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'

OPTIONS = None


class Run:
    """One finished run of the tool: what a user and the board saw."""

    def __init__(self, returncode, out, err, trace):
        self.returncode = returncode
        self.out = out
        self.err = err
        # A full update traces close to a million requests: compared by
        # digest, with the number of requests (the first line is a header).
        self.requests = trace.count(b'\n') - 1
        self.trace_digest = hashlib.sha256(trace).hexdigest()

    def __eq__(self, other):
        return vars(self) == vars(other)

    def __repr__(self):
        return (f'exit {self.returncode}\n--- stdout ---\n{self.out!r}\n'
                f'--- stderr ---\n{self.err!r}\n--- {self.requests} requests, trace '
                f'{self.trace_digest}')


class Workspace:
    """A rack with one board, its four images, and the tool's output files."""

    def __init__(self, folder, faults=()):
        self.folder = folder
        self.rack = os.path.join(folder, 'rack')
        fault_args = [arg for fault in faults for arg in ('--fault', f'{BOARD}:{fault}')]
        zirnsim('rack', self.rack, '--board', f'{BOARD}={BOARD_KIND}', *fault_args)
        self.images = []
        for module in MODULES:
            image = os.path.join(folder, module + '.rbf')
            zirnsim('image', '--type', BOARD_TYPE, '--module', module, '-o', image)
            self.images.append(image)

    def update_args(self):
        args = [OPTIONS.setzirn, '-b', str(BOARD)]
        for image in self.images:
            args += ['-f', image]
        return args

    def start(self, args, bus_address):
        env = dict(os.environ, LD_PRELOAD=OPTIONS.preload, ZIRNSIM_RACK=self.rack,
                   ZIRNSIM_TRACE=self.path('trace'), DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        # Files, not pipes: a stopped tool must not be waiting on a full pipe.
        with open(self.path('out'), 'wb') as out, open(self.path('err'), 'wb') as err:
            return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=env, cwd=self.folder)

    def finish(self, process):
        returncode = process.wait()
        with open(self.path('out'), 'rb') as out, open(self.path('err'), 'rb') as err, \
                open(self.path('trace'), 'rb') as trace:
            return Run(returncode, out.read(), err.read(), trace.read())

    def run(self, args, bus_address):
        return self.finish(self.start(args, bus_address))

    def path(self, name):
        return os.path.join(self.folder, name)


class ListeningSocket:
    """A Unix socket that listens and never answers: a connection made to
    it waits in its queue, where the test can see it."""

    def __init__(self, path):
        self.address = 'unix:path=' + path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.bind(path)
        self.socket.listen()
        self.socket.setblocking(False)

    def was_reached(self):
        try:
            connection, _ = self.socket.accept()
        except BlockingIOError:
            return False
        connection.close()
        return True

    def close(self):
        self.socket.close()


def zirnsim(*args):
    subprocess.run([OPTIONS.zirnsim, *args], check=True, stdout=subprocess.DEVNULL)


def missing_socket_address(folder):
    return 'unix:path=' + os.path.join(folder, 'no-such-bus')


def open_files(pid):
    """What a process's open descriptors refer to: paths, or pipe:[inode]."""
    fd_dir = f'/proc/{pid}/fd'
    files = []
    for fd in os.listdir(fd_dir):
        try:
            files.append(os.readlink(os.path.join(fd_dir, fd)))
        except FileNotFoundError:
            pass  # closed meanwhile (the listing's own descriptor)
    return files


def pipe_inodes(pid):
    return {target for target in open_files(pid) if target.startswith('pipe:')}


def stop_at_request(number):
    """Faults that stop the tool (SIGSTOP) as it makes its request `number`
    to the board, counted from 1."""
    return (f'signal_after={number - 1}', 'signal=STOP')


def wait_until_stopped(process):
    _, status = os.waitpid(process.pid, os.WUNTRACED)
    return os.WIFSTOPPED(status)


class InhibitorTest(dbusmock.DBusTestCase):

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.system_bus = cls.get_dbus(system_bus=True)
        cls.bus_address = os.environ['DBUS_SYSTEM_BUS_ADDRESS']

    @classmethod
    def tearDownClass(cls):
        cls.system_bus.close()
        cls.stop_dbus(cls.system_bus_pid)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='setzirn-inhibitor-')
        self.servers = []

    def tearDown(self):
        self.stop_servers()
        shutil.rmtree(self.folder)

    def stop_servers(self):
        for server in self.servers:
            server.terminate()
            server.wait()
            for stream in (server.stdin, server.stdout):
                if stream is not None:
                    stream.close()
        self.servers = []

    def workspace(self, name, faults=()):
        folder = os.path.join(self.folder, name)
        os.mkdir(folder)
        return Workspace(folder, faults)

    def listening_socket(self, name):
        listener = ListeningSocket(os.path.join(self.folder, name))
        self.addCleanup(listener.close)
        return listener

    def serve(self, server):
        self.servers.append(server)
        return server

    def start_logind(self):
        server, mock = self.spawn_server_template('logind', {}, stdout=subprocess.DEVNULL)
        self.serve(server)
        return server, mock

    def start_refusing_logind(self, granted):
        """A logind that refuses every set of locks but `granted`, for which
        it hands out a descriptor of the file `lock` in the test's folder."""
        lock = os.path.join(self.folder, 'lock')
        with open(lock, 'wb'):
            pass
        server = self.serve(self.spawn_server(LOGIND, LOGIND_OBJECT, LOGIND_MANAGER,
                                              system_bus=True, stdout=subprocess.DEVNULL))
        mock = self.system_bus.get_object(LOGIND, LOGIND_OBJECT)
        code = (f'if args[0] != {granted!r}:\n'
                f'    raise dbus.exceptions.DBusException("refused", name={ACCESS_DENIED!r})\n'
                f'ret = dbus.types.UnixFd(open({lock!r}, "rb"))\n')
        mock.AddMethod(LOGIND_MANAGER, 'Inhibit', 'ssss', 'h', code,
                       dbus_interface=dbusmock.MOCK_IFACE)
        return mock, lock

    def start_silent_logind(self):
        """A process that owns logind's name on the bus and never answers."""
        server = self.serve(subprocess.Popen(
            [sys.executable, '-c',
             'import dbus, sys\n'
             f'bus = dbus.SystemBus(); bus.request_name({LOGIND!r})\n'
             'print(flush=True); sys.stdin.read()\n'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        server.stdout.readline()  # the name is owned

    @staticmethod
    def inhibit_calls(mock):
        calls = mock.GetCalls(dbus_interface=dbusmock.MOCK_IFACE)
        return [tuple(str(arg) for arg in args) for _, method, args in calls
                if method == 'Inhibit']

    @staticmethod
    def inhibitors(mock):
        listed = mock.ListInhibitors(dbus_interface=LOGIND_MANAGER)
        return [tuple(str(field) for field in inhibitor[:4]) for inhibitor in listed]

    def test_update_holds_one_inhibitor_until_its_report(self):
        # The board stops the tool at its first erase request, and at the
        # last request of the run, which is the final report's module ids.
        space = self.workspace('unstopped')
        full_run = space.run(space.update_args(), missing_socket_address(self.folder))
        self.assertEqual(full_run.returncode, 0, full_run)
        last_request = full_run.requests
        for stop_at in (FIRST_ERASE_REQUEST, last_request):
            with self.subTest(stop_at=stop_at):
                server, mock = self.start_logind()
                space = self.workspace(f'stop-{stop_at}', stop_at_request(stop_at))
                tool = space.start(space.update_args(), self.bus_address)
                try:
                    self.assertTrue(wait_until_stopped(tool))
                    self.assertEqual(self.inhibit_calls(mock), [(WHAT, WHO, WHY, MODE)])
                    self.assertEqual(self.inhibitors(mock), [(WHAT, WHO, WHY, MODE)])
                    # The lock is the tool's own descriptor: the one pipe
                    # whose other end logind watches.
                    shared = pipe_inodes(tool.pid) & pipe_inodes(server.pid)
                    self.assertEqual(len(shared), 1, shared)
                finally:
                    tool.send_signal(signal.SIGCONT)
                run = space.finish(tool)
                self.assertEqual(run, full_run)
                # Gone with the tool's descriptor.
                self.assertEqual(self.inhibitors(mock), [])
                self.stop_servers()

    # The baseline has no bus at all; every other way to get no lock, and a
    # granted lock too, leaves output, exit code and the board's requests
    # byte for byte the same. The ways that wait for a silent peer take their
    # time: two cases, each against a baseline of its own.
    def no_bus(self):
        return missing_socket_address(self.folder)

    def bus_that_never_answers(self):
        return self.silent_bus.address

    def bus_without_logind(self):
        return self.bus_address

    def logind_that_never_answers(self):
        self.start_silent_logind()
        return self.bus_address

    def logind_that_refuses(self):
        self.start_refusing_logind(granted=None)
        return self.bus_address

    def logind_that_grants(self):
        self.start_logind()
        return self.bus_address

    def assert_update_runs_as_before(self, ways):
        self.silent_bus = self.listening_socket('silent-bus')
        baseline = None
        for way in (self.no_bus, *ways):
            with self.subTest(way=way.__name__):
                space = self.workspace(way.__name__)
                try:
                    run = space.run(space.update_args(), way())
                finally:
                    self.stop_servers()
                if way == self.bus_that_never_answers:
                    self.assertTrue(self.silent_bus.was_reached())
                if baseline is None:
                    baseline = run
                    self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run, baseline)

    def test_update_without_a_bus_or_its_logind_runs_as_before(self):
        self.assert_update_runs_as_before((self.bus_that_never_answers, self.bus_without_logind))

    def test_update_without_a_lock_of_logind_runs_as_before(self):
        self.assert_update_runs_as_before((self.logind_that_never_answers,
                                           self.logind_that_refuses, self.logind_that_grants))

    def test_refused_locks_narrow_down_to_shutdown_and_sleep(self):
        mock, lock = self.start_refusing_logind(granted=WHAT_HIGH_LEVEL)
        space = self.workspace('narrowed', stop_at_request(FIRST_ERASE_REQUEST))
        tool = space.start(space.update_args(), self.bus_address)
        try:
            self.assertTrue(wait_until_stopped(tool))
            self.assertEqual(self.inhibit_calls(mock),
                             [(what, WHO, WHY, MODE)
                              for what in (WHAT, WHAT_WITHOUT_REBOOT_KEY, WHAT_HIGH_LEVEL)])
            self.assertIn(lock, open_files(tool.pid))
        finally:
            tool.send_signal(signal.SIGCONT)
        self.assertEqual(space.finish(tool).returncode, 0)

    def test_list_and_display_never_reach_the_bus(self):
        # A socket that only listens: a connection to it stays in its queue.
        sentinel = self.listening_socket('sentinel-bus')
        space = self.workspace('reports')
        for args in ([OPTIONS.setzirn, '-d'], [OPTIONS.setzirn, '-b', str(BOARD), '-d'],
                     [OPTIONS.setzirn, '-b', str(BOARD), '-d', *space.update_args()[3:]]):
            with self.subTest(args=args[1:]):
                run = space.run(args, sentinel.address)
                self.assertEqual(run.returncode, 0, run)
                self.assertFalse(sentinel.was_reached())


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument('--setzirn', required=True)
    parser.add_argument('--zirnsim', required=True)
    parser.add_argument('--preload', required=True)
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.setzirn = os.path.abspath(OPTIONS.setzirn)
    OPTIONS.zirnsim = os.path.abspath(OPTIONS.zirnsim)
    if shutil.which('dbus-daemon') is None:
        print('skipped: dbus-daemon is not installed (Debian package dbus)')
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
