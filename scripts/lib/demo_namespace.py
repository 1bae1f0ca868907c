"""A network namespace of the demo's own, for real connections: whether this machine allows one, entering
it with a resolver of its own, and the firewall rules of ours that a namespace shows.

The demo enters it before it starts anything, so every program it starts lives there: the filter's rules,
the servers on ports 53, 80 and 443 and the connections stay off the machine's own network. Only loopback
is up in it. A mount namespace comes with it, in which /etc/resolv.conf names the demo's DNS server (as
`ip netns exec` gives a named namespace its own), so that programs resolve names the way they always do.
"""

import ctypes
import fcntl
import os
import shutil
import socket
import struct
import subprocess

CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1

# What the filter's rules are called (their chains and the jumps to them).
OUR_RULES = "vx-"

# One rule that sends TCP to a netfilter queue, in a chain of the probe's own.
_PROBE = b"""*filter
:vx-demo-probe - [0:0]
-A vx-demo-probe -p tcp -j NFQUEUE --queue-num 1 --queue-bypass
COMMIT
"""

_libc = ctypes.CDLL(None, use_errno=True)


def unavailable():
    """Why real connections cannot be made here; None when they can. The probe runs in a namespace that
    ends with it, so it leaves nothing behind."""
    if os.geteuid() != 0:
        return "the demo does not run as root"
    for tool in ("unshare", "nsenter", "iptables-restore", "iptables-save", "curl"):
        if not shutil.which(tool):
            return f"there is no {tool} here"
    if not os.path.exists("/etc/resolv.conf"):
        return "there is no /etc/resolv.conf to give the namespace a resolver of its own"
    namespace = _run(["unshare", "--net", "--mount", "true"])
    if namespace.returncode != 0:
        return "no network namespaces here (unshare -n: " + _last_line(namespace) + ")"
    queue = _run(["unshare", "--net", "iptables-restore"], _PROBE)
    if queue.returncode != 0:
        return "no NFQUEUE here (iptables: " + _last_line(queue) + ")"
    return None


def enter(folder):
    """Moves this process, which must not have started a thread yet, into a new network and mount namespace,
    with loopback up and the DNS server at 127.0.0.1 as its resolver; a descriptor of the machine's network
    namespace, for looking at its firewall later. Raises OSError."""
    machine = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    _check(_libc.unshare(CLONE_NEWNET | CLONE_NEWNS), "unshare")
    # Nothing mounted from here on reaches the machine's own mount namespace.
    _check(_libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    resolver = os.path.join(folder, "resolv.conf")
    with open(resolver, "w", encoding="utf-8") as f:
        f.write("# The demo's own namespace: its DNS server\nnameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
    _bind(resolver, "/etc/resolv.conf")
    # Hosts come from /etc/hosts and that server alone (no mDNS, no systemd-resolved outside the namespace).
    if os.path.exists("/etc/nsswitch.conf"):
        switch = os.path.join(folder, "nsswitch.conf")
        with open("/etc/nsswitch.conf", encoding="utf-8") as source, open(switch, "w", encoding="utf-8") as f:
            for line in source:
                f.write("hosts: files dns\n" if line.split(":")[0].strip() == "hosts" else line)
        _bind(switch, "/etc/nsswitch.conf")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))
    return machine


def rules_of_ours(machine=None):
    """The lines of iptables-save and ip6tables-save that name a chain of ours, in this process's namespace
    or, given its descriptor, in the machine's; None when they cannot be read."""
    lines = []
    for tool in ("iptables-save", "ip6tables-save"):
        if not shutil.which(tool):
            continue
        argv = [tool] if machine is None else ["nsenter", f"--net=/proc/{os.getpid()}/fd/{machine}", tool]
        result = _run(argv)
        if result.returncode != 0:
            return None
        lines += [f"{tool[:-5]}: {line}" for line in result.stdout.decode("utf-8", "replace").splitlines()
                  if OUR_RULES in line]
    return lines


def others_inside():
    """The processes other than this one that live in this process's network namespace."""
    ours = os.readlink("/proc/self/ns/net")
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if os.readlink(f"/proc/{name}/ns/net") == ours:
                    found.append(int(name))
            except OSError:
                continue  # gone, or a zombie: it holds no namespace any more
    return found


def _run(argv, stdin=b""):
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=30, start_new_session=True)


def _last_line(result):
    lines = (result.stderr or result.stdout).decode("utf-8", "replace").strip().splitlines()
    return lines[-1] if lines else f"status {result.returncode}"


def _check(status, what):
    if status != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def _bind(source, target):
    _check(_libc.mount(source.encode(), target.encode(), None, MS_BIND, None), f"mount --bind {source} {target}")
