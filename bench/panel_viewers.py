#!/usr/bin/python3
"""A room watching the panel: optiswap panel beside the plainest Python server.

panel_viewers.py TOOL [--viewers 200,1000] [--moves 200]

For each server, `optiswap panel --device simulation` and
bench/panel_minimal.py, and each count of viewers: that many clients of the
event stream (GET /api/events with the token), each read as it comes; then
moves one after another on one kept connection, each timed from its request
until every viewer has its final state. Reports, as JSON on standard output:
the viewers served (their stream open to the end), the moves answered, the
server's CPU time per move (user and system, all its threads, from /proc),
its resident memory with the viewers and at its peak, and the time from a
move's request to the last viewer having its state (median and maximum).
"""
import argparse
import http.client
import json
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M).group(1))


class Server:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        parts = urllib.parse.urlsplit(self.process.stdout.readline().decode().strip())
        self.host, self.port, self.token = parts.hostname, parts.port, parts.fragment.split("=", 1)[1]

    def stop(self):
        self.process.kill()
        self.process.wait()


class Viewers:
    """Event-stream clients; the last seq each has seen, and how many were closed."""

    def __init__(self, server, count):
        self.seen = [-1] * count
        self.closed = 0
        self.changed = threading.Condition()
        request = ("GET /api/events HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n\r\n" %
                   (server.host, server.port, server.token)).encode()
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        for i in range(count):
            connection = socket.create_connection((server.host, server.port))
            connection.sendall(request)
            connection.setblocking(False)
            self.selector.register(connection, selectors.EVENT_READ, [i, b""])
            self.sockets.append(connection)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            for key, _ in self.selector.select(0.1):
                try:
                    data = key.fileobj.recv(262144)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                    with self.changed:
                        self.closed += 1
                        self.changed.notify_all()
                    continue
                text = key.data[1] + data
                seqs = re.findall(rb'"seq": ?(\d+)[,}]', text)
                key.data[1] = text[-64:]
                if seqs:
                    with self.changed:
                        self.seen[key.data[0]] = max(self.seen[key.data[0]], int(seqs[-1]))
                        self.changed.notify_all()

    def wait_for(self, seq, timeout=60):
        """Whether every viewer still open has seen `seq` within the time-out."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while sum(1 for n in self.seen if n >= seq) + self.closed < len(self.seen):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
        return True

    def close(self):
        self.running = False
        self.thread.join()
        for connection in self.sockets:
            connection.close()


def measure(name, command, count, moves):
    server = Server(command)
    pid = server.process.pid
    try:
        client = http.client.HTTPConnection(server.host, server.port, timeout=30)
        headers = {"Authorization": "Bearer " + server.token, "Content-Type": "application/json"}
        client.request("GET", "/api/state", headers=headers)
        first = json.loads(client.getresponse().read())["seq"]
        viewers = Viewers(server, count)
        viewers.wait_for(first)
        resident = memory_kib(pid, "VmRSS")
        cpu = cpu_seconds(pid)
        latencies, answered = [], 0
        for i in range(moves):
            started = time.monotonic()
            client.request("POST", "/api/move", json.dumps({"position": i % 6 + 1}), headers)
            response = client.getresponse()
            answer = json.loads(response.read())
            if response.status == 200 and answer["ok"]:
                answered += 1
                if viewers.wait_for(answer["state"]["seq"]):
                    latencies.append((time.monotonic() - started) * 1000)
        cpu = cpu_seconds(pid) - cpu
        served = count - viewers.closed
        peak = memory_kib(pid, "VmHWM")
        viewers.close()
        client.close()
    finally:
        server.stop()
    return {"server": name, "viewers": count, "served": served, "moves": moves, "answered": answered,
            "cpu_ms_per_move": cpu * 1000 / moves, "resident_kib": resident, "peak_kib": peak,
            "fanout_ms_median": statistics.median(latencies) if latencies else None,
            "fanout_ms_max": max(latencies) if latencies else None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--viewers", default="200,1000")
    parser.add_argument("--moves", type=int, default=200)
    arguments = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    servers = [("optiswap panel", [arguments.tool, "panel", "--device", "simulation"]),
               ("minimal Python server", [sys.executable, os.path.join(HERE, "panel_minimal.py")])]
    results = []
    for count in (int(n) for n in arguments.viewers.split(",")):
        for name, command in servers:
            result = measure(name, command, count, arguments.moves)
            print("%(server)s, %(viewers)d viewers: %(served)d served, %(answered)d of %(moves)d moves, "
                  "%(cpu_ms_per_move).2f ms CPU a move, resident %(resident_kib)d KiB (peak %(peak_kib)d KiB), "
                  "to every viewer median %(fanout_ms_median)s ms" % result, file=sys.stderr)
            results.append(result)
    json.dump(results, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
