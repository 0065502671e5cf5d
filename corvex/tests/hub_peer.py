#!/usr/bin/python3
"""Plain socket clients of a running corvex, one scenario per run.

usage: hub_peer.py SCENARIO PORT
Prints PASS and exits 0 when every expectation held; otherwise prints what
failed and exits 1. Connects to 127.0.0.1 only.
"""

import socket
import sys
import threading
import time

HOST = "127.0.0.1"
LINE = 0x0001E240  # relay line 123456
SETTLE = 0.3  # time for corvex to take a registration or relay a line


def reg26(relay=LINE, mask=0x600, end=b"\n"):
    return b"%08x %08x %08x" % (0, relay, mask) + end


def reg17(relay=LINE, end=b"\n"):
    return b"%08x %08x" % (0, relay) + end


class Conn:
    def __init__(self, port, rcvbuf=None, first=None):
        deadline = time.time() + 10
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            try:
                s.connect((HOST, port))
                break
            except OSError:
                s.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s = s
        if first is not None:
            self.send(first)

    def send(self, data):
        self.s.sendall(data)

    def recv_exact(self, n, timeout=5.0):
        """Up to n bytes, whatever came within the time-out."""
        out = bytearray()
        deadline = time.time() + timeout
        while len(out) < n:
            left = deadline - time.time()
            if left <= 0:
                break
            self.s.settimeout(left)
            try:
                b = self.s.recv(min(1 << 20, n - len(out)))
            except socket.timeout:
                break
            except ConnectionError:
                break
            if not b:
                break
            out += b
        return bytes(out)

    def recv_idle(self, quiet=SETTLE):
        """Everything that arrives until the line stays quiet for `quiet` s."""
        out = bytearray()
        while True:
            self.s.settimeout(quiet)
            try:
                b = self.s.recv(1 << 20)
            except (socket.timeout, ConnectionError):
                return bytes(out)
            if not b:
                return bytes(out)
            out += b

    def sees_eof(self, timeout=10.0):
        """Reads and throws away until the hub closes; False on time-out."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.s.settimeout(max(0.01, deadline - time.time()))
            try:
                b = self.s.recv(1 << 20)
            except socket.timeout:
                return False
            except ConnectionError:
                return True
            if not b:
                return True
        return False

    def close(self):
        self.s.close()


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


def expect_eq(got, want, what):
    if got != want:
        g = got if len(got) < 200 else got[:100] + b"..." + got[-50:]
        w = want if len(want) < 200 else want[:100] + b"..." + want[-50:]
        failures.append("%s: got %r (%d bytes), want %r (%d bytes)" % (what, g, len(got), w, len(want)))


def settle():
    time.sleep(SETTLE)


def scenario_registration(port):
    a = Conn(port, first=reg26())
    b = Conn(port, first=reg17())
    c = Conn(port, first=reg26(end=b"\r\n"))
    upper = Conn(port, first=b"00000000 0001E240 00000600\n")
    zero = Conn(port, first=reg26(relay=0))
    short = Conn(port, first=reg26()[:-2] + b"\n")  # 25 bytes
    long_ = Conn(port, first=b"00000000 0001e240 000006000\n")  # 27 bytes
    nonzero = Conn(port, first=b"00000001 0001e240 00000600\n")
    badid = Conn(port, first=b"00000000 0001e24x 00000600\n")
    other = Conn(port, first=reg26(relay=LINE + 1))
    settle()
    chat = b"f00002c8 aGVsbG8=\n"
    a.send(chat)
    expect_eq(b.recv_exact(len(chat)), chat, "17-byte form receives")
    expect_eq(c.recv_exact(len(chat)), chat, "CR LF form receives")
    expect_eq(upper.recv_exact(len(chat)), chat, "upper-case form receives")
    for name, x in (("sender", a), ("relay id 0", zero), ("25 bytes", short), ("27 bytes", long_),
                    ("first field 1", nonzero), ("bad relay id", badid), ("other line", other)):
        expect_eq(x.recv_idle(), b"", name + " receives nothing")
    # Unregistered clients' lines go nowhere; so do another line's.
    for x in (zero, short, nonzero, other):
        x.send(chat)
    settle()
    for name, x in (("a", a), ("b", b), ("c", c)):
        expect_eq(x.recv_idle(), b"", name + " gets nothing from unregistered or other-line clients")
    # A relay id of 0 leaves the client to register later.
    zero.send(reg17())
    settle()
    b.send(chat)
    expect_eq(zero.recv_exact(len(chat)), chat, "late registration receives")


def scenario_routing(port):
    s = Conn(port, first=reg26(mask=0))
    r600 = Conn(port, first=reg26(mask=0x600))
    r400 = Conn(port, first=reg26(mask=0x400))
    r200 = Conn(port, first=reg26(mask=0x200))
    rall = Conn(port, first=reg17())
    rtop = Conn(port, first=reg26(mask=0xF00000FF))
    settle()
    probes = [
        (b"000000c8 bG93\n", set()),  # low byte only
        (b"f0000000 dG9w\n", set()),  # top bits only
        (b"00000464 c2Nhbg==\n", {"r600", "r400", "rall"}),
        (b"f00002c8 Y2hhdA==\n", {"r600", "r200", "rall"}),
        (b"F00002C8 VVBQRVI=\n", {"r600", "r200", "rall"}),
        (b"08000000 Yml0Mjc=\n", {"rall"}),  # bit 27, inside the window
        (b"10000000 Yml0Mjg=\n", set()),  # bit 28, outside
        (b"f00002c8 Y3JsZg==\r\n", {"r600", "r200", "rall"}),  # CR LF unchanged
    ]
    want = {n: b"" for n in ("r600", "r400", "r200", "rall", "rtop")}
    for line, to in probes:
        s.send(line)
        for n in to:
            want[n] += line
        time.sleep(0.1)  # one read per probe
    for n, x in (("r600", r600), ("r400", r400), ("r200", r200), ("rall", rall), ("rtop", rtop)):
        expect_eq(x.recv_idle(), want[n], "receiver " + n)
    expect_eq(s.recv_idle(), b"", "sender gets no echo")


def scenario_multiline(port):
    s = Conn(port, first=reg26(mask=0))
    r200 = Conn(port, first=reg26(mask=0x200))
    r400 = Conn(port, first=reg26(mask=0x400))
    settle()
    chat, scan = b"f00002c8 aGk=\n", b"00000464 eJw=\r\n"
    s.send(chat + scan)  # one write, one read: one chunk
    expect_eq(r200.recv_exact(len(chat + scan)), chat + scan, "chat-first chunk to chat receivers")
    expect_eq(r400.recv_idle(), b"", "chat-first chunk not to scan receivers")
    s.send(scan + chat)
    expect_eq(r400.recv_exact(len(chat + scan)), scan + chat, "scan-first chunk to scan receivers")
    expect_eq(r200.recv_idle(), b"", "scan-first chunk not to chat receivers")
    # A line split over two writes is one line.
    s.send(b"f00002c8 c3Bs")
    time.sleep(0.1)
    s.send(b"aXQ=\n")
    whole = b"f00002c8 c3BsaXQ=\n"
    expect_eq(r200.recv_exact(len(whole)), whole, "line split across reads")


def scenario_same_read(port):
    r = Conn(port, first=reg26())
    settle()
    chat = b"f00002c8 Zmlyc3Q=\n"
    scan = b"00000464 c2Nhbg==\n"
    s = Conn(port, first=reg26() + chat + scan)
    expect_eq(r.recv_exact(len(chat + scan)), chat + scan, "lines behind the registration line")
    # Registration lines that follow are traffic, not a new registration.
    s.send(reg26(relay=LINE + 1) + chat)
    settle()
    r.send(chat)
    expect_eq(s.recv_exact(len(chat)), chat, "the first registration holds")


def scenario_overlong(port):
    s = Conn(port, first=reg26(mask=0))
    r = Conn(port, first=reg26())
    settle()
    s.send(b"f00002c8 " + b"Z" * 70000 + b"\n")  # Z: the remainder's class never reads
    settle()
    ok = b"f00002c8 b2s=\n"
    s.send(ok)
    expect_eq(r.recv_exact(len(ok)), ok, "the line after an over-long one")
    expect_eq(r.recv_idle(), b"", "nothing of the over-long line")
    # Exactly 65536 bytes with the LF are relayed whole.
    full = b"f00002c8 " + b"B" * (65536 - 10) + b"\n"
    s.send(full)
    expect_eq(r.recv_exact(len(full)), full, "a 65536-byte line")


def scenario_straddle(port):
    """32 KiB lines written as one stream, so that nearly every line straddles
    two of corvex's reads, reach every receiver whole and in order."""
    s = Conn(port, first=reg26(mask=0))
    chat = [Conn(port, first=reg26(mask=0x200)) for _ in range(2)]
    scan = Conn(port, first=reg26(mask=0x400))
    settle()
    lead = b"f00002c8 bGVhZA==\n"  # puts the line ends off the read boundaries
    lines = [b"f00002c8 %06d " % i + bytes([65 + i % 26]) * (32768 - 17) + b"\n" for i in range(40)]
    want = lead + b"".join(lines)
    got = {}

    def read(i, c):
        got[i] = c.recv_exact(len(want), timeout=30)

    readers = [threading.Thread(target=read, args=(i, c)) for i, c in enumerate(chat)]
    for t in readers:
        t.start()
    s.send(want)
    for t in readers:
        t.join()
    for i in range(len(chat)):
        expect_eq(got[i], want, "chat receiver %d gets every line whole and in order" % i)
    expect_eq(scan.recv_idle(), b"", "nothing for a receiver whose mask does not take them")
    # A client whose registration line straddles two reads behind a long
    # first line: the lines behind it in the same read are relayed.
    junk = b"x" * (32768 - 80 - 1) + b"\n" + b"y" * 99 + b"\n"  # the y line straddles
    after = b"f00002c8 YWZ0ZXI=\n"
    late = Conn(port, first=junk + reg26(mask=0) + after)
    expect_eq(chat[0].recv_exact(len(after)), after, "the line behind a late registration")
    late.close()


