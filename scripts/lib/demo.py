#!/usr/bin/env python3
"""The story of scripts/demo: the whole system end to end on its built-in defaults, in a temporary system root.

Run by scripts/demo once the build is there (python3 scripts/lib/demo.py --build-dir build [--quiet] [--keep]
[--flow-socket] [--virtual-screen FOLDER]).
Exit status: 0 when every step gave the expected result, 1 when one did not, 130 when interrupted.
"""

import argparse
import hashlib
import json
import os
import plistlib
import pwd
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback

import demo_namespace
from demo_support import Output, Program, Service, processes_with_environment, run_to_end

HOST_NAME = "DemoHost"
# The folders that every such system has and that its parts expect to find (they make none of them).
SYSTEM_FOLDERS = ["/Applications", "/Library/Application Support", "/Library/LaunchAgents", "/Library/LaunchDaemons",
                  "/Library/Logs", "/Library/Preferences", "/Library/PrivilegedHelperTools", "/Library/Security",
                  "/Library/SystemExtensions", "/Users/Shared", "/var/db", "/var/log", "/var/run"]
# What the system's approval window calls itself on the screen.
APPROVAL_WINDOW_TITLE = "Security & Privacy"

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
# Each flow: the remote host name, the answer expected ("allow" or "drop"), why, and the scheme of the real
# connection made to it.
FLOWS = [
    ("chess-club.example", "allow", "whitelisted", "https"),
    ("printer._ipp._tcp.local", "allow", "local", "http"),
    ("daily-news.example", "allow", "looked up", "https"),
    ("casino.example", "drop", "blocked", "https"),
    (SLOW_NAME, "allow", "slow", "http"),
]
# Where each name lives in the demo's network namespace: an address of its own on loopback, so that the
# name that the filter learns for an address can only have come from that name's DNS answer.
ADDRESSES = {name: f"127.0.10.{i + 1}" for i, (name, _, _, _) in enumerate(FLOWS)}
# The request to the local name carries no Host header: nothing in its bytes names it, so the name that the
# filter judges can only be the one its DNS answer gave the address.
NAMELESS_KIND = "local"
THREAT_NAME = "Demo.Threat"
# How the GTK windows say where they were drawn, in screen pixels from the top left.
ON_SCREEN = re.compile(r"appkit: window \d+ on screen at (-?\d+),(-?\d+) \((\d+)x(\d+)\)")
KERNEL_JUDGING = "Kernel flow source: judging the new outbound TCP flows of "


class StepFailed(Exception):
    """A step did not give the expected result; the message says what happened and where to look."""


class Interrupted(BaseException):
    """A signal that ends the demo (Ctrl-C among them); not an Exception, so that nothing takes it for a fault."""


