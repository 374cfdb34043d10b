#!/usr/bin/env python3
"""Fails each system call the launcher makes, once, and checks that the run keeps its promises.

Each scenario runs once cleanly under strace, which lists the calls that the launcher and its
forks (the keeper, a child before its exec) make. Then, for every listed call that has a fair
error in ERRORS, one run per chosen occurrence fails it once with that error, through strace's
fault injection, which reaches the static binary as it ships. strace follows forks and lets go
of a process at its exec, so the programs the launcher starts (the server's runtime, the
browser and dialog programs) run unharmed: the faults are the launcher's own.

After every run: it ended within its bound; its exit status is 0 or 1 as docs/how-a-run-goes.md
says for what happened, never a signal; no process of the run is left; the lock and port 3900
are free; every launcher line in the log is whole (one of the lines docs/log.md lists) and
starts a line; and the user was told (the browser opened, or a dialog or standard error said
why not). A run whose fault took away every way to
tell the user is counted apart, as untold, rather than passed.

Usage: fault_sweep.py LAUNCHER NODE SERVER_SCRIPT [--all] [--scenario NAME]...
Without --all, each call is failed at its first occurrence with its first error; with --all,
at its first, second and last occurrence with each of its errors.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import log_lines  # noqa: E402  (docs/log.md's lines, beside this file)

# The errors that are fair for each call. EINTR only where the call can be interrupted at all:
# the launcher installs no handler but the keeper's SIGCHLD (without SA_RESTART), and poll,
# ppoll, waits and connect are never restarted by the kernel; for the others a real EINTR
# needs such a handler, so it stands for what a signal does there. EMFILE and ENFILE for calls
# that make descriptors, EAGAIN for process creation, ENOSPC and EIO for writes, EACCES and
# ENOENT for opens and execve, ENOMEM for memory.
ERRORS = {
    'openat': ['EACCES', 'ENOENT', 'EMFILE'],
    'read': ['EINTR', 'EIO'],
    'pread64': ['EIO'],
    'write': ['ENOSPC', 'EIO', 'EINTR'],
    'ftruncate': ['EIO'],
    'newfstatat': ['EACCES'],
    'fstat': ['EIO'],
    'statx': ['EACCES'],
    'readlink': ['EACCES'],
    'mkdir': ['EACCES', 'ENOSPC'],
    'flock': ['EINTR', 'ENOLCK'],
    'socket': ['EMFILE', 'ENFILE'],
    'connect': ['EINTR', 'ECONNREFUSED'],
    'sendto': ['EINTR', 'EPIPE'],
    'recvfrom': ['EINTR', 'ECONNRESET'],
    'sendmsg': ['ENOBUFS'],
    'recvmsg': ['EINTR', 'ENOBUFS'],
    'poll': ['EINTR', 'ENOMEM'],
    'ppoll': ['EINTR'],
    'pipe2': ['EMFILE', 'ENFILE'],
    'signalfd4': ['EMFILE', 'ENOMEM'],
    'pidfd_open': ['EMFILE'],
    'dup2': ['EMFILE'],
    'dup3': ['EMFILE'],
    'clone': ['EAGAIN', 'ENOMEM'],
    'clone3': ['EAGAIN', 'ENOMEM'],
    'fork': ['EAGAIN'],
    'vfork': ['EAGAIN'],
    'execve': ['EACCES', 'ENOENT'],
    'wait4': ['EINTR'],
    'waitid': ['EINTR'],
    'mmap': ['ENOMEM'],
    'brk': ['ENOMEM'],
    'setsid': ['EPERM'],
    'setpgid': ['EPERM'],
    'prctl': ['EINVAL'],
    'kill': ['EPERM'],
    'getdents64': ['EIO'],
    'chdir': ['EACCES'],
    'close_range': ['EINVAL'],
    'pidfd_send_signal': ['ESRCH'],
}

# Occurrences no program can survive, left out of the sweep: the C library's own start, before
# main, takes its thread-local storage from the first two brk calls of a static program.
UNFAIR = {('brk', 1), ('brk', 2)}

SKIPPED = 77  # the exit status CTest takes for a skip

MISSING = 'Quenmark is missing its runtime files. Please re-download the app.'
COULD_NOT = 'Quenmark could not start. See launcher.log in the Quenmark data folder.'
STAMP = r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)'
# What a launcher line may say: the lines docs/log.md lists.
LINES = [re.compile('^' + STAMP + ' ' + m + '$') for m in log_lines.patterns()]

BROWSER = '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$RECORD/browser"\n'
DIALOG = '#!/bin/sh\nfor a in "$@"; do printf \'%s\\n\' "$a"; done >> "$RECORD/dialogs"\n'


class Run:
    """One launcher run in a folder of its own, with stand-ins for the browser and dialogs."""

    def __init__(self, args, base):
        self.root = tempfile.mkdtemp(prefix='sweep-', dir=base)
        self.install = os.path.join(self.root, 'install')
        self.record = os.path.join(self.root, 'record')
        bin_ = os.path.join(self.root, 'bin')
        for d in (os.path.join(self.install, 'runtime'), os.path.join(self.install, 'app', 'src'),
                  self.record, bin_, os.path.join(self.root, 'home')):
            os.makedirs(d)
        shutil.copy(args.launcher, os.path.join(self.install, 'quenmark'))
        os.symlink(args.node, os.path.join(self.install, 'runtime', 'node'))
        shutil.copy(args.server, os.path.join(self.install, 'app', 'src', 'velthorn-server.mjs'))
        for name, text in (('xdg-open', BROWSER), ('zenity', DIALOG)):
            path = os.path.join(bin_, name)
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.mark = uuid.uuid4().hex
        self.env = {
            'PATH': bin_ + ':/usr/bin:/bin',
            'HOME': os.path.join(self.root, 'home'),
            'DISPLAY': ':sweep',
            'RECORD': self.record,
            'LANG': 'C.UTF-8',
            'SWEEP_MARK': self.mark,
        }
        self.data = os.path.join(self.root, 'home', '.local', 'share', 'Quenmark')

    def start(self, strace, extra_env=None):
        """The launcher, under strace when given; its standard error goes to a file."""
        env = dict(self.env, **(extra_env or {}))
        self.runs = getattr(self, 'runs', 0) + 1
        err = open(os.path.join(self.root, 'stderr-%d' % self.runs), 'wb')
        proc = subprocess.Popen(strace + [os.path.join(self.install, 'quenmark')], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True)
        err.close()
        proc.stderr_path = err.name
        proc.launcher = proc.pid
        if strace:
            # The launcher is strace's child: requests go to it, not to its tracer. strace also
            # forks short-lived children of its own as it starts, so the one is known by its
            # program.
            program = os.path.join(self.install, 'quenmark')

            def child():
                try:
                    with open('/proc/%d/task/%d/children' % (proc.pid, proc.pid)) as f:
                        kids = f.read().split()
                except OSError:
                    return None
                for kid in kids:
                    try:
                        if os.readlink('/proc/%s/exe' % kid) == program:
                            return int(kid)
                    except OSError:
                        pass
                return None
            wait_for(lambda: child() is not None or proc.poll() is not None, 5)
            proc.launcher = child() or proc.pid
        return proc

    def read(self, name):
        try:
            with open(os.path.join(self.record, name), errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def log(self):
        try:
            with open(os.path.join(self.data, 'launcher.log'), errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def leftovers(self):
        """Processes of this run still there: the server, its children, a helper program."""
        found = []
        needle = ('SWEEP_MARK=' + self.mark).encode()
        for pid in os.listdir('/proc'):
            if not pid.isdigit():
                continue
            try:
                with open('/proc/%s/environ' % pid, 'rb') as f:
                    if needle in f.read().split(b'\0'):
                        with open('/proc/%s/stat' % pid) as s:
                            if s.read().rsplit(')', 1)[1].split()[0] != 'Z':
                                found.append(int(pid))
            except (OSError, IndexError):
                pass
        return found

    def states(self):
        """What each process of the run is doing, for a run that hangs."""
        said = []
        for pid in self.leftovers():
            try:
                with open('/proc/%d/status' % pid) as f:
                    fields = dict(l.split(':', 1) for l in f.read().splitlines() if ':' in l)
                with open('/proc/%d/wchan' % pid) as f:
                    wchan = f.read()
                said.append('%d %s %s in %s, pending %s/%s, blocked %s' % (
                    pid, fields['Name'].strip(), fields['State'].split()[0], wchan,
                    fields['SigPnd'].strip(), fields['ShdPnd'].strip(), fields['SigBlk'].strip()))
            except (OSError, KeyError):
                pass
        return '; '.join(said)

    def clean_up(self, keep_files=False):
        for pid in self.leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not keep_files:
            shutil.rmtree(self.root, ignore_errors=True)


def stop(proc):
    """A stop request to the launcher itself."""
    try:
        os.kill(proc.launcher, signal.SIGTERM)
    except OSError:
        pass


def port_answers():
    try:
        with socket.create_connection(('127.0.0.1', 3900), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


def own_server(run, args):
    """A server of ours already on the port, as a launcher of this user would have left it."""
    env = dict(run.env, FIXTURE_MODE='healthy', PORT='3900')
    server = subprocess.Popen([args.node, args.server], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    if not wait_for(port_answers, 10):
        server.kill()
        raise RuntimeError('the fixture server did not come up')
    return server


# ---- the scenarios: each starts its run, drives it, and says what the user should have seen.

def first_start(run, strace, args):
    launcher = run.start(strace)
    opened = wait_for(lambda: run.read('browser') != '' or launcher.poll() is not None, 15)
    if launcher.poll() is None:
        stop(launcher)
    return [launcher], 'browser' if opened and run.read('browser') else 'either'


def hand_off(run, strace, args):
    server = own_server(run, args)
    try:
        launcher = run.start(strace)
        launcher.wait(timeout=15)
    except subprocess.TimeoutExpired:
        pass
    finally:
        server.kill()
        server.wait()
    return [launcher], 'either'


def runtime_missing(run, strace, args):
    os.remove(os.path.join(run.install, 'runtime', 'node'))
    return [run.start(strace)], 'message'


def server_dies(run, strace, args):
    return [run.start(strace, {'FIXTURE_MODE': 'die'})], 'message'


def second_waits(run, strace, args):
    first = run.start([], {'FIXTURE_MODE': 'delay=1500'})
    wait_for(lambda: 'started pid' in run.log(), 10)
    second = run.start(strace)
    wait_for(lambda: second.poll() is not None, 15)
    stop(first)
    return [second, first], 'either'


# Each scenario with what its clean run must show the user: a sweep whose clean run shows
# something else is not sweeping the scenario at all (a runtime that is not where it should
# be turns every run into the missing runtime).
SCENARIOS = {
    'FirstStartThenStop': (first_start, 'browser'),
    'HandOff': (hand_off, 'browser'),
    'RuntimeMissing': (runtime_missing, 'message'),
    'ServerDiesAtOnce': (server_dies, 'message'),
    'SecondLauncherWaits': (second_waits, 'browser'),
}


def check(run, launchers, told, bound):
    """The promises broken by the run, and whether the user was told anything."""
    broken = []
    deadline = time.monotonic() + bound
    outputs = []
    for launcher in launchers:
        try:
            launcher.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            broken.append('did not end within %d s (requests to %d; %s)' %
                          (bound, launcher.launcher, run.states()))
            run.clean_up(keep_files=True)
            launcher.wait()
        with open(launcher.stderr_path, errors='replace') as f:
            outputs.append(f.read())
        if launcher.returncode is not None and launcher.returncode < 0:
            broken.append('ended by signal %d' % -launcher.returncode)
        elif launcher.returncode not in (0, 1):
            broken.append('exit status %s' % launcher.returncode)
    status = launchers[0].returncode
    dialogs = run.read('dialogs')
    shown = any(m in dialogs or m in outputs[0] for m in (MISSING, COULD_NOT))
    if status == 1 and not shown and dialogs == '' and MISSING not in outputs[0] \
            and COULD_NOT not in outputs[0]:
        told = 'untold'
    elif status in (0, 1) and (status == 1) != shown:
        broken.append('exit status %d, but a failure message was %s' %
                      (status, 'shown' if shown else 'not shown'))
    if not wait_for(lambda: not run.leftovers(), 3):
        broken.append('left processes: %s' % run.leftovers())
    if not wait_for(lambda: not port_answers(), 3):
        broken.append('port 3900 still answers')
    lock = os.path.join(run.data, 'launcher.lock')
    if os.path.exists(lock):
        with open(lock) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                broken.append('the lock is still held')
    for line in run.log().split('\n') + outputs[0].split('\n'):
        if re.search(STAMP, line) and not re.match(STAMP, line):
            broken.append('a launcher line that does not start a line: %r' % line)
        elif re.match(STAMP, line) and not any(p.match(line) for p in LINES):
            broken.append('a launcher line that is not whole: %r' % line)
    if told == 'browser' and not run.read('browser'):
        broken.append('the browser did not open')
    if told == 'message' and not shown and status != 1:
        broken.append('no message, exit status %s' % status)
    if told == 'either':
        told = 'browser' if run.read('browser') else ('message' if shown else 'log only')
    return broken, told


def calls_of(trace):
    """The calls in a strace -f output and the most times one process made each."""
    counts = {}
    for line in trace.splitlines():
        m = re.match(r'(\d+)\s+([a-z_0-9]+)\(', line)
        if m:
            key = (m.group(1), m.group(2))
            counts[key] = counts.get(key, 0) + 1
    most = {}
    for (pid, call), n in counts.items():
        most[call] = max(most.get(call, 0), n)
    return most


def main():
    parser = argparse.ArgumentParser(
        description='Makes each system call of the launcher fail once and checks the promises '
        'of the run (docs/testing.md, "Fault sweep").')
    parser.add_argument('launcher', help='the static launcher, e.g. build/host/quenmark')
    parser.add_argument('node', help='the runtime, e.g. build/node-linux/node')
    parser.add_argument('server', help='the server script, e.g. tests/fixtures/server.mjs')
    parser.add_argument('--all', action='store_true',
                        help='the first, second and last occurrence of each call, every fair error')
    parser.add_argument('--scenario', action='append', metavar='NAME',
                        help='only these scenarios: ' + ', '.join(SCENARIOS))
    parser.add_argument('--call', action='append', help='only these calls')
    args = parser.parse_args()
    unknown = [name for name in args.scenario or [] if name not in SCENARIOS]
    if unknown:
        sys.exit('fault_sweep.py: no scenario %s; --scenario takes one of %s'
                 % (', '.join(unknown), ', '.join(SCENARIOS)))
    # The runs take place in folders of their own: a relative path would lead nowhere there.
    for name in ('launcher', 'node', 'server'):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    strace = ['strace', '-f', '--detach-on=execve', '-qq', '-o', '/dev/null']
    try:
        traced = subprocess.run(strace + ['true'], stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        traced = e
    if not isinstance(traced, subprocess.CompletedProcess) or traced.returncode != 0:
        # A sandbox that forbids ptrace (or has no strace) can run no sweep: CTest reports a skip.
        print('skipped: strace cannot trace here: %s' %
              (getattr(traced, 'stderr', b'').decode(errors='replace').strip() or traced))
        return SKIPPED
    if port_answers():
        print('port 3900 already answers: the sweep needs it free')
        return 1
    base = tempfile.mkdtemp(prefix='fault-sweep-')
    runs = broken_runs = untold = 0
    calls_seen = set()
    errors_used = set()
    started = time.monotonic()
    try:
        for name in args.scenario or SCENARIOS:
            scenario, clean = SCENARIOS[name]
            run = Run(args, base)
            trace = os.path.join(run.root, 'trace')
            launchers, told = scenario(run, strace[:-1] + [trace], args)
            broken, told = check(run, launchers, told, 20)
            if told != clean:
                broken.append('the user saw %s, not the %s: %s' %
                              (told, clean, run.log().strip().replace('\n', ' | ')))
            if broken:
                print('%s, clean run: %s' % (name, '; '.join(broken)))
                broken_runs += 1
            with open(trace) as f:
                calls = calls_of(f.read())
            run.clean_up()
            for call, count in sorted(calls.items()):
                if call not in ERRORS or (args.call and call not in args.call):
                    continue
                calls_seen.add(call)
                whens = sorted({1, 2, count}) if args.all else [1]
                for when in (w for w in whens if w <= count and (call, w) not in UNFAIR):
                    for error in ERRORS[call] if args.all else ERRORS[call][:1]:
                        errors_used.add(error)
                        run = Run(args, base)
                        inject = strace + ['-e', 'trace=' + call, '-e',
                                           'inject=%s:error=%s:when=%d' % (call, error, when)]
                        launchers, told = scenario(run, inject, args)
                        broken, told = check(run, launchers, told, 20)
                        runs += 1
                        if told == 'untold':
                            untold += 1
                        if broken and os.environ.get('SWEEP_KEEP'):
                            print('  kept: ' + run.root)
                            run.root = '/nonexistent'
                        if broken:
                            broken_runs += 1
                            print('%s, %s #%d %s: %s' % (name, call, when, error,
                                                         '; '.join(broken)))
                            print('  log: ' + run.log().replace('\n', '\n       '))
                        elif told == 'untold':
                            print('%s, %s #%d %s: could not tell the user' %
                                  (name, call, when, error))
                        run.clean_up()
    finally:
        if not os.environ.get('SWEEP_KEEP'):
            shutil.rmtree(base, ignore_errors=True)
    scenarios = len(args.scenario or SCENARIOS)
    print('covered %d scenarios x %d calls x %d errors: %d runs in %.0f s, %d untold, '
          '%d broken' % (scenarios, len(calls_seen), len(errors_used), runs,
                         time.monotonic() - started, untold, broken_runs))
    return 1 if broken_runs else 0


if __name__ == '__main__':
    sys.exit(main())
