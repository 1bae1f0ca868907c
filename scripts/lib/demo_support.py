"""What scripts/demo needs besides its story: the programs it starts, and how it prints.

Every program runs in a process group of its own, with its standard output and error read line by line
into a log file and into memory, so that the demo waits for a line rather than for time. stop_all() ends
every group (SIGTERM, then SIGKILL) and says whether anything the demo started is still there.
"""

import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

# NSLog's shape: "<date> <time> <name>[<pid>:<thread>] <text>".
_NSLOG = re.compile(r"^\S+ \S+ [^\[\]]*\[\d+:\d+\] ")


class Program:
    """One program that the demo started, its output recorded as it comes.

    `on_stdout`, when given, receives every line of standard output (on the reader thread) in place of the
    log; the host application prints its events there. `copy_to_log` False keeps the output in memory only
    (for a program that reads a log of its own). `pass_fds` are descriptors the program inherits."""

    def __init__(self, name, argv, env, log_path, cwd=None, stdin=False, on_stdout=None, copy_to_log=True,
                 pass_fds=()):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path if copy_to_log else os.devnull, "a", encoding="utf-8")
        self._lock = threading.Condition()
        self._lines = []  # texts without NSLog's prefix
        self._open_streams = 2
        self._on_stdout = on_stdout
        self.process = subprocess.Popen(
            argv, env=env, cwd=cwd, start_new_session=True,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.pid = self.process.pid
        self._readers = [threading.Thread(target=self._read, args=(stream, out), daemon=True)
                         for stream, out in ((self.process.stdout, True), (self.process.stderr, False))]
        for r in self._readers:
            r.start()

    def _read(self, stream, is_stdout):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if is_stdout and self._on_stdout:
                self._on_stdout(line)
            with self._lock:
                self._log.write(line + "\n")
                self._log.flush()
                self._lines.append(_NSLOG.sub("", line, count=1))
                self._lock.notify_all()
        with self._lock:
            self._open_streams -= 1
            self._lock.notify_all()

    def send(self, text):
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def lines(self):
        with self._lock:
            return list(self._lines)

    def mark(self):
        """A position in the output, for waits on what comes after it."""
        with self._lock:
            return len(self._lines)

    def wait_for(self, predicate, timeout=15, since=0):
        """Waits until a line from `since` on satisfies the predicate; that line, or None on time-out or once
        the program has ended and its output is read to the end."""
        deadline = time.monotonic() + timeout
        with self._lock:
            checked = since
            while True:
                for line in self._lines[checked:]:
                    if predicate(line):
                        return line
                checked = max(checked, len(self._lines))
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._open_streams == 0:
                    return None
                self._lock.wait(remaining)

    def wait_for_line(self, text, timeout=15, since=0):
        return self.wait_for(lambda line: line == text, timeout, since)

    def wait_for_start(self, start, timeout=15, since=0):
        return self.wait_for(lambda line: line.startswith(start), timeout, since)

    def running(self):
        return self.process.poll() is None

    def left(self):
        """Whether anything of it is still there."""
        return group_exists(self.process.pid)

    def stop(self, grace=3.0):
        """SIGTERM to the whole group, SIGKILL to what is left after the grace time; reaps the program."""
        group = self.process.pid
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(group, sig)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=wait)
                if not group_exists(group):
                    break
            except subprocess.TimeoutExpired:
                pass
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        for r in self._readers:
            r.join(timeout=5)
        with self._lock:
            self._log.close()


class Service(Program):
    """A service that the system started for the demo (it is no child of the demo): the log that the system
    appends its output to, followed as it grows by `tail`, which ends when the service does. Stopping it
    stops the service's process group (it leads a session of its own), then the follower."""

    def __init__(self, name, pid, log_path, env):
        super().__init__(name, ["tail", "-q", "-n", "+1", "-F", f"--pid={pid}", log_path], env, log_path,
                         copy_to_log=False)
        self.pid = pid
        try:
            self._exited = os.pidfd_open(pid)
        except OSError:
            self._exited = None  # already gone

    def running(self):
        return self._exited is not None and not select.select([self._exited], [], [], 0)[0]

    def left(self):
        return group_exists(self.pid) or super().left()

    def stop(self, grace=3.0):
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            if not self.running():
                break
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                break
            select.select([self._exited], [], [], wait)
        if self._exited is not None:
            os.close(self._exited)
            self._exited = None
        # The follower ends by itself once the service has; it is stopped as any program in case it has not.
        super().stop(grace=1.0)


