#!/usr/bin/python3
"""Asks ser2net and pyserial's PortManager every com port control question and prints what each
answers, for tests/remote/NOTES.md.

    tests/remote/probe.py [ser2net|portmanager|both]

Each server serves a pseudo-terminal whose master end echoes; nothing but 127.0.0.1 is used.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM = 44
CMSPAR = 0o10000000000  # Linux; Python's termios lacks it
NAMES = {251: "WILL", 252: "WONT", 253: "DO", 254: "DONT"}


class PtyEcho:
    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        tty.setraw(self.slave)
        self.stop = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    continue
                os.write(self.master, data)

    def close_master(self):
        self.stop = True
        self.thread.join()
        os.close(self.master)

    def termios(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.slave)
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        parity = "n"
        if cflag & termios.PARENB:
            parity = "o" if cflag & termios.PARODD else "e"
            if cflag & CMSPAR:
                parity = "m" if cflag & termios.PARODD else "s"
        speeds = {getattr(termios, n): n[1:] for n in dir(termios) if n.startswith("B") and n[1:].isdigit()}
        # Linux's pty forces CS8 and clears PARENB, but keeps PARODD and CMSPAR.
        return "%s %d%s%d%s%s%s%s" % (speeds.get(ospeed, hex(ospeed)), size, parity,
                                  2 if cflag & termios.CSTOPB else 1,
                                  " parodd" if cflag & termios.PARODD else "",
                                  " cmspar" if cflag & CMSPAR else "",
                                  " crtscts" if cflag & termios.CRTSCTS else "",
                                  " ixon/ixoff" if iflag & termios.IXON and iflag & termios.IXOFF else "")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":
            return True
    return False


def wait_listening(port, proc):
    # Not by connecting: ser2net turns away a client that comes just after another went.
    deadline = time.time() + 10
    while time.time() < deadline:
        if listening(port):
            return
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        time.sleep(0.01)
    raise RuntimeError("no listener on %d" % port)


def start_ser2net(device, tmp):
    ports = {"rfc2217": free_port(), "raw": free_port(), "telnet": free_port()}
    stacks = {"rfc2217": "telnet(rfc2217),tcp", "raw": "tcp", "telnet": "telnet,tcp"}
    text = ""
    for name, port in ports.items():
        text += ("connection: &%s\n  accepter: %s,127.0.0.1,%d\n  timeout: 0\n"
                 "  connector: serialdev,%s,115200n81,local\n  options:\n    kickolduser: false\n"
                 % (name, stacks[name], port, device))
    config = os.path.join(tmp, "ser2net.yaml")
    open(config, "w").write(text)
    proc = subprocess.Popen(["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(tmp, "pid")],
                            stdin=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "err"), "w"))
    try:
        for port in ports.values():
            wait_listening(port, proc)
    except Exception:
        proc.kill()
        proc.wait()
        raise
    return proc, ports


def start_portmanager(device):
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "rfc2217_server.py"), device],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    port = int(proc.stdout.readline().split()[1])
    return proc, {"rfc2217": port}


def recv_for(sock, seconds):
    data = b""
    deadline = time.time() + seconds
    while True:
        left = deadline - time.time()
        if left <= 0:
            return data
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return data
        chunk = sock.recv(4096)
        if not chunk:
            return data + b"<EOF>"
        data += chunk


def show(data):
    out, i = [], 0
    while i < len(data):
        b = data[i]
        if data[i:i + 5] == b"<EOF>":
            out.append("EOF"); i += 5; continue
        if b == IAC and i + 2 < len(data) and data[i + 1] in NAMES:
            out.append("%s %d" % (NAMES[data[i + 1]], data[i + 2])); i += 3; continue
        if b == IAC and i + 1 < len(data) and data[i + 1] == SB:
            end = data.find(bytes([IAC, SE]), i)
            out.append("SB " + " ".join(str(x) for x in data[i + 2:end]) + " SE"); i = end + 2; continue
        out.append("%02x" % b); i += 1
    return ", ".join(out) or "(nothing)"


def sb(*values):
    body = bytes(values).replace(b"\xff", b"\xff\xff")
    return bytes([IAC, SB, COM]) + body + bytes([IAC, SE])


def baud(rate):
    return sb(1, *rate.to_bytes(4, "big"))


QUESTIONS = [
    ("SET-BAUDRATE 115200", baud(115200)),
    ("SET-BAUDRATE 123456", baud(123456)),
    ("SET-BAUDRATE 0 (query)", baud(0)),
    ("SET-BAUDRATE 9600", baud(9600)),
] + [("SET-DATASIZE %d" % n, sb(2, n)) for n in (5, 6, 7, 8, 0)] + [
    ("SET-PARITY %s" % n, sb(3, v)) for v, n in ((2, "odd"), (3, "even"), (4, "mark"), (5, "space"), (1, "none"), (0, "query"))
] + [("SET-STOPSIZE %s" % n, sb(4, v)) for v, n in ((2, "2"), (3, "1.5"), (1, "1"), (0, "query"))] + [
    ("SET-CONTROL %s" % n, sb(5, v)) for v, n in (
        (2, "xonxoff"), (3, "hardware"), (1, "none"), (0, "flow query"),
        (8, "DTR on"), (9, "DTR off"), (7, "DTR query"), (11, "RTS on"), (12, "RTS off"), (10, "RTS query"),
        (5, "BREAK on"), (6, "BREAK off"), (4, "BREAK query"))
] + [
    ("SET-LINESTATE-MASK 0", sb(10, 0)),
    ("SET-LINESTATE-MASK 0xff", sb(10, 0xff)),
    ("SET-MODEMSTATE-MASK 0", sb(11, 0)),
    ("SET-MODEMSTATE-MASK 0xff", sb(11, 0xff)),
    ("NOTIFY-MODEMSTATE (poll)", sb(7)),
    ("PURGE-DATA rx", sb(12, 1)),
    ("PURGE-DATA tx", sb(12, 2)),
    ("PURGE-DATA both", sb(12, 3)),
    ("FLOWCONTROL-SUSPEND", sb(8)),
    ("FLOWCONTROL-RESUME", sb(9)),
    ("SIGNATURE (query)", sb(0)),
]


def probe(name, pty, port):
    print("== %s, rfc2217 port" % name)
    c = socket.create_connection(("127.0.0.1", port), 2)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("greeting (0.5 s):", show(recv_for(c, 0.5)))
    c.sendall(bytes([IAC, WILL, COM, IAC, DO, COM, IAC, WILL, 0, IAC, DO, 0, IAC, DO, 3, IAC, WILL, 3]))
    print("answer to WILL/DO COM-PORT, BINARY, SGA:", show(recv_for(c, 0.5)))
    print("termios at start:", pty.termios())
    for label, request in QUESTIONS:
        c.sendall(request)
        start = time.time()
        got = recv_for(c, 0.3)
        print("%-26s -> %-40s | %s" % (label, show(got), pty.termios()))
    print("anything more within 2 s:", show(recv_for(c, 2.0)))
    c.sendall(baud(115200) + sb(2, 8) + sb(3, 1) + sb(4, 1) + sb(5, 1))
    print("five at once, in order?  ->", show(recv_for(c, 0.5)))
    # echo latency
    times = []
    for i in range(20):
        t = time.time()
        c.sendall(b"x")
        got = b""
        while got != b"x":
            got += c.recv(10)
        times.append((time.time() - t) * 1000)
    times.sort()
    print("echo of one byte: median %.2f ms, max %.2f ms" % (times[10], times[-1]))
    data = bytes(range(256))
    c.sendall(data.replace(b"\xff", b"\xff\xff"))
    got = b""
    deadline = time.time() + 3
    while len(got) < 257 and time.time() < deadline:
        got += recv_for(c, 0.2)
    print("0..255 (IAC doubled) comes back:", "doubled" if got == data.replace(b"\xff", b"\xff\xff") else repr(got[-8:]))
    c2 = socket.create_connection(("127.0.0.1", port), 2)
    print("second client gets (1 s):", show(recv_for(c2, 1.0)))
    c2.sendall(b"y")
    print("second client's 'y' echoed to it:", show(recv_for(c2, 0.5)), "| to first:", show(recv_for(c, 0.3)))
    c.sendall(b"z")
    print("first client still echoes:", show(recv_for(c, 0.5)))
    c.close()
    print("once the first goes, the second gets (1 s):", show(recv_for(c2, 1.0)))
    c2.close()
    time.sleep(0.5)
    c = socket.create_connection(("127.0.0.1", port), 2)
    recv_for(c, 0.5)
    return c


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "both"
    tmp = tempfile.mkdtemp()
    procs = []
    try:
        if which in ("ser2net", "both"):
            pty = PtyEcho()
            proc, ports = start_ser2net(pty.path, tmp)
            procs.append(proc)
            print("ser2net", subprocess.run(["ser2net", "-v"], capture_output=True, text=True).stdout.strip())
            c = probe("ser2net", pty, ports["rfc2217"])
            c.close()
            time.sleep(0.5)
            for kind in ("raw", "telnet"):
                c = socket.create_connection(("127.0.0.1", ports[kind]), 2)
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                print("%s accepter greeting: %s" % (kind, show(recv_for(c, 0.5))))
                times = []
                for i in range(20):
                    t = time.time()
                    c.sendall(b"x")
                    got = b""
                    while not got.endswith(b"x"):
                        got += c.recv(10)
                    times.append((time.time() - t) * 1000)
                times.sort()
                print("%s echo of one byte: median %.2f ms, max %.2f ms" % (kind, times[10], times[-1]))
                c.close()
                time.sleep(0.5)
            c = socket.create_connection(("127.0.0.1", ports["rfc2217"]), 2)
            recv_for(c, 0.5)
            pty.close_master()
            t = time.time()
            print("after the master closes, the client sees (2 s):", show(recv_for(c, 2.0)),
                  "after %.0f ms" % ((time.time() - t) * 1000))
            time.sleep(1)
            c = socket.create_connection(("127.0.0.1", ports["raw"]), 2)
            print("a new raw client 1 s later sees (1 s):", show(recv_for(c, 1.0)))
            print("ser2net still running:", proc.poll() is None)
            print("ser2net stderr:", open(os.path.join(tmp, "err")).read().strip() or "(empty)")
        if which in ("portmanager", "both"):
            pty = PtyEcho()
            proc, ports = start_portmanager(pty.path)
            procs.append(proc)
            import serial
            print("pyserial", serial.__version__)
            c = probe("PortManager", pty, ports["rfc2217"])
            pty.close_master()
            print("after the master closes, the client sees (2 s):", show(recv_for(c, 2.0)))
            try:
                c.sendall(b"after")
                print("and after sending:", show(recv_for(c, 1.0)))
            except OSError as e:
                print("and sending fails:", e)
            print("PortManager still running:", proc.poll() is None)
    finally:
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
