#!/usr/bin/env python3
"""The story of scripts/demo: the whole system end to end on its built-in defaults, in a temporary system root.

Run by scripts/demo once the build is there (python3 scripts/lib/demo.py --build-dir build [--quiet] [--keep]).
Exit status: 0 when every step gave the expected result, 1 when one did not, 130 when interrupted.
"""

import argparse
import hashlib
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from demo_support import Output, Program, group_exists, processes_with_environment

HOST_NAME = "DemoHost"

# What the local URL-status service answers for each name: the vendor's categories.
CATEGORIES = {
    "casino.example": ["gambling"],
    "lucky-spins.example": ["gambling"],
    "chess-club.example": ["games"],
    "arcade.example": ["games"],
    "daily-news.example": ["news"],
    "headlines.example": ["news"],
}
# The vendor holds its answer for this name longer than the filter waits for it.
SLOW_NAME, SLOW_SECONDS = "lucky-spins.example", 12
VERDICT_WAIT_SECONDS = 10
BLOCKED_CATEGORIES = ["gambling", "games"]
WHITELIST = ["chess-club.example"]
# Each flow: the remote host name, the answer expected ("allow" or "drop") and why.
FLOWS = [
    ("chess-club.example", "allow", "whitelisted"),
    ("printer._ipp._tcp.local", "allow", "local"),
    ("daily-news.example", "allow", "looked up"),
    ("casino.example", "drop", "blocked"),
    (SLOW_NAME, "allow", "slow"),
]
THREAT_NAME = "Demo.Threat"


class StepFailed(Exception):
    """A step did not give the expected result; the message says what happened and where to look."""


class Interrupted(BaseException):
    """A signal that ends the demo (Ctrl-C among them); not an Exception, so that nothing takes it for a fault."""