def run_to_end(argv, env, timeout):
    """Runs a short program to its end in a session of its own (Ctrl-C reaches the demo alone) with its output
    captured; a subprocess.CompletedProcess. When it takes longer than the timeout (TimeoutExpired) or the demo
    is interrupted meanwhile, its whole group is killed first, whatever it started with it."""
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        raise
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def group_exists(pgid):
    """Whether a process of the group still runs: a zombie that waits for whoever reaps it does not count
    (the system's init may take its time with one that was not the demo's child)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and fields[2] == str(pgid) and fields[0] != "Z":
            return True
    return False


def processes_with_environment(entry):
    """Identifiers of the processes whose environment holds `entry` ("NAME=value") exactly, among those this
    user may read: every program the demo starts carries its system root there, so whatever they started,
    even in a session of its own, is found."""
    wanted = entry.encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


class Output:
    """How the demo prints: one line per step, colour only on a terminal, nothing but failures and the
    summary when quiet."""

    def __init__(self, quiet):
        self.quiet = quiet
        tty = sys.stdout.isatty() and os.environ.get("TERM") != "dumb" and "NO_COLOR" not in os.environ
        self._colour = tty
        utf8 = (sys.stdout.encoding or "").lower().replace("-", "") == "utf8"
        self.mark_ok, self.mark_failed, self.mark_skipped = ("✓", "✗", "–") if utf8 else ("ok", "XX", "--")

    def paint(self, text, *styles):
        codes = {"bold": "1", "dim": "2", "red": "31", "green": "32", "yellow": "33", "blue": "34", "cyan": "36"}
        if not self._colour or not styles:
            return text
        return "\033[" + ";".join(codes[s] for s in styles) + "m" + text + "\033[0m"

    def say(self, text="", always=False):
        if always or not self.quiet:
            print(text, flush=True)

    def paragraph(self, text, width=110):
        """A longer text, wrapped and indented under the heading."""
        for line in textwrap.wrap(text, width - 2):
            self.say("  " + line)

    def heading(self, text):
        self.say("\n" + self.paint(text, "bold"))

    def step(self, text, seconds=None):
        self.say("  " + self.paint(self.mark_ok, "green") + " " + text + self._took(seconds))

    def skipped(self, text):
        self.say("  " + self.paint(self.mark_skipped, "yellow") + " " + text)

    def failed(self, text, detail=None):
        self.say("  " + self.paint(self.mark_failed + " " + text, "red", "bold"), always=True)
        if detail:
            for line in detail.splitlines():
                self.say("      " + line, always=True)

    def note(self, text):
        self.say("    " + self.paint(text, "dim"))

    def event(self, library, event, seconds):
        """One event as the host's callback got it: when, from which library, its name, then its payload."""
        name = event.get("callbackName", "?") if isinstance(event, dict) else "?"
        self.say(f"  {seconds:6.2f} s  " + f"lib{library}".ljust(13) + self.paint(name, "cyan", "bold"))
        payload = event.get("payload") if isinstance(event, dict) else event
        if not isinstance(payload, dict):
            self.say(" " * 24 + json.dumps(payload, ensure_ascii=False))
            return
        width = max((len(k) for k in payload), default=0)
        for key in sorted(payload):
            self.say(" " * 24 + self.paint(key.ljust(width), "dim") + "  " + json.dumps(payload[key], ensure_ascii=False))

    @staticmethod
    def _took(seconds):
        if seconds is None:
            return ""
        return f"  ({seconds * 1000:.0f} ms)" if seconds < 1 else f"  ({seconds:.1f} s)"