class Demo:
    def __init__(self, build_dir, quiet, keep, screenshots=None):
        self.out = Output(quiet)
        self.keep = keep
        # Where the photographs of the virtual screen go; None: no virtual screen, the windows go wherever
        # the caller's environment says (a display, or headless).
        self.screenshots = screenshots
        with open(os.path.join(build_dir, "demo-programs.json"), encoding="utf-8") as f:
            self.built = json.load(f)
        self.work = tempfile.mkdtemp(prefix="vx-demo.")
        self.root = os.path.join(self.work, "root")
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.root)
        for folder in SYSTEM_FOLDERS:
            os.makedirs(self.path(folder))
        os.makedirs(self.logs)
        self.programs = []
        self.failures = []
        self.started_at = time.monotonic()
        self.events = []  # (library, event, seconds since the start), in the order the host printed them
        self.events_changed = threading.Condition()
        self.flows_judged = self.flows_blocked = self.processes_scanned = self.processes_ended = 0
        self.stopped, self.everything_stopped = 0, False
        # The road of the flows: real connections in a network namespace of the demo's own, or (when the
        # machine does not allow that, for this reason) the flow socket.
        self.real = False
        self.dns_names = False  # whether the kernel flow source names connections by the DNS answers it sees
        self.why_not_real = None
        self.machine_network = None  # a descriptor of the machine's network namespace, once the demo left it
        self.machine_rules = None  # the machine's firewall rules of ours when the demo started
        self.firewall = []  # what the demo found in the firewalls at the end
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
        try:
            result = run_to_end(argv, self.env, 60)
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

    # ---- where the flows come from -----------------------------------------------------------------

    def choose_flow_road(self, flow_socket_asked):
        """Real connections where the machine allows them: then the demo moves into a network namespace of its
        own before it starts anything. Must run before any thread starts."""
        self.why_not_real = "--flow-socket asked for it" if flow_socket_asked else demo_namespace.unavailable()
        if os.geteuid() == 0 and shutil.which("iptables-save"):
            self.machine_rules = demo_namespace.rules_of_ours()
        if self.why_not_real:
            return
        try:
            self.machine_network = demo_namespace.enter(self.work)
        except OSError as e:
            raise StepFailed(f"cannot enter a network namespace of the demo's own: {e}") from None
        self.real = True
        # The installation turns the kernel flow source on; only here, where its rules reach this namespace alone.
        self.env["VX_KERNEL_FLOW_SOURCE"] = "1"

    # ---- the outside world: certificates, the vendor's services --------------------------------------

    def set_up_outside(self):
        self.out.heading("The outside world")
        if self.real:
            self.out.step("a network namespace of the demo's own, with only loopback up: every program below runs "
                          "in it, and so do Selvane's firewall rules")
        else:
            self.out.skipped(f"no network namespace of the demo's own ({self.why_not_real}): flows will go through "
                             "the flow socket")
        started = time.monotonic()
        certs = os.path.join(self.work, "certificates")
        self.run(["bash", self.built["makeCerts"], certs], "setup.log", "making the test certificates")
        self.env["VX_CA_FILE"] = os.path.join(certs, "ca.pem")
        keys = os.path.join(self.work, "signing")
        self.run([self.built["makeSigningIdentity"], keys, "vx demo signing"], "setup.log",
                 "making the signing identity")
        # Where the signature assessment looks for the certificate by default.
        security = self.path("/Library/Security")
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

    def set_up_network(self):
        """The namespace's DNS server and web sites, and the site certificate that curl checks."""
        started = time.monotonic()
        certs = os.path.join(self.work, "certificates")
        names = [name for name, _, _, scheme in FLOWS if scheme == "https"]
        with open(os.path.join(certs, "site.ext"), "w", encoding="utf-8") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
        self.run(["openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-keyout", os.path.join(certs, "site.key"), "-out", os.path.join(certs, "site.csr"),
                  "-subj", "/CN=vx demo sites"], "setup.log", "making the sites' key")
        self.run(["openssl", "x509", "-req", "-in", os.path.join(certs, "site.csr"), "-CA", self.env["VX_CA_FILE"],
                  "-CAkey", os.path.join(certs, "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                  "-days", "2", "-extfile", os.path.join(certs, "site.ext"), "-out", os.path.join(certs, "site.pem")],
                 "setup.log", "signing the sites' certificate")

        table = os.path.join(self.work, "dns-table.json")
        with open(table, "w", encoding="utf-8") as f:
            json.dump(ADDRESSES, f)
        network = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_network.py")
        self.dns = self.start("DNS server", [self.built["python3"], network, "dns", "--table", table,
                                             "--log", self.log("dns-queries.jsonl")], "dns-server.log")
        self.expect(self.dns.wait_for_line("ready"), "the DNS server did not start", self.dns.log_path)
        self.sites = self.start("web sites", [self.built["python3"], network, "sites",
                                              "--cert", os.path.join(certs, "site.pem"),
                                              "--key", os.path.join(certs, "site.key"),
                                              "--log", self.log("site-requests.jsonl")], "web-sites.log")
        self.expect(self.sites.wait_for_line("ready"), "the web sites did not start", self.sites.log_path)
        self.out.step("DNS server on 127.0.0.1:53, the namespace's resolver; it answers these names:",
                      time.monotonic() - started)
        for name, address in ADDRESSES.items():
            self.out.note(f"{name:24} A {address}")
        self.out.step("web sites on ports 80 (HTTP) and 443 (HTTPS) of every loopback address; their certificate "
                      "(from the test CA) names " + ", ".join(names))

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
        return self.records(name + "-requests.jsonl")

    def records(self, log_name):
        try:
            with open(self.log(log_name), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    # ---- the virtual screen ------------------------------------------------------------------------

    def start_virtual_screen(self):
        """A virtual screen of the demo's own (Xvfb, no window manager), where the programs put their windows and
        the demo clicks and photographs them as a user would."""
        started = time.monotonic()
        os.makedirs(self.screenshots, exist_ok=True)
        ready, told = os.pipe()
        try:
            self.screen = self.start("virtual screen", ["Xvfb", "-displayfd", str(told), "-screen", "0", "1280x1024x24",
                                                        "-nolisten", "tcp"], "virtual-screen.log", pass_fds=(told,))
        except OSError as e:
            raise StepFailed(f"the virtual screen cannot start (is the package xvfb installed?): {e}") from None
        finally:
            os.close(told)
        number = b""
        while select.select([ready], [], [], 20)[0]:
            byte = os.read(ready, 1)
            if not byte or byte == b"\n":
                break
            number += byte
        os.close(ready)
        self.expect(number.isdigit(), "the virtual screen did not come up", self.screen.log_path)
        self.env["DISPLAY"] = ":" + number.decode()
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY"):
            self.env.pop(name, None)
        self.out.step(f"a virtual screen of the demo's own (Xvfb, display {self.env['DISPLAY']}, no window manager); "
                      f"photographs of its windows go to {self.screenshots}", time.monotonic() - started)

    def photograph(self, name, x, y, width, height):
        """Photographs a rectangle of the virtual screen into the screenshots folder; its path."""
        path = os.path.join(self.screenshots, name)
        self.run([self.built["screenshot"], self.env["DISPLAY"], str(x), str(y), str(width), str(height), path],
                 "virtual-screen.log", f"photographing {name}")
        return path

    def click(self, x, y, what):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], "virtual-screen.log",
                 f"clicking {what}")

    def wait_on_screen(self, program, what, since=0):
        """Waits until a window of the program has been drawn; where it is (x, y, width, height)."""
        line = self.expect(program.wait_for(lambda l: ON_SCREEN.fullmatch(l) is not None, since=since),
                           f"{what} did not come on the screen", program.log_path)
        return tuple(int(n) for n in ON_SCREEN.fullmatch(line).groups())

    def approve_on_screen(self, wrenlow):
        """The user's road to the approval: the launcher's button opens the system's approval window, whose
        button approves."""
        started = time.monotonic()
        x, y, width, height = self.wait_on_screen(wrenlow, "Wrenlow's approval window")
        photo = self.photograph("wrenlow-approval.png", x, y, width, height)
        self.out.step(f"the system waits for the user's approval, and Wrenlow shows its approval window on the virtual "
                      f"screen ({photo})", time.monotonic() - started)

        started = time.monotonic()
        mark = wrenlow.mark()
        # Its button, (100, 10, 300, 32) from the window's bottom left.
        self.click(x + 250, y + height - 26, "Open Security Preferences")
        # The approval window's output goes where Wrenlow's does: it opened it.
        x, y, width, height = self.wait_on_screen(wrenlow, "the system's approval window", since=mark)
        photo = self.photograph("approval-settings.png", x, y, width, height)
        self.out.step(f"clicked \"Open Security Preferences\": the system's approval window (\"{APPROVAL_WINDOW_TITLE}\") "
                      f"shows the waiting request ({photo})", time.monotonic() - started)

        started = time.monotonic()
        # Its "Approve" button, (300, 14, 140, 32) from the window's bottom left.
        self.click(x + 370, y + height - 30, "Approve")
        self.expect(wrenlow.wait_for_line("Approved " + self.extension_id, since=mark),
                    "the approval window did not record the approval", wrenlow.log_path)
        self.out.step("clicked its \"Approve\" button: the user's approval is recorded", time.monotonic() - started)

    # ---- installation and start ---------------------------------------------------------------------

    def install(self):
        self.out.heading("Installed under the system root")
        started = time.monotonic()
        self.wrenlow_bundle, wrenlow_info = self.install_bundle(self.built["wrenlow"], "/Applications")
        self.extension_id = wrenlow_info["PMIExtensionAppId"]
        self.selvane_service = wrenlow_info["PMIExtensionMachServiceName"]
        self.out.step(f"Wrenlow: {self.short(self.wrenlow_bundle)}, with Selvane inside it at Contents/Library/"
                      f"SystemExtensions/{self.extension_id}.systemextension", time.monotonic() - started)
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

        self.install_user_interface(wrenlow_info["PMIWrenlow"]["UIPath"])
        self.out.step(f"the user interface application that Wrenlow opens: {self.short(self.user_interface)} (a "
                      "stand-in that only tells the demo it was opened)")
        # The peer check admits programs below the default folders only; the flow client, which plays the
        # system's part of handing over flows, is admitted from its own where it is used.
        folders = [self.path("/Applications"), self.path("/Library/SystemExtensions"),
                   self.path("/Library/PrivilegedHelperTools")]
        if not self.real:
            folders.append(os.path.dirname(self.built["flowClient"]))
        self.env["VX_PEER_EXECUTABLE_FOLDERS"] = ":".join(folders)
        if os.geteuid() != 0:
            # Who: root and the group "vx" by default; the services run as the demo's user here, and so do
            # their clients.
            self.env["VX_PEER_USER_IDS"] = str(os.geteuid())
            # The flow socket takes flows from root and the flow source user alone.
            user = pwd.getpwuid(os.geteuid()).pw_name
            self.env["VX_FLOW_SOURCE_USER"] = user
            self.out.note(f"not root: the services admit the demo's own user (VX_PEER_USER_IDS={os.geteuid()}), "
                          f"which feeds flows as the flow source user (VX_FLOW_SOURCE_USER={user})")

    def install_user_interface(self, ui_path):
        """An application at the launcher's UIPath whose executable writes one line into a FIFO of the demo's."""
        self.user_interface = os.path.normpath(os.path.join(self.wrenlow_bundle, ui_path))
        os.makedirs(os.path.join(self.user_interface, "Contents", "MacOS"))
        with open(os.path.join(self.user_interface, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.orvessa.demo.user-interface", "CFBundleExecutable": "run",
                           "CFBundlePackageType": "APPL"}, f)
        fifo = os.path.join(self.work, "user-interface-opened")
        os.mkfifo(fifo, 0o600)
        # Held open for reading from now on, so the stand-in's write never waits for a reader.
        self.user_interface_opened = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        run = os.path.join(self.user_interface, "Contents", "MacOS", "run")
        with open(run, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho opened >> {shlex.quote(fifo)}\n")
        os.chmod(run, 0o755)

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
        self.out.heading("Started: Wrenlow's activation road, then Halvek")
        self.activate_through_wrenlow()
        started = time.monotonic()
        self.halvek = self.start("Halvek", [self.executable(self.halvek_bundle, "Halvek")], "halvek.log")
        self.expect(self.halvek.wait_for_line("Waiting..."), "Halvek did not start", self.halvek.log_path)
        self.out.step(f"Halvek (pid {self.halvek.pid}): service {self.halvek_service}", time.monotonic() - started)

    def activate_through_wrenlow(self):
        """The launcher asks the system to activate Selvane from inside its bundle; the system waits for the
        user's approval while the launcher shows its approval window; once approved it installs and starts
        Selvane; the launcher saves the filter configuration, connects to Selvane and opens the user interface
        application. Windows are headless unless a display exists (the launcher picks by itself); on the demo's
        own virtual screen the demo clicks through the approval as the user would, and photographs it."""
        started = time.monotonic()
        wrenlow = self.start("Wrenlow", [self.executable(self.wrenlow_bundle, "Wrenlow")], "wrenlow.log",
                             cwd=self.root)
        self.expect(wrenlow.wait_for_line("Submitting activation request for extensionIdentifier: " +
                                          self.extension_id), "Wrenlow did not ask for Selvane's activation",
                    wrenlow.log_path)
        self.out.step(f"Wrenlow (pid {wrenlow.pid}): its prerequisites are met (no other product to uninstall "
                      f"first), so it asks the system to activate {self.extension_id}", time.monotonic() - started)

        started = time.monotonic()
        self.expect(wrenlow.wait_for_line("Extension requires user approval!"),
                    "Wrenlow was not told that the user must approve", wrenlow.log_path)
        if self.screenshots:
            self.approve_on_screen(wrenlow)
        else:
            self.approve_by_command(wrenlow, started)

        started = time.monotonic()
        line = self.expect(wrenlow.wait_for_start(f"sysext: started {self.extension_id} (pid "),
                           "the system did not start Selvane", wrenlow.log_path)
        found = re.fullmatch(r"sysext: started \S+ \(pid (\d+)\), its output goes to (.+)", line)
        self.expect(found, f"unexpected line from the system: {line}", wrenlow.log_path)
        self.selvane = Service("Selvane", int(found.group(1)), found.group(2), self.env)
        self.programs.append(self.selvane)
        self.expect(wrenlow.wait_for_line("Selvane Activated!"), "Wrenlow did not see Selvane activated",
                    wrenlow.log_path)
        installed = self.path(f"/Library/SystemExtensions/{self.extension_id}.systemextension")
        self.expect(os.path.isdir(installed), f"Selvane is not installed at {installed}", wrenlow.log_path)
        self.out.step(f"the system installed Selvane at {self.short(installed)} and started it (pid "
                      f"{self.selvane.pid}, output to {self.short(self.selvane.log_path)}); Wrenlow: "
                      "\"Selvane Activated!\"", time.monotonic() - started)

        started = time.monotonic()
        self.expect(wrenlow.wait_for_line("Network Extension Configuration Applied!"),
                    "Wrenlow did not save the filter configuration", wrenlow.log_path)
        saved = self.path("/Library/Preferences/vx.networkextension.filter.json")
        try:
            with open(saved, encoding="utf-8") as f:
                configuration = json.load(f)
        except (OSError, ValueError):
            configuration = {}
        on = {k: str(configuration.get(k)).lower() == "true" for k in ("enabled", "filterSockets", "filterPackets")}
        self.expect(on["enabled"] and on["filterSockets"],
                    f"the saved filter configuration is not enabled for sockets: {configuration}", wrenlow.log_path)
        self.out.step("Wrenlow saved the filter configuration: enabled, sockets " +
                      ("on" if on["filterSockets"] else "off") + ", packets " + ("on" if on["filterPackets"] else "off") +
                      f" (\"{configuration.get('localizedDescription', '')}\", {self.short(saved)})",
                      time.monotonic() - started)

        started = time.monotonic()
        self.expect(wrenlow.wait_for_line("Terminating: Launched UI!"),
                    "Wrenlow did not connect to Selvane and open the user interface", wrenlow.log_path)
        try:
            status = wrenlow.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        self.expect(status == 0, f"Wrenlow did not end with status 0 (status {status})", wrenlow.log_path)
        self.expect(select.select([self.user_interface_opened], [], [], 15)[0] and
                    os.read(self.user_interface_opened, 64).startswith(b"opened"),
                    "the user interface application did not open", wrenlow.log_path)
        self.out.step(f"Wrenlow connected to Selvane's service {self.selvane_service}, opened "
                      f"{self.short(self.user_interface)} and ended (status 0): \"Terminating: Launched UI!\"",
                      time.monotonic() - started)
        self.watch_selvane()

    def approve_by_command(self, wrenlow, started):
        """Where the demo has no screen of its own: the approval window as the launcher's log describes it, and
        the approval by command, as the approval window's button gives it."""
        window = self.expect(wrenlow.wait_for(lambda line: line.startswith("appkit: window 1 shown: ") or
                                              ON_SCREEN.fullmatch(line) is not None),
                             "Wrenlow showed no approval window", wrenlow.log_path)
        if window.startswith("appkit: window 1 shown: "):
            self.out.step("the system waits for the user's approval, and Wrenlow shows its approval window "
                          "(headless: no display here, so this is what its log describes):", time.monotonic() - started)
            for line in draw_window(json.loads(window[len("appkit: window 1 shown: "):])):
                self.out.say("      " + line)
        else:
            self.out.step("the system waits for the user's approval, and Wrenlow shows its approval window on the "
                          f"display: {window[len('appkit: window 1 '):]}", time.monotonic() - started)

        started = time.monotonic()
        self.run([self.built["sysextApprove"], self.extension_id], "sysext-approve.log", "sysext-approve")
        self.out.step(f"sysext-approve {self.extension_id}: the user's approval, as the approve button of the "
                      "system's approval window gives it", time.monotonic() - started)

    def watch_selvane(self):
        """Waits until the running extension serves, and learns where its flow sources take flows from."""
        started = time.monotonic()
        self.expect(self.selvane.wait_for_line("Service Started, waiting for new connections"),
                    "Selvane did not start its service", self.selvane.log_path)
        listening = self.expect(self.selvane.wait_for_start("Flow source: listening on "),
                                "Selvane's flow source did not start", self.selvane.log_path)
        self.flow_socket = listening[len("Flow source: listening on "):]
        self.out.step(f"Selvane (pid {self.selvane.pid}): service {self.selvane_service}, flow socket "
                      f"{self.short(self.flow_socket)}", time.monotonic() - started)
        if not self.real:
            return
        started = time.monotonic()
        judging = self.expect(self.selvane.wait_for_start(KERNEL_JUDGING),
                              "Selvane's kernel flow source is not judging flows", self.selvane.log_path)
        self.out.step("its kernel flow source, on since the saved configuration is enabled: " +
                      judging[len("Kernel flow source: "):], time.monotonic() - started)
        no_names = self.selvane.wait_for_start("Kernel flow source: DNS answers are not read", timeout=0)
        self.dns_names = no_names is None
        if no_names:
            self.out.note(no_names[len("Kernel flow source: "):] + "; names come from the connections' first bytes")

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

    def check_host_installation(self):
        """What Selvane set up for the host when its library connected: the uninstall monitor among it."""
        monitor = self.path(f"/Library/LaunchAgents/{HOST_NAME} Uninstall Monitor.plist")
        self.expect(os.path.isfile(monitor), f"the host's uninstall monitor is not in place at {self.short(monitor)}",
                    self.selvane.log_path)
        try:
            with open(monitor, "rb") as f:
                label = plistlib.load(f).get("Label")
        except (OSError, ValueError, plistlib.InvalidFileException):
            label = None
        self.expect(isinstance(label, str) and label,
                    f"the uninstall monitor {self.short(monitor)} is no launch agent with a label", self.selvane.log_path)
        # What the launchctl stand-in keeps of a loaded agent: the path it was loaded from.
        record = self.path(f"/var/db/launchd/loaded/{label}")
        try:
            with open(record, encoding="utf-8") as f:
                loaded_from = f.read().strip()
        except OSError:
            loaded_from = None
        self.expect(loaded_from == monitor, f"the uninstall monitor {label} is not loaded from {self.short(monitor)} "
                    f"(launchctl's record: {loaded_from})", self.selvane.log_path)
        backup = self.path(f"/Library/Application Support/{HOST_NAME}/SafetyBackup.app")
        self.expect(os.path.isdir(backup), f"the host's backup is not at {self.short(backup)}", self.selvane.log_path)
        self.out.step(f"Selvane set up the host: its uninstall monitor {self.short(monitor)} is in place and loaded "
                      f"(launchctl, as {label}), from the backup {self.short(backup)}")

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
        self.check_host_installation()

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
        width = max(len(name) for name, _, _, _ in FLOWS)
        if self.real:
            self.out.paragraph(
                "Real connections, made by curl in the demo's namespace: it resolves each name through the system's "
                "resolver, as every program does, and the DNS server answers; the kernel hands that answer to "
                "Selvane's kernel flow source (NFLOG) before curl can read it, so the connection that follows, "
                "taken from the kernel's queue (NFQUEUE), carries the name. " +
                ("The request to the local name carries no Host header, so nothing but its DNS answer names it. "
                 if self.dns_names else "") + "Blocked connections are reset.")
            width += len("https:///")
            for name, expected, kind, scheme in FLOWS:
                self.judge_connection(name, expected, kind, scheme, width)
            return
        self.out.paragraph(f"Through the flow socket, since the demo makes no real connections here "
                           f"({self.why_not_real}): platform_netext_flow_client hands each flow to Selvane as "
                           "the system would.")
        for name, expected, kind, _ in FLOWS:
            self.judge_flow(name, expected, kind, width)

    def judge_flow(self, name, expected, kind, width):
        """One flow handed over through the flow socket; its verdict is the flow client's answer."""
        mark = self.selvane.mark()
        asked_before = self.vendor_asked(name)
        started = time.monotonic()
        try:
            result = run_to_end([self.built["flowClient"], self.flow_socket, "--host", name], self.env, 60)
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
        why, sound = self.explain(name, kind, took, mark, self.vendor_asked(name) > asked_before)
        self.report_flow(name.ljust(width), answer, expected, kind, why, sound, took)

    def judge_connection(self, name, expected, kind, scheme, width):
        """One real connection by curl; its verdict is what became of it: answered, or reset."""
        url = f"{scheme}://{name}/"
        nameless = kind == NAMELESS_KIND and self.dns_names
        mark = self.selvane.mark()
        asked_before = self.vendor_asked(name)
        queries_before = len(self.records("dns-queries.jsonl"))
        served_before = len(self.records("site-requests.jsonl"))
        started = time.monotonic()
        try:
            result = run_to_end(["curl", "--silent", "--show-error", "--max-time", "30",
                                 "--cacert", self.env["VX_CA_FILE"], "--output", "/dev/null",
                                 "--write-out", "%{http_code} %{remote_ip}", url] +
                                (["--header", "Host:"] if nameless else []), self.env, 60)
        except subprocess.TimeoutExpired:
            self.failure(f"{url}: curl did not end within 60 s")
            return
        took = time.monotonic() - started
        with open(self.log("curl.log"), "a", encoding="utf-8") as f:
            f.write(f"$ curl {url}: status {result.returncode}, {took:.3f} s\n{result.stdout}\n{result.stderr}")
        error = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else ""
        if result.returncode == 0 and result.stdout.startswith("200 "):
            answer, what = "allow", f"HTTP 200 from {result.stdout.split()[-1]}"
        elif result.returncode != 0 and "reset" in error.lower():
            answer, what = "drop", f"reset at once ({error})"
        else:
            self.failure(f"{url}: neither answered nor reset (curl status {result.returncode})",
                         f"{result.stdout} {error}; see {self.log('curl.log')}")
            return

        detected = self.selvane.wait_for_line("Detected outbound flow on hostname: " + name, timeout=5, since=mark)
        self.flows_judged += detected is not None
        self.flows_blocked += answer == "drop" and detected is not None
        answered = [q for q in self.records("dns-queries.jsonl")[queries_before:]
                    if q.get("name") == name and q.get("type") == "A" and q.get("answer") == ADDRESSES[name]]
        served = [r for r in self.records("site-requests.jsonl")[served_before:]
                  if r.get("address") == ADDRESSES[name]]
        why, sound = self.explain(name, kind, took, mark, self.vendor_asked(name) > asked_before)
        problems = []
        if not answered:
            problems.append(f"the DNS server was not asked for {name}")
        if detected is None:
            problems.append(f"Selvane did not judge a flow to {name}")
        if (answer == "allow") != bool(served):
            problems.append("the site " + ("did not get" if answer == "allow" else "got") + " the request")
        if kind == "blocked" and took >= VERDICT_WAIT_SECONDS - 0.5:
            problems.append("the reset came only after the filter's wait")
        if nameless:
            what += ", to a request without Host"
        if problems:
            why += "; but " + ", ".join(problems)
        self.report_flow(url.ljust(width), answer, expected, kind, f"{why}; {what}", sound and not problems, took)

    def vendor_asked(self, name):
        return len([r for r in self.requests("url-status") if r.get("url") == name])

    def explain(self, name, kind, took, mark, asked):
        """Why the flow got its verdict, from what the filter logged and whom it asked; and whether that is
        the reason the flow's kind expects."""
        if kind == "whitelisted":
            line = self.selvane.wait_for_start("Allowing outbound traffic since hostname is whitelisted as ",
                                               timeout=5, since=mark)
            why = (f"whitelisted ({line.rsplit(' ', 1)[-1]}), though {CATEGORIES[name][0]} is blocked" if line
                   else "not by the whitelist")
            return why, line is not None and not asked
        if kind == "local":
            line = self.selvane.wait_for_start("Allowing outbound traffic since hostname has suffix ",
                                               timeout=5, since=mark)
            why = f"a local service name (suffix {line.rsplit(' ', 1)[-1]}), never looked up" if line else ""
            return why, line is not None and not asked
        if kind == "looked up":
            return f"the vendor says {', '.join(CATEGORIES[name])}, not blocked", asked
        if kind == "blocked":
            event = self.wait_event("kestrane", "onBlockedContent", lambda p: p.get("url") == name, timeout=5)
            why = "the vendor says " + ", ".join(event["payload"].get("categories", []) if event else CATEGORIES[name])
            return why + ("; the host was told" if event else ""), asked and event is not None
        if kind == "slow":
            return (f"{', '.join(CATEGORIES[name])}, but the vendor did not answer within {VERDICT_WAIT_SECONDS} s: "
                    "let through"), took >= VERDICT_WAIT_SECONDS - 0.5
        raise ValueError(kind)

    def report_flow(self, label, answer, expected, kind, why, sound, took):
        verdict = self.out.paint("blocked", "red", "bold") if answer == "drop" else self.out.paint("allowed", "green")
        if sound and answer == expected:
            self.out.step(f"{label}  {verdict}  {why}", took)
        else:
            words = {"allow": "allowed", "drop": "blocked"}
            self.failure(f"{label.strip()}: expected {words[expected]} ({kind}), got {words[answer]}",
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
        out.say("  Flows: " + ("real connections in the demo's network namespace, through the kernel's queue" if self.real
                              else f"through the flow socket ({self.why_not_real})"))
        if self.everything_stopped:
            out.say(f"  All {self.stopped} programs that the demo started have stopped; nothing is left running.")
        if self.firewall:
            out.say("  Nothing of ours is left in any firewall: " + "; ".join(self.firewall) + ".")
        kept = self.keep or self.failures or interrupted
        out.say(("  Logs of each process (kept):" if kept else
                 "  Logs of each process (removed now; scripts/demo --keep keeps them):"), always=bool(kept))
        for program in self.programs:
            out.say(f"    {program.name:20} {program.log_path}", always=bool(kept))
        for name in ("setup.log", "make-host-app.log", "sysext-approve.log", "flow-client.log", "curl.log"):
            if os.path.exists(self.log(name)):
                out.say(f"    {name[:-4]:20} {self.log(name)}", always=bool(kept))
        out.say(f"    {'environment':20} {self.log('environment.txt')} (the VX_ settings the demo gave)",
                always=bool(kept))
        if self.screenshots:
            out.say(f"  Photographs of the virtual screen (kept): {self.screenshots}", always=True)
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
        left = [p.name for p in self.programs if p.left()]
        strays = processes_with_environment("VX_SYSTEM_ROOT=" + self.root)
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.everything_stopped = not left and not strays
        if not self.everything_stopped:
            self.failure("not everything stopped: " + ", ".join(left + [f"pid {p}" for p in strays]))
        self.check_firewalls()

    def check_firewalls(self):
        """Nothing of ours may stay in any firewall: in the demo's namespace Selvane removes its rules when it
        stops (and the namespace goes with the demo); the machine's own firewall must show what it showed
        before the demo."""
        if self.real:
            left = demo_namespace.rules_of_ours()
            others = demo_namespace.others_inside()
            if others:
                self.failure("processes are left in the demo's network namespace: " + ", ".join(map(str, others)))
            elif left is None or left:
                # A SIGTERM ends Selvane without its provider's stop; the namespace ends with the demo, and so
                # does whatever is in its firewall.
                self.firewall.append("Selvane's rules stayed in the demo's namespace, where nothing but the demo is "
                                     "left, so they end with it")
            else:
                self.firewall.append("Selvane removed its rules from the demo's namespace")
        if self.machine_rules is None:
            return
        now = demo_namespace.rules_of_ours(self.machine_network)
        if now is None:
            self.failure("the machine's firewall could not be read at the end")
        elif now != self.machine_rules:
            self.failure("the machine's firewall changed: rules of ours are there now",
                         "\n".join(sorted(set(now) - set(self.machine_rules))))
        else:
            self.firewall.append("the machine's own firewall shows no rule of ours" +
                                 (" but those it showed before" if self.machine_rules else ", before or after"))

    def remove(self, interrupted):
        if self.keep or self.failures or interrupted:
            self.out.say(f"\n  The system root and the logs are kept in {self.work}", always=True)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def count_scanned(halvek_lines):
    """Processes that the engine reported in one scan, from the daemon's log of its scan callback."""
    return sum(1 for line in halvek_lines if line.startswith("QLD Controller: Scan: ") and "nObjectType: 2;" in line)


def draw_window(window, width=52):
    """A window that the headless back end described, drawn in text as a person would see it: its views from
    the top down (frames count from the bottom left), each centred; the button that Return presses marked."""
    views = []

    def collect(view):
        for sub in view.get("subviews", []):
            collect(sub)
            if sub.get("kind") in ("text", "button", "image"):
                views.append(sub)

    collect(window.get("content") or {})
    views.sort(key=lambda v: -(v["frame"][1] + v["frame"][3]))
    inner = width - 4
    lines = []
    for view in views:
        if view["kind"] == "text":
            texts = textwrap.wrap(view.get("text", ""), inner) or [""]
        elif view["kind"] == "image":
            texts = [f"(picture: {view.get('image')})"]
        else:
            default = " ⏎" if view.get("keyEquivalent") == "\r" else ""
            texts = [f"[ {view.get('title', '')}{default} ]"]
        lines += [t.center(inner) for t in texts]
    return ["┌" + "─" * (width - 2) + "┐"] + ["│ " + line + " │" for line in lines] + ["└" + "─" * (width - 2) + "┘"]


# ---- main ------------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--flow-socket", action="store_true")
    parser.add_argument("--virtual-screen", metavar="FOLDER")
    args = parser.parse_args()

    def interrupt(signum, _frame):
        raise Interrupted(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupt)

    if not os.path.exists(os.path.join(args.build_dir, "demo-programs.json")):
        print(f"vx demo: no build in {args.build_dir}; run scripts/demo without --no-build", file=sys.stderr)
        return 1
    demo = Demo(args.build_dir, args.quiet, args.keep,
                os.path.abspath(args.virtual_screen) if args.virtual_screen else None)
    demo.out.say(demo.out.paint("vx demo", "bold") + ": the whole system end to end on its built-in defaults, "
                 f"in the temporary system root {demo.root}")
    interrupted = None
    try:
        demo.choose_flow_road(args.flow_socket)
        demo.set_up_outside()
        if demo.screenshots:
            demo.start_virtual_screen()
        if demo.real:
            demo.set_up_network()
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