class Demo:
    def __init__(self, build_dir, quiet, keep):
        self.out = Output(quiet)
        self.keep = keep
        with open(os.path.join(build_dir, "demo-programs.json"), encoding="utf-8") as f:
            self.built = json.load(f)
        self.work = tempfile.mkdtemp(prefix="vx-demo.")
        self.root = os.path.join(self.work, "root")
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.root)
        os.makedirs(self.logs)
        self.programs = []
        self.failures = []
        self.started_at = time.monotonic()
        self.events = []  # (library, event, seconds since the start), in the order the host printed them
        self.events_changed = threading.Condition()
        self.flows_judged = self.flows_blocked = self.processes_scanned = self.processes_ended = 0
        self.stopped, self.everything_stopped = 0, False
        # Every program gets the demo's settings and none of the caller's own VX_ ones.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VX_")}
        self.env["VX_SYSTEM_ROOT"] = self.root

    # ---- helpers ------------------------------------------------------------------------------------

    def path(self, macos_path):
        """A macOS location under the demo's system root."""
        return os.path.join(self.root, macos_path.lstrip("/"))

    def log(self, name):
        return os.path.join(self.logs, name)

    def start(self, name, argv, log_name, **options):
        program = Program(name, argv, self.env, self.log(log_name), **options)
        self.programs.append(program)
        return program

    def run(self, argv, log_name, what):
        """Runs a short program to its end, its output appended to a log; its standard output."""
        # In a session of its own, as every program here: Ctrl-C reaches the demo alone, which stops them all.
        try:
            result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60,
                                    start_new_session=True)
        except subprocess.TimeoutExpired:
            raise StepFailed(f"{what} did not end within 60 s") from None
        with open(self.log(log_name), "a", encoding="utf-8") as f:
            f.write(f"$ {' '.join(argv)}\n{result.stdout}{result.stderr}")
        if result.returncode != 0:
            raise StepFailed(f"{what} failed (status {result.returncode}); see {self.log(log_name)}:\n"
                             f"{(result.stdout + result.stderr).strip()}")
        return result.stdout

    def expect(self, found, what, log=None):
        if not found:
            raise StepFailed(what + (f"; see {log}" if log else ""))
        return found

    def since(self):
        return time.monotonic() - self.started_at

    def on_host_output(self, line):
        library, _, text = line.partition(" ")
        try:
            event = json.loads(text)
        except json.JSONDecodeError:
            event = text
        with self.events_changed:
            self.events.append((library, event, self.since()))
            self.events_changed.notify_all()

    def wait_event(self, library, name, predicate, timeout=15):
        """Waits for an event of that library and callback name whose payload satisfies the predicate."""
        deadline = time.monotonic() + timeout
        with self.events_changed:
            while True:
                for lib, event, _ in self.events:
                    if (lib == library and isinstance(event, dict) and event.get("callbackName") == name and
                            isinstance(event.get("payload"), dict) and predicate(event["payload"])):
                        return event
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.events_changed.wait(remaining)

    def show_events(self):
        with self.events_changed:
            events = list(self.events)
        if not events:
            return
        self.out.heading(f"Events the host received ({len(events)}), as its callback got them from the libraries")
        for library, event, seconds in events:
            self.out.event(library, event, seconds)

    def host_send(self, library, commands):
        self.host.send(library + " " + json.dumps(commands, separators=(",", ":")) + "\n")

    # ---- the outside world: certificates, the vendor's services --------------------------------------

    def set_up_outside(self):
        self.out.heading("The outside world")
        started = time.monotonic()
        certs = os.path.join(self.work, "certificates")
        self.run(["bash", self.built["makeCerts"], certs], "setup.log", "making the test certificates")
        self.env["VX_CA_FILE"] = os.path.join(certs, "ca.pem")
        keys = os.path.join(self.work, "signing")
        self.run([self.built["makeSigningIdentity"], keys, "vx demo signing"], "setup.log",
                 "making the signing identity")
        # Where the signature assessment looks for the certificate by default.
        security = self.path("/Library/Security")
        os.makedirs(security)
        shutil.copy(os.path.join(keys, "signing-certificate.pem"), os.path.join(security, "vx-signing-certificate.pem"))
        self.signing = keys
        self.out.step("test certificates: a throw-away CA and a server certificate for 127.0.0.1; a signing "
                      "identity", time.monotonic() - started)

        answers = {name: {"status": 200, "body": json.dumps({"status_code": 0, "categories": cats})}
                   for name, cats in CATEGORIES.items()}
        answers[SLOW_NAME]["delay"] = SLOW_SECONDS
        self.url_status, port = self.start_web_server("url-status", {"answers": answers}, None)
        self.env["VX_URL_STATUS_HOST"] = f"127.0.0.1:{port}"
        by_category = {}
        for name, cats in CATEGORIES.items():
            for c in cats:
                by_category.setdefault(c, []).append(name)
        self.out.step(f"URL-status service on https://127.0.0.1:{port}/url/status, with this table:")
        for category, names in sorted(by_category.items()):
            self.out.note(f"{category:9} {', '.join(names)}")
        self.out.note(f"(it holds back its answer for {SLOW_NAME} for {SLOW_SECONDS} s)")

        self.update_files = os.path.join(self.work, "update-server")
        os.makedirs(self.update_files)
        self.update_server, port = self.start_web_server("update-server", {"answers": {}}, self.update_files)
        self.env["VX_UPDATE_SERVER_ADDRESS"] = f"https://127.0.0.1:{port}/sig64bit"
        self.out.step(f"update server on {self.env['VX_UPDATE_SERVER_ADDRESS']}")

    def start_web_server(self, name, table, static):
        table_file = os.path.join(self.work, name + "-table.json")
        with open(table_file, "w", encoding="utf-8") as f:
            json.dump(table, f)
        argv = [self.built["python3"], self.built["urlStatusServer"], "--table", table_file,
                "--log", self.log(name + "-requests.jsonl"),
                "--cert", os.path.join(self.work, "certificates", "server.pem"),
                "--key", os.path.join(self.work, "certificates", "server.key")]
        if static:
            argv += ["--static", static]
        server = self.start(name, argv, name + ".log")
        port = self.expect(server.wait_for(str.isdigit), f"the {name} did not say its port", server.log_path)
        return server, int(port)

    def requests(self, name):
        try:
            with open(self.log(name + "-requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    # ---- installation and start ---------------------------------------------------------------------

    def install(self):
        self.out.heading("Installed under the system root")
        started = time.monotonic()
        self.selvane_bundle, selvane_info = self.install_bundle(self.built["selvane"], "/Library/SystemExtensions")
        self.selvane_service = selvane_info["PMIExtensionMachServiceName"]
        self.out.step(f"Selvane: {self.short(self.selvane_bundle)}", time.monotonic() - started)
        started = time.monotonic()
        self.halvek_bundle, halvek_info = self.install_bundle(self.built["halvek"], "/Library/PrivilegedHelperTools")
        self.halvek_service = halvek_info["PMDaemonMachServiceName"]
        self.out.step(f"Halvek: {self.short(self.halvek_bundle)}", time.monotonic() - started)

        started = time.monotonic()
        self.run([self.built["makeHostApp"], "--root", self.root, "--name", HOST_NAME,
                  "--key", os.path.join(self.signing, "signing-key.pem"),
                  "--cert", os.path.join(self.signing, "signing-certificate.pem"),
                  "--extension-service", self.selvane_service, "--daemon-service", self.halvek_service],
                 "make-host-app.log", "make-host-app")
        self.host_app = self.path(f"/Applications/{HOST_NAME}.app")
        self.out.step(f"the host application: {self.short(self.host_app)}, by make-host-app (signed, with a "
                      "daemon installer and a browser extension)", time.monotonic() - started)
        # The peer check admits programs below these folders only: the default ones, and the flow client's,
        # which plays the system's part of handing over flows.
        self.env["VX_PEER_EXECUTABLE_FOLDERS"] = ":".join(
            [self.path("/Applications"), self.path("/Library/SystemExtensions"),
             self.path("/Library/PrivilegedHelperTools"), os.path.dirname(self.built["flowClient"])])

    def install_bundle(self, executable, folder):
        """Copies the bundle of a built executable into the folder; the installed executable and Info.plist."""
        bundle = os.path.dirname(os.path.dirname(os.path.dirname(executable)))
        installed = os.path.join(self.path(folder), os.path.basename(bundle))
        shutil.copytree(bundle, installed, symlinks=True)
        with open(os.path.join(installed, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        return installed, info

    def executable(self, bundle, name):
        return os.path.join(bundle, "Contents", "MacOS", name)

    def start_services(self):
        self.out.heading("Started")
        if not activate_through_wrenlow(self):
            self.start_selvane()
        started = time.monotonic()
        self.halvek = self.start("Halvek", [self.executable(self.halvek_bundle, "Halvek")], "halvek.log")
        self.expect(self.halvek.wait_for_line("Waiting..."), "Halvek did not start", self.halvek.log_path)
        self.out.step(f"Halvek (pid {self.halvek.pid}): service {self.halvek_service}", time.monotonic() - started)

    def start_selvane(self):
        """Starts the installed extension as the system would after its activation."""
        started = time.monotonic()
        self.selvane = self.start("Selvane", [self.executable(self.selvane_bundle, "Selvane")], "selvane.log")
        self.watch_selvane(started)

    def watch_selvane(self, started):
        """Waits until the running extension serves, and learns where its flow source listens."""
        self.expect(self.selvane.wait_for_line("Service Started, waiting for new connections"),
                    "Selvane did not start its service", self.selvane.log_path)
        listening = self.expect(self.selvane.wait_for_start("Flow source: listening on "),
                                "Selvane's flow source did not start", self.selvane.log_path)
        self.flow_socket = listening[len("Flow source: listening on "):]
        self.out.step(f"Selvane (pid {self.selvane.pid}): service {self.selvane_service}, flow socket "
                      f"{self.short(self.flow_socket)}", time.monotonic() - started)

    def short(self, path):
        """A path under the system root as the system names it."""
        return "/" + os.path.relpath(path, self.root) if path.startswith(self.root + "/") else path

    def start_host(self):
        started = time.monotonic()
        self.host = self.start("host application", [self.executable(self.host_app, HOST_NAME)], "host.log",
                               cwd=self.root, stdin=True, on_stdout=self.on_host_output)
        first = self.expect(self.host.wait_for_start("Init with options: "),
                            "the host did not initialise its libraries", self.host.log_path)
        self.expect(self.host.wait_for_start("Init with options: ", since=self.host.lines().index(first) + 1),
                    "the host did not initialise both libraries", self.host.log_path)
        self.out.step(f"the host application (pid {self.host.pid}): it loaded libkestrane and libdraskel from its "
                      "bundle and initialised both", time.monotonic() - started)
        self.out.note("each line on its input is a command list for one of them; it prints every event")

    def drive_host(self):
        self.out.heading("Commands from the host application through its two libraries")
        started = time.monotonic()
        for library in ("kestrane", "draskel"):
            self.host_send(library, [{"commandName": "activateNativeService", "payload": {}}])
        for library, service in (("kestrane", "Selvane"), ("draskel", "Halvek")):
            self.expect(self.wait_event(library, "onStateChange", lambda p: p.get("nativeServiceAvailable") is True),
                        f"lib{library} did not report {service} available", self.host.log_path)
        self.out.step("activateNativeService to both: each library connected, its service connected back "
                      "and is available", time.monotonic() - started)

        started = time.monotonic()
        self.host_send("kestrane", [{"commandName": "setBlockedCategories",
                                     "payload": {"categories": BLOCKED_CATEGORIES}}])
        self.expect(self.wait_event("kestrane", "onStateChange",
                                    lambda p: p.get("blockedCategories") == BLOCKED_CATEGORIES),
                    "Selvane did not report the blocked categories", self.selvane.log_path)
        self.out.step("setBlockedCategories: " + ", ".join(BLOCKED_CATEGORIES), time.monotonic() - started)

        started = time.monotonic()
        mark = self.host.mark()
        self.host_send("kestrane", [{"commandName": "setWhitelistedDomains", "payload": {"domains": WHITELIST}}])
        self.expect(self.host.wait_for_line("Extension executed SetWhitelistedDomainsPayload", since=mark),
                    "Selvane did not take the whitelist", self.host.log_path)
        self.out.step("setWhitelistedDomains: " + ", ".join(WHITELIST) + " (no event: the whitelist is not "
                      "part of the state)", time.monotonic() - started)

        started = time.monotonic()
        self.host_send("kestrane", [{"commandName": "startFiltering", "payload": {}}])
        self.expect(self.wait_event("kestrane", "onStateChange", lambda p: p.get("isFiltering") is True),
                    "Selvane did not report filtering on", self.selvane.log_path)
        self.out.step("startFiltering: filtering is on", time.monotonic() - started)

    # ---- flows -------------------------------------------------------------------------------------

    def judge_flows(self):
        self.out.heading("Flows")
        if judge_real_connections(self):
            return
        self.out.say("  Through the flow socket: platform_netext_flow_client hands each flow to Selvane as the "
                     "system would")
        width = max(len(name) for name, _, _ in FLOWS)
        for name, expected, kind in FLOWS:
            self.judge_flow(name, expected, kind, width)

    def judge_flow(self, name, expected, kind, width):
        mark = self.selvane.mark()
        asked_before = len([r for r in self.requests("url-status") if r.get("url") == name])
        started = time.monotonic()
        try:
            result = subprocess.run([self.built["flowClient"], self.flow_socket, "--host", name], env=self.env,
                                    capture_output=True, text=True, timeout=60, start_new_session=True)
        except subprocess.TimeoutExpired:
            self.failure(f"{name}: the flow client did not end within 60 s")
            return
        took = time.monotonic() - started
        with open(self.log("flow-client.log"), "a", encoding="utf-8") as f:
            f.write(f"{name}: status {result.returncode}\n{result.stdout}{result.stderr}")
        answer = result.stdout.strip()
        if result.returncode != 0 or answer not in ("allow", "drop"):
            self.failure(f"{name}: no verdict", result.stderr.strip())
            return
        self.flows_judged += 1
        self.flows_blocked += answer == "drop"
        asked = len([r for r in self.requests("url-status") if r.get("url") == name]) > asked_before

        # Why, from what the filter logged and whom it asked.
        why, sound = "", answer == expected
        if kind == "whitelisted":
            line = self.selvane.wait_for_start("Allowing outbound traffic since hostname is whitelisted as ",
                                               timeout=5, since=mark)
            sound = sound and line is not None and not asked
            why = f"whitelisted ({line.rsplit(' ', 1)[-1]}), though {CATEGORIES[name][0]} is blocked" \
                if line else "not by the whitelist"
        elif kind == "local":
            line = self.selvane.wait_for_start("Allowing outbound traffic since hostname has suffix ",
                                               timeout=5, since=mark)
            sound = sound and line is not None and not asked
            why = f"a local service name (suffix {line.rsplit(' ', 1)[-1]}), never looked up" if line else ""
        elif kind == "looked up":
            sound = sound and asked
            why = f"the vendor says {', '.join(CATEGORIES[name])}, not blocked"
        elif kind == "blocked":
            event = self.wait_event("kestrane", "onBlockedContent", lambda p: p.get("url") == name, timeout=5)
            sound = sound and asked and event is not None
            why = "the vendor says " + ", ".join(event["payload"].get("categories", []) if event else CATEGORIES[name])
            if event:
                why += "; the host was told"
        elif kind == "slow":
            sound = sound and took >= VERDICT_WAIT_SECONDS - 0.5
            why = (f"{', '.join(CATEGORIES[name])}, but the vendor did not answer within "
                   f"{VERDICT_WAIT_SECONDS} s: let through")
        verdict = self.out.paint("blocked", "red", "bold") if answer == "drop" else self.out.paint("allowed", "green")
        line = f"{name.ljust(width)}  {verdict}  {why}"
        if sound:
            self.out.step(line, took)
        else:
            words = {"allow": "allowed", "drop": "blocked"}
            self.failure(f"{name}: expected {words[expected]} ({kind}), got {words[answer]}",
                         f"{why}; see {self.selvane.log_path}")

    def failure(self, text, detail=None):
        self.failures.append(text)
        self.out.failed(text, detail)

    # ---- the process scan --------------------------------------------------------------------------

    def scan_processes(self):
        self.out.heading("The process scan")
        started = time.monotonic()
        folder = os.path.join(self.work, "programs")
        os.makedirs(folder)
        program = os.path.join(folder, "demo-threat")
        # A copy of the test program with bytes of its own appended (the loader ignores them), so that its
        # digest names no other program on the machine.
        with open(self.built["scanTarget"], "rb") as f:
            content = f.read() + b"\0vx-demo " + os.urandom(16)
        with open(program, "wb") as f:
            f.write(content)
        os.chmod(program, 0o755)
        digest = hashlib.sha256(content).hexdigest()
        target = self.start("test program", [program], "test-program.log", stdin=True)
        self.expect(target.wait_for_line("ready"), "the test program did not start", target.log_path)
        self.out.step(f"test program {program} started (pid {target.pid}), SHA-256 {digest[:16]}…",
                      time.monotonic() - started)

        signatures = f"# Signatures of the demo's update server\n{digest} 3 0 {THREAT_NAME}\n"
        with open(os.path.join(self.update_files, "sig64bit"), "w", encoding="utf-8") as f:
            f.write(signatures)
        self.out.step(f"the update server's signature file lists that digest as {THREAT_NAME} (infected)")

        started = time.monotonic()
        mark = self.halvek.mark()
        self.host_send("draskel", [{"commandName": "startScanning", "payload": {}}])
        self.expect(self.wait_event("draskel", "onStateChange", lambda p: p.get("isScanning") is True),
                    "Halvek did not report scanning on", self.halvek.log_path)
        self.out.step("startScanning: scanning is on; Halvek updates its signatures and scans at once",
                      time.monotonic() - started)

        try:
            status = target.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        installed = self.path("/Library/Application Support/Orvessa for Trisk/Process Scanning Signatures/"
                              "signatures.txt")
        fetched = [r for r in self.requests("update-server") if r.get("path") == "/sig64bit"]
        self.expect(fetched and os.path.exists(installed) and open(installed, encoding="utf-8").read() == signatures,
                    "Halvek did not install the update server's signatures", self.halvek.log_path)
        self.out.step(f"signatures updated from the update server: {self.short(installed)}")
        self.expect(status == -signal.SIGTERM, f"the test program was not ended by SIGTERM (status {status})",
                    self.halvek.log_path)
        self.processes_ended += 1
        self.out.step(f"the scan found the test program and ended it (SIGTERM), "
                      f"{time.monotonic() - started:.1f} s after startScanning")
        real = os.path.realpath(program)
        self.expect(self.wait_event("draskel", "onBlockedContent", lambda p: p.get("description") == real),
                    "the host was not told of the ended program", self.host.log_path)
        self.expect(self.halvek.wait_for_line("Scan Operation Completed", timeout=30, since=mark),
                    "Halvek's scan did not complete", self.halvek.log_path)
        self.processes_scanned = count_scanned(self.halvek.lines()[mark:])
        self.out.step(f"the host was told which program was ended, and why; {self.processes_scanned} processes "
                      "were scanned")

    # ---- the end -----------------------------------------------------------------------------------

    def summary(self, interrupted):
        self.show_events()
        out = self.out
        out.heading("Summary")
        scanned = f"{self.processes_scanned} processes scanned" if self.processes_scanned else "no scan finished"
        out.say(f"  {self.flows_judged} flows judged, {self.flows_blocked} blocked; {scanned}, "
                f"{self.processes_ended} ended; {len(self.events)} events to the host; "
                f"{self.since():.1f} s", always=True)
        if self.everything_stopped:
            out.say(f"  All {self.stopped} programs that the demo started have stopped; nothing is left running.")
        kept = self.keep or self.failures or interrupted
        out.say(("  Logs of each process (kept):" if kept else
                 "  Logs of each process (removed now; scripts/demo --keep keeps them):"), always=bool(kept))
        for program in self.programs:
            out.say(f"    {program.name:20} {program.log_path}", always=bool(kept))
        for name in ("setup.log", "make-host-app.log", "flow-client.log"):
            if os.path.exists(self.log(name)):
                out.say(f"    {name[:-4]:20} {self.log(name)}", always=bool(kept))
        out.say(f"    {'environment':20} {self.log('environment.txt')} (the VX_ settings the demo gave)",
                always=bool(kept))
        if self.failures:
            out.say(out.paint(f"  {len(self.failures)} step(s) did not give the expected result.", "red", "bold"),
                    always=True)
        elif interrupted:
            out.say(f"  Interrupted ({interrupted}).", always=True)
        else:
            out.say(out.paint("  Every step gave the expected result.", "green", "bold"), always=True)

    def stop_everything(self):
        """Stops every program the demo started, the host first, and says whether anything is left."""
        with open(self.log("environment.txt"), "w", encoding="utf-8") as f:
            for k in sorted(self.env):
                if k.startswith("VX_"):
                    f.write(f"{k}={self.env[k]}\n")
        for program in reversed(self.programs):
            program.stop()
        self.stopped = len(self.programs)
        left = [p.name for p in self.programs if group_exists(p.pid)]
        strays = processes_with_environment("VX_SYSTEM_ROOT=" + self.root)
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.everything_stopped = not left and not strays
        if not self.everything_stopped:
            self.failure("not everything stopped: " + ", ".join(left + [f"pid {p}" for p in strays]))

    def remove(self, interrupted):
        if self.keep or self.failures or interrupted:
            self.out.say(f"\n  The system root and the logs are kept in {self.work}", always=True)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def count_scanned(halvek_lines):
    """Processes that the engine reported in one scan, from the daemon's log of its scan callback."""
    return sum(1 for line in halvek_lines if line.startswith("QLD Controller: Scan: ") and "nObjectType: 2;" in line)


# ---- Steps that other parts of the system will bring ---------------------------------------------------
# Each returns True once it has done its part, False when that part is not built yet; the demo then says so
# and takes the road it has.

def activate_through_wrenlow(demo):
    """Wrenlow's activation road with the approval step, using its headless windows, or real ones where a
    display exists. Once built it activates Selvane from the installed host application's bundle, sets
    demo.selvane to the running extension (a Program) and calls demo.watch_selvane(started)."""
    demo.out.skipped("Wrenlow's activation road (with the approval step): not built yet; Selvane is started "
                     "directly")
    return False


def judge_real_connections(demo):
    """Where the machine allows it (root, NFQUEUE in a network namespace of the demo's own): real connections
    made by curl to local HTTPS and HTTP servers in that namespace under the blocked and allowed names. Once
    built it judges the same FLOWS, counting them in demo.flows_judged and demo.flows_blocked; else, or where
    the machine does not allow it, the flows go through the flow socket."""
    demo.out.skipped("real connections (NFQUEUE in a network namespace of the demo's own): not built yet")
    return False


# ---- main ------------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    def interrupt(signum, _frame):
        raise Interrupted(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupt)

    if not os.path.exists(os.path.join(args.build_dir, "demo-programs.json")):
        print(f"vx demo: no build in {args.build_dir}; run scripts/demo without --no-build", file=sys.stderr)
        return 1
    demo = Demo(args.build_dir, args.quiet, args.keep)
    demo.out.say(demo.out.paint("vx demo", "bold") + ": the whole system end to end on its built-in defaults, "
                 f"in the temporary system root {demo.root}")
    interrupted = None
    try:
        demo.set_up_outside()
        demo.install()
        demo.start_services()
        demo.start_host()
        demo.drive_host()
        demo.judge_flows()
        demo.scan_processes()
    except StepFailed as failed:
        demo.failure(str(failed).split("\n", 1)[0], str(failed).partition("\n")[2] or None)
    except Exception:  # a fault of the demo itself: still stop everything, and say where it happened
        demo.failure("the demo itself failed", traceback.format_exc())
    except Interrupted as signal_name:
        interrupted = str(signal_name)
    finally:
        # A second interruption must not cut the clean-up short.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if interrupted:
            demo.out.say(f"\n  Interrupted ({interrupted}): stopping everything the demo started", always=True)
        demo.stop_everything()
        demo.summary(interrupted)
        demo.remove(interrupted)
    if interrupted:
        return 130
    return 1 if demo.failures else 0


if __name__ == "__main__":
    sys.exit(main())
