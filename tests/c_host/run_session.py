#!/usr/bin/python3
"""Runs the C host's nosepiece session against a peer that checks the bytes.

Usage:
  run_session.py native HOST
  run_session.py wine WINE_RUN PREFIX HOST

The peer holds the master of a pseudo-terminal whose slave the host opens as
COM7: through OPTISWAP_COM7 natively, through the Wine prefix's
dosdevices/com7 under Wine. It answers as a nosepiece would, then checks every
frame the host sent and every line the host printed. Before the session the
host runs once without a port (a simulation), which under Wine also makes the
prefix.
"""
import os
import subprocess
import sys
import threading
import tty

PORT = 7
SIMULATION_OUTPUT = """Optiswap {version}, C interface 6
connect: ok
set 2: ok
forward: ok
home: ok
disconnect: ok
"""
SESSION_OUTPUT = """Optiswap {version}, C interface 6
connect: ok
set 2: ok
get: 3
set 9: refused by the device (error 2)
get: 3
forward: ok
get: 4
backward: ok
get: 2
disconnect: ok
connect COM200: failed (no such port)
"""
EXPECTED_FRAMES = [b"cRDC3\r", b"rRAR\r", b"cRDC10\r", b"rRAR\r", b"cRCW\r", b"rRAR\r", b"cRCC\r", b"cRCC\r", b"rRAR\r"]


class Nosepiece(threading.Thread):
    """Answers position queries with the position the frames so far have set,
    acknowledges moves and steps, refuses positions beyond its six (error 2),
    and keeps every frame it receives."""

    def __init__(self, master):
        super().__init__(daemon=True)
        self.master = master
        self.frames = []
        self.position = 1

    def run(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.master, 256)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while b"\r" in pending:
                frame, pending = pending.split(b"\r", 1)
                self.frames.append(frame + b"\r")
                os.write(self.master, self.answer(frame))

    def answer(self, frame):
        if frame.startswith(b"cRDC"):
            if not 1 <= int(frame[4:]) <= 6:
                return b"nRDC2\r\n"
            self.position = int(frame[4:])
            return b"oRDC\r\n"
        if frame == b"cRCW":
            self.position = self.position % 6 + 1
            return b"oRCW\r\n"
        if frame == b"cRCC":
            self.position = (self.position - 2) % 6 + 1
            return b"oRCC\r\n"
        if frame == b"rRAR":
            return b"aRAR%d\r\n" % self.position
        return b"n" + frame[1:] + b"1\r\n"


def run(command, expected, env=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, env=env, timeout=120)
    printed = result.stdout.decode().replace("\r\n", "\n")
    if result.returncode != 0 or printed != expected:
        sys.exit(f"{' '.join(command)}\nexit {result.returncode}, printed:\n{printed}\nexpected exit 0, printed:\n{expected}")


def main():
    mode, host = sys.argv[1], sys.argv[-1]
    version = os.environ["OPTISWAP_EXPECTED_VERSION"]
    if mode == "wine":
        launcher = [sys.argv[2], sys.argv[3]]
        prefix = os.path.realpath(sys.argv[3])
    else:
        launcher = []
    run(launcher + [host], SIMULATION_OUTPUT.format(version=version))

    master, slave = os.openpty()
    tty.setraw(slave)
    device = Nosepiece(master)
    device.start()
    env = dict(os.environ)
    if mode == "wine":
        link = os.path.join(prefix, "dosdevices", f"com{PORT}")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
    else:
        env[f"OPTISWAP_COM{PORT}"] = os.ttyname(slave)
    try:
        run(launcher + [host, str(PORT)], SESSION_OUTPUT.format(version=version), env)
    finally:
        if mode == "wine":
            os.unlink(link)
    if device.frames != EXPECTED_FRAMES:
        sys.exit(f"the host sent {device.frames}\nexpected {EXPECTED_FRAMES}")
    print(f"{host}: session on COM{PORT} as expected, {len(device.frames)} frames")


if __name__ == "__main__":
    main()