def scenario_overflow(port):
    s = Conn(port, first=reg26(mask=0))
    healthy = Conn(port, first=reg26())
    stuck = Conn(port, rcvbuf=4096, first=reg26())
    settle()
    count, size = 800, 32000
    lines = [b"f00002c8 %06d " % i + b"x" * (size - 17) + b"\n" for i in range(count)]
    got = []

    def read_all():
        got.append(healthy.recv_exact(count * size, timeout=60))

    t = threading.Thread(target=read_all)
    t.start()
    for line in lines:
        s.send(line)
        time.sleep(0.001)  # a pace the healthy reader keeps up with easily
    t.join()
    expect_eq(got[0], b"".join(lines), "the healthy receiver gets every line in order")
    expect(stuck.sees_eof(), "the stuck receiver is disconnected")
    # The sender and the healthy receiver carry on.
    after = b"f00002c8 YWZ0ZXI=\n"
    s.send(after)
    expect_eq(healthy.recv_exact(len(after)), after, "relay goes on after the drop")


def scenario_garbage(port):
    a = Conn(port, first=reg26())
    b = Conn(port, first=reg26())
    g = Conn(port, first=reg26(mask=0xFFFFFFFF))
    other = Conn(port, first=reg26(relay=LINE + 2))
    u = Conn(port)  # never registers
    settle()
    stop = threading.Event()
    sent, errors = [], []

    def chat():
        i = 0
        while not stop.is_set():
            line = b"f00002c8 %08d\n" % i
            a.send(line)
            sent.append(line)
            i += 1
            time.sleep(0.002)

    t = threading.Thread(target=chat)
    t.start()
    try:
        other.send(b"0000ffff " + b"\x00\xff\x80" * 20000)  # no LF at all
        other.send(b"Z" * 70000 + b"\n")
        other.send(bytes(range(256)) * 8 + b"\n")
        g.send(b"zzzzzzzz bad class\n")
        g.send(b"0000\n")
        g.send(b"\x00" * 9 + b"\n")
        g.send(reg26() * 2000)  # registration lines as traffic: class 0 reaches nobody
        u.send(reg26(relay=0) * 2000)
        u.send(b"\xff\xfe" * 40000)
        for _ in range(30):
            x = Conn(port, first=reg26() + b"f00002c8 eA==")
            x.close()
        late = Conn(port)
        late.send(b"0000000")
        late.close()
    except OSError as e:
        errors.append(str(e))
    time.sleep(0.5)
    stop.set()
    t.join()
    want = b"".join(sent)
    got = b.recv_exact(len(want), timeout=10)
    # b also gets g's and u's bytes only where their class routes to 0x600: none of the above.
    expect_eq(got, want, "chat between a and b is untouched")
    expect(not errors, "garbage could be sent: %s" % errors)
    expect_eq(b.recv_idle(), b"", "no garbage reaches b")
    fresh = Conn(port, first=reg26())
    settle()
    a.send(b"f00002c8 bGl2ZQ==\n")
    expect_eq(fresh.recv_exact(18), b"f00002c8 bGl2ZQ==\n", "corvex still relays")


