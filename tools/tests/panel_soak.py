#!/usr/bin/python3
"""The panel's soak: its memory and descriptors under moves and viewers, over time.

panel_soak.py EMULATOR TOOL [--minutes M] [--viewers V]

One panel on an emulated nosepiece on a pseudo-terminal. A client moves it
back to back, another reads its state back to back; V viewers read its event
stream all along, and one more opens the stream, reads its first state and
goes, again and again, as a page being reloaded does. Every 10 s it notes the
panel's resident memory (VmRSS) and descriptors; at the end it prints them
and the memory's growth per hour and per request, fitted over the samples
after the first fifth of the run (the warm-up: the frame log and the
allocator's pools filling). Run by `scripts/soak panel`; exits 1 when a
request failed or the panel ended.
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time

from panel_test import interrupt, start

SAMPLE_SECONDS = 10


def authorized(headers, token):
    """The panel's credential on a request of a script."""
    return dict(headers, Authorization="Bearer " + token)


class Load:
    """The clients of the panel, each on a thread of its own, until stopped."""

    def __init__(self, host, port, token):
        self.host, self.port, self.token = host, port, token
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.requests = 0
        self.moves = 0
        self.streams = 0
        self.failures = []

    def connection(self, timeout=30):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def headers(self, extra=None):
        return authorized(dict({"Host": "%s:%d" % (self.host, self.port)}, **(extra or {})), self.token)

    def count(self, what, status, expected):
        with self.lock:
            self.requests += 1
            if status != expected and len(self.failures) < 20:
                self.failures.append("%s: %d" % (what, status))

    def run(self, client):
        def loop():
            try:
                client()
            except Exception as error:  # noqa: BLE001 (the soak reports every failure)
                if not self.stopping.is_set():
                    with self.lock:
                        self.failures.append("%s: %r" % (client.__name__, error))
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        return thread

    def mover(self):
        connection = self.connection()
        position = 1
        while not self.stopping.is_set():
            position = position % 6 + 1
            body = json.dumps({"position": position})
            connection.request("POST", "/api/move", body, self.headers({"Content-Type": "application/json"}))
            response = connection.getresponse()
            response.read()
            self.count("move", response.status, 200)
            with self.lock:
                self.moves += 1

    def reader(self):
        connection = self.connection()
        while not self.stopping.is_set():
            connection.request("GET", "/api/state", headers=self.headers())
            response = connection.getresponse()
            response.read()
            self.count("state", response.status, 200)

    def viewer(self):
        connection = self.connection(timeout=None)
        connection.request("GET", "/api/events", headers=self.headers())
        response = connection.getresponse()
        while not self.stopping.is_set() and response.read1(65536):
            pass
        if not self.stopping.is_set():
            raise AssertionError("the event stream ended")

    def reloader(self):
        while not self.stopping.is_set():
            connection = self.connection()
            connection.request("GET", "/api/events", headers=self.headers())
            response = connection.getresponse()
            while b"event: state" not in response.read1(65536):
                pass
            connection.close()
            with self.lock:
                self.streams += 1


def drain(stream):
    for _ in stream:
        pass


def status_of(pid):
    """The panel's resident memory in KiB and its open descriptors."""
    with open("/proc/%d/status" % pid) as status:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def slope(points):
    """The least-squares slope of y over x."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread if spread else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("emulator")
    parser.add_argument("tool")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--viewers", type=int, default=20)
    arguments = parser.parse_args()

    # The emulator logs every frame: past its address that goes nowhere.
    emulator = subprocess.Popen([arguments.emulator, "nikon", "--positions", "6", "--move-ms", "20"],
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
    slave = next(line for line in emulator.stdout if line.startswith("slave: ")).split(": ", 1)[1].strip()
    threading.Thread(target=drain, args=(emulator.stdout,), daemon=True).start()
    panel, output = start([arguments.tool, "panel", "--device", "nikon", "--port", slave])
    try:
        match = re.match(r"http://([0-9.]+):(\d+)/.*token=([0-9a-f]{64})", output.wait_for(r"^http://"))
        load = Load(match.group(1), int(match.group(2)), match.group(3))
        for _ in range(arguments.viewers):
            load.run(load.viewer)
        for client in (load.mover, load.reader, load.reloader):
            load.run(client)

        began = time.monotonic()
        samples = []  # (seconds, requests, KiB, descriptors)
        print("%8s %10s %10s %6s" % ("seconds", "requests", "VmRSS KiB", "fds"))
        while True:
            now = time.monotonic() - began
            rss, descriptors = status_of(panel.pid)
            with load.lock:
                samples.append((now, load.requests, rss, descriptors))
                failures = list(load.failures)
            print("%8.0f %10d %10d %6d" % samples[-1], flush=True)
            if failures or panel.poll() is not None or now >= arguments.minutes * 60:
                break
            time.sleep(SAMPLE_SECONDS)
        load.stopping.set()
    finally:
        interrupt(panel)
        interrupt(emulator)

    if failures or len(samples) < 3:
        print("panel soak failed: %s" % (failures or "the panel ended"), file=sys.stderr)
        return 1
    settled = [sample for sample in samples if sample[0] >= samples[-1][0] / 5]
    per_second = slope([(seconds, kib) for seconds, _, kib, _ in settled])
    per_request = slope([(requests, kib * 1024) for _, requests, kib, _ in settled])
    seconds, requests, rss, descriptors = samples[-1]
    print("panel soak: %.1f min, %d requests (%.0f/s, %d of them moves), %d event streams opened and closed, "
          "%d viewers all along" % (seconds / 60, requests, requests / seconds, load.moves, load.streams,
                                    arguments.viewers))
    print("resident memory %d -> %d KiB (after warm-up %d), descriptors %d -> %d" %
          (samples[0][2], rss, settled[0][2], samples[0][3], descriptors))
    print("growth after warm-up: %.0f KiB per hour, %.2f bytes per request" % (per_second * 3600, per_request))
    return 0


if __name__ == "__main__":
    sys.exit(main())
