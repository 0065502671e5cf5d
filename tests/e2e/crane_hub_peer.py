#!/usr/bin/python3
"""A hub client for crane's system tests: registers on a relay line of a
running corvex on 127.0.0.1, prints CONNECTED, prints each received chat text
as "RX <text>", and sends each line read from standard input as a chat text.

usage: crane_hub_peer.py PORT LINE_NO
"""

import base64
import socket
import sys
import threading
import time

CHAT_CLASS = b"f00002c8"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def receive(sock):
    pending = b""
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            break
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line[:8].lower() == CHAT_CLASS:
                try:
                    say("RX " + base64.b64decode(line[9:], validate=True).decode("utf-8", "replace"))
                except ValueError:
                    say("BAD " + line.decode("utf-8", "replace"))
    say("CLOSED")


def main():
    port, line_no = int(sys.argv[1]), int(sys.argv[2])
    deadline = time.time() + 10
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.connect(("127.0.0.1", port))
            break
        except OSError:
            sock.close()
            if time.time() > deadline:
                say("CONNECT FAILED")
                return 1
            time.sleep(0.05)
    sock.sendall(b"%08x %08x %08x\n" % (0, line_no, 0x600))
    threading.Thread(target=receive, args=(sock,), daemon=True).start()
    say("CONNECTED")
    for line in sys.stdin:
        text = line.rstrip("\n").encode("utf-8")
        try:
            sock.sendall(CHAT_CLASS + b" " + base64.b64encode(text) + b"\n")
        except OSError:
            break
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