def scenario_fdflood(port):
    """More connections than corvex has descriptors for, then normal work."""
    conns = [Conn(port) for _ in range(60)]
    time.sleep(0.5)
    for c in conns:
        c.close()
    time.sleep(1.0)
    r = Conn(port, first=reg26())
    s = Conn(port, first=reg26(mask=0))
    settle()
    chat = b"f00002c8 YmFjaw==\n"
    s.send(chat)
    expect_eq(r.recv_exact(len(chat)), chat, "relay works again once descriptors are free")


def scenario_idle(port):
    """Connects some clients and keeps them open until stdin closes."""
    conns = [Conn(port, first=reg26()), Conn(port, first=reg26()), Conn(port)]
    settle()
    print("CONNECTED", flush=True)
    sys.stdin.read()
    for c in conns:
        c.close()


def scenario_relayed(port):
    """Relays one last line, says so, and keeps the clients until stdin closes."""
    s = Conn(port, first=reg26(mask=0))
    r = Conn(port, first=reg17())
    # The registrations take effect in their own time: send until one arrives.
    probe = b"f00002c8 cHJvYmU=\n"
    deadline = time.time() + 10
    while time.time() < deadline:
        s.send(probe)
        if r.recv_exact(len(probe), timeout=0.2) == probe:
            break
    last = b"f00002c8 bGFzdA==\n"
    s.send(last)
    got = b""
    while time.time() < deadline and not got.endswith(last):
        more = r.recv_exact(1 << 16, timeout=0.2)
        got += more
    expect(got.endswith(last), "the last line is relayed")
    print("RELAYED", flush=True)
    sys.stdin.read()
    s.close()
    r.close()


SCENARIOS = {n[len("scenario_"):]: f for n, f in globals().items() if n.startswith("scenario_")}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in SCENARIOS:
        print("usage: hub_peer.py {%s} PORT" % ",".join(sorted(SCENARIOS)), file=sys.stderr)
        return 2
    SCENARIOS[sys.argv[1]](int(sys.argv[2]))
    if failures:
        for f in failures:
            print("FAIL " + f, flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
