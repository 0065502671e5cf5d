#!/usr/bin/python3
"""A plain socket client of a running corvex, standing in for a hub tool.

usage: hub_chat_client.py PORT LINE_NO

Registers on relay line LINE_NO with the chat and scan-data mask, prints
CONNECTED, then prints every received chat text as "RX <text>" (line ends in
the text shown as \\n) and every other line as "RAWRX <line>". Each line read
from standard input is sent as a chat text, or as it stands when it begins
with "RAW ". Connects to 127.0.0.1 only.
"""

import base64
import socket
import sys
import threading
import time


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def reader(sock):
    buf = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            cls = None
            try:
                cls = int(line[:8], 16)
            except ValueError:
                pass
            if cls is not None and cls & 0x200 and cls & 0xFF == 0xC8:
                try:
                    text = base64.b64decode(line[9:], validate=True).decode("utf-8", "replace")
                    out("RX " + text.replace("\n", "\\n"))
                    continue
                except ValueError:
                    pass
            out("RAWRX " + line.decode("utf-8", "replace"))
    out("CLOSED")


def main():
    port, line_no = int(sys.argv[1]), int(sys.argv[2])
    deadline = time.time() + 10
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
            break
        except OSError:
            s.close()
            if time.time() > deadline:
                out("CONNECT FAILED")
                return 1
            time.sleep(0.05)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"%08x %08x %08x\n" % (0, line_no, 0x600))
    threading.Thread(target=reader, args=(s,), daemon=True).start()
    out("CONNECTED")
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line.startswith("RAW "):
            data = line[4:].encode("utf-8") + b"\n"
        else:
            data = b"f00002c8 " + base64.b64encode(line.encode("utf-8")) + b"\n"
        try:
            s.sendall(data)
        except OSError:
            break
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
