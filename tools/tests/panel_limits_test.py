#!/usr/bin/python3
"""What optiswap panel holds against anyone on the machine, on a simulated changer.

panel_limits_test.py TOOL [--wine-run WINE_RUN --prefix PREFIX] [--results JSON]

Headers as HTTP reads them, positions out of range, the connection cap, whole
time limits that a trickle of bytes does not extend, a second panel on a taken
address, the address line as a script reads it; on Linux also the panel out of
file descriptors and the memory of 1,000 stalled event clients. With
--wine-run the tool is the Windows one, run under Wine.
"""
import argparse
import json
import os
import re
import resource
import select
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

UNPROVEN_SLOTS = 16
UNPROVEN_LIMIT = 48  # while they are new
SILENT = 60
REQUEST_SLOTS = 64
REQUEST_SECONDS = 10
LINGER_SECONDS = 2
# What was measured, for --results (scripts/bench).
FIGURES = {}


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Panel:
    """optiswap panel on the simulation, its output read as bytes."""

    def __init__(self, command, limit_files=None, listen=None, env=None):
        extra = ["--listen", listen] if listen else []
        preexec = None
        if limit_files:
            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
        self.process = subprocess.Popen(command + ["panel", "--device", "simulation"] + extra, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True, preexec_fn=preexec, env=env)
        self.first = self.process.stdout.readline()
        url = self.first.decode().rstrip("\n")
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http":
            raise AssertionError("no address line: %r %r" % (self.first, self.process.stderr.read()))
        self.host, self.port = parts.hostname, parts.port
        self.token = parts.fragment.split("=", 1)[1]

    def connect(self, receive_buffer=None):
        connection = socket.socket()
        if receive_buffer:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        connection.settimeout(30)
        connection.connect((self.host, self.port))
        return connection

    def request_bytes(self, method, path, headers=None, body=b"", auth=True):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s:%d" % (self.host, self.port)]
        if auth:
            lines.append("Authorization: Bearer " + self.token)
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def ask(self, method, path, headers=None, body=b"", auth=True, connection=None):
        """One request; (status, headers, JSON or None). On `connection` when given, kept open."""
        own = connection is None
        connection = connection or self.connect()
        try:
            connection.sendall(self.request_bytes(method, path, headers, body, auth))
            return read_answer(connection)
        finally:
            if own:
                connection.close()

    def stop(self):
        os.killpg(self.process.pid, signal.SIGINT)
        rest = self.process.stdout.read()
        status = self.process.wait(timeout=30)
        check(status == 0, "exit status %d after Ctrl-C" % status)
        return rest


def read_answer(connection):
    """The status, headers and JSON body of one answer; None for a connection closed unanswered."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = {name.lower(): value for name, value in (line.split(": ", 1) for line in lines[1:])}
    length = int(headers.get("content-length", 0))
    while len(body) < length:
        chunk = connection.recv(65536)
        check(chunk, "the answer was cut short")
        body += chunk
    return int(lines[0].split()[1]), headers, json.loads(body) if body else None


def test_headers(panel):
    """Authorization and Content-Type read as HTTP says; positions out of range with their value."""
    move = json.dumps({"position": 2}).encode()
    cases = [
        # (Authorization, Content-Type, body, status, text in the answer)
        ("Bearer " + panel.token, "application/json", move, 200, ""),
        ("bearer " + panel.token, "application/json", move, 200, ""),
        ("BEARER  " + panel.token, "application/json", move, 200, ""),
        ("Bearer" + panel.token, "application/json", move, 401, "no token"),
        ("Basic " + panel.token, "application/json", move, 401, "no token"),
        ("bearer " + "0" * 64, "application/json", move, 401, "wrong token"),
        (None, "Application/JSON", move, 200, ""),
        (None, "application/json; charset=utf-8", move, 200, ""),
        (None, 'application/json;CHARSET="UTF-8"', move, 200, ""),
        (None, "application/json ; version=1 ;", move, 200, ""),
        (None, "application/jsonXYZ", move, 415, "application/json"),
        (None, "application/json-patch+json", move, 415, "application/json"),
        (None, "text/json", move, 415, "application/json"),
        (None, "application/json; charset=latin1", move, 415, "application/json"),
        (None, "application/json; charset", move, 415, "application/json"),
        (None, 'application/json; charset="utf-8', move, 415, "application/json"),
        (None, "application/json", b'{"position": 18446744073709551615}', 400,
         "position 18446744073709551615 is out of range 1 to 6"),
        (None, "application/json", b'{"position": 9223372036854775808}', 400,
         "position 9223372036854775808 is out of range 1 to 6"),
        (None, "application/json", b'{"position": -1}', 400, "position -1 is out of range 1 to 6"),
        (None, "application/json", b'{"position": 1e300}', 400, "position 1e+300 is out of range 1 to 6"),
        (None, "application/json", b'{"position": 2.5}', 400, "a whole number"),
        (None, "application/json", b'{"position": 3.0}', 200, ""),
    ]
    for authorization, content_type, body, expected, text in cases:
        headers = {"Content-Type": content_type}
        if authorization:
            headers["Authorization"] = authorization
        status, _, answer = panel.ask("POST", "/api/move", headers, body, auth=authorization is None)
        what = "%r, %r, %r" % (authorization, content_type, body)
        check(status == expected, "%s: %d %s, expected %d" % (what, status, answer, expected))
        check(text in json.dumps(answer), "%s: %s does not say %r" % (what, answer, text))

    # An origin is compared as HTTP compares it: scheme and host case-insensitively.
    origin = "HTTP://%s:%d" % (panel.host, panel.port)
    status, _, answer = panel.ask("POST", "/api/home", {"Origin": origin})
    check(status == 200 and answer["message"] == "home: ok (nothing moves: no hardware)", (status, answer))
    status, _, answer = panel.ask("POST", "/api/forward")
    check(answer["message"] == "forward: ok (nothing moves: no hardware)", answer)
    print("headers: %d cases ok" % len(cases))


def test_any_bytes(panel):
    """Bytes that are no UTF-8 in the path or a header are answered, never end the panel; cookies are read past."""
    host = ("%s:%d" % (panel.host, panel.port)).encode()
    bearer = b"Authorization: Bearer " + panel.token.encode()
    cases = [
        # (target, headers, status)
        (b"/api/\xff", [bearer], 404),
        (b"/api/changers/\xff\xfe/state", [bearer], 404),
        (b"/api/state?\xff=\xc3", [bearer], 200),
        (b"/api/state", [bearer, b"X-Name: \xff\xfe"], 200),
        (b"/api/state", [b"Authorization: Bearer \xff"], 401),
        (b"/\xff", [], 401),
        # Cookies as many as a browser keeps for a host, which any local page can set: read past.
        (b"/api/state", [bearer, b"Cookie: " + b"; ".join(b"c%d=%s" % (i, b"x" * 4000) for i in range(180))], 200),
    ]
    for target, headers, expected in cases:
        connection = panel.connect()
        connection.sendall(b"\r\n".join([b"GET " + target + b" HTTP/1.1", b"Host: " + host] + headers) + b"\r\n\r\n")
        answer = read_answer(connection)
        connection.close()
        check(answer is not None and answer[0] == expected and (answer[2] or {}).get("error", "") is not None,
              "%r: %s, expected %d" % (target, answer, expected))
    check(panel.ask("GET", "/api/state")[0] == 200, "the panel stopped answering")
    print("any bytes: %d requests answered" % len(cases))


def closed_by_panel(connection, deadline, trickle):
    """Seconds until the panel closes `connection` while it gets one byte of `trickle` a tenth of a second.

    After a closing answer the panel has ended its side already: only a
    refused byte shows that it closed the rest."""
    start = time.monotonic()
    connection.settimeout(0.1)
    ended = False  # the panel's side, by its FIN
    sent = 0
    while time.monotonic() < deadline:
        try:
            if ended:
                time.sleep(0.1)
            elif not connection.recv(4096):
                ended = True
        except socket.timeout:
            pass
        except ConnectionResetError:
            return time.monotonic() - start
        try:
            connection.send(trickle[sent % len(trickle):sent % len(trickle) + 1])
            sent += 1
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic() - start
    raise AssertionError("the panel kept a trickling connection open")


def test_trickle(panel):
    """One byte a tenth of a second neither keeps a request open nor the lingering after a closing answer."""
    results = {}

    def request():
        connection = panel.connect()
        results["request"] = closed_by_panel(connection, time.monotonic() + 3 * REQUEST_SECONDS,
                                             panel.request_bytes("GET", "/api/state", {"X-Slow": "y" * 4000}))
        connection.close()

    def linger():
        connection = panel.connect()
        connection.sendall(panel.request_bytes("GET", "/api/state", {"Connection": "close"}))
        answer = read_answer(connection)
        check(answer and answer[0] == 200, answer)
        results["linger"] = closed_by_panel(connection, time.monotonic() + 5 * LINGER_SECONDS, b"x")
        connection.close()

    threads = [threading.Thread(target=target) for target in (request, linger)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(set(results) == {"request", "linger"}, results)
    check(results["request"] >= REQUEST_SECONDS - 0.5 and results["linger"] >= LINGER_SECONDS - 0.5, results)
    FIGURES.update(request_s=results["request"], linger_s=results["linger"])
    print("trickle: a request closed after %.2f s, lingering after %.2f s" % (results["request"], results["linger"]))


def connections_closed(panel, connections):
    """Which of `connections` the panel has closed: a request with the token on each, answered or not."""
    return [panel.ask("GET", "/api/state", connection=connection) is None for connection in connections]


def test_connection_policy(panel):
    """Connections without the token hold a small share and are the first
    closed; proven ones past the slots give way to a newcomer."""
    # The share: 60 connections that send nothing. Once one more request is
    # answered, the panel has taken them all: the oldest are closed, down to
    # the share, or to the limit while they are new.
    silent = [panel.connect() for _ in range(SILENT)]
    check(panel.ask("GET", "/api/state")[0] == 200, "no answer beside %d silent connections" % SILENT)
    closed = connections_closed(panel, silent)
    for connection in silent:
        connection.close()
    kept = closed.count(False)
    check(closed == [True] * (SILENT - kept) + [False] * kept and UNPROVEN_SLOTS - 1 <= kept < UNPROVEN_LIMIT,
          "closed: %s" % closed)

    # Proven connections, each waiting after an answer: past the slots, the
    # one that waited longest is closed for the newcomer, which is answered.
    proven = []
    try:
        for _ in range(REQUEST_SLOTS + 4):
            connection = panel.connect()
            answer = panel.ask("GET", "/api/state", connection=connection)
            check(answer is not None and answer[0] == 200, "a request with the token found no slot: %s" % (answer,))
            proven.append(connection)
        closed = connections_closed(panel, proven)
        check(closed[:4] == [True] * 4 and not any(closed[4:]), "closed: %s" % closed)
    finally:
        for connection in proven:
            connection.close()
    FIGURES.update(unproven_slots=UNPROVEN_SLOTS, request_slots=REQUEST_SLOTS, silent=SILENT, silent_kept=kept)
    print("connection policy: %d of %d silent connections kept; proven ones past %d give way, oldest first" %
          (kept, SILENT, REQUEST_SLOTS))


class Flood:
    """Connections without the token, each opened again as soon as the panel closes it."""

    def __init__(self, panel, threads=4, each=32):
        self.panel, self.each, self.running, self.opened = panel, each, True, 0
        self.threads = [threading.Thread(target=self._hold, args=(i % 2 == 0,)) for i in range(threads)]
        for thread in self.threads:
            thread.start()

    def _open(self, ask):
        connection = self.panel.connect()
        if ask:  # a request without the token, answered 401
            connection.sendall(self.panel.request_bytes("GET", "/api/state", auth=False))
        self.opened += 1
        return connection

    def _hold(self, ask):
        connections = [self._open(ask) for _ in range(self.each)]
        while self.running:
            readable, _, _ = select.select(connections, [], [], 0.05)
            for connection in readable:
                try:
                    data = connection.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    connections.remove(connection)
                    connection.close()
                    connections.append(self._open(ask))
        for connection in connections:
            connection.close()

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()


def test_flood(panel):
    """128 connections without the token, re-opened whenever closed: every request with it is answered."""
    flood = Flood(panel)
    try:
        answers = [panel.ask("GET", "/api/state") for _ in range(53)]
    finally:
        flood.stop()
    served = sum(1 for answer in answers if answer is not None and answer[0] == 200)
    check(served == len(answers), "the token holder got %d of %d answers" % (served, len(answers)))
    FIGURES.update(flood_opened=flood.opened, flood_served=served, flood_asked=len(answers))
    print("flood: %d connections opened without the token; the token holder got %d of %d answers" %
          (flood.opened, served, len(answers)))


class Viewers:
    """Clients of the event stream, each read as it comes; the last seq each has seen."""

    def __init__(self, panel, count):
        self.seen = [0] * count
        self.changed = threading.Condition()
        self.sockets = []
        for _ in range(count):
            connection = panel.connect()
            connection.sendall(panel.request_bytes("GET", "/api/events"))
            connection.setblocking(False)
            self.sockets.append(connection)
        self.running = True
        self.closed = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        index = {connection: i for i, connection in enumerate(self.sockets)}
        tails = {connection: b"" for connection in self.sockets}
        selector = selectors.DefaultSelector()  # beyond select()'s 1024 descriptors
        for connection in self.sockets:
            selector.register(connection, selectors.EVENT_READ)
        while self.running and selector.get_map():
            for key, _ in selector.select(0.1):
                connection = key.fileobj
                try:
                    data = connection.recv(262144)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                if not data:
                    selector.unregister(connection)
                    with self.changed:
                        self.closed += 1
                        self.changed.notify_all()
                    continue
                text = tails[connection] + data
                seqs = [int(n) for n in re.findall(rb'"seq":(\d+)[,}]', text)]
                tails[connection] = text[-64:]
                if seqs:
                    with self.changed:
                        self.seen[index[connection]] = max(self.seen[index[connection]], max(seqs))
                        self.changed.notify_all()

    def wait_for(self, seq, timeout=60):
        deadline = time.monotonic() + timeout
        with self.changed:
            while min(self.seen) < seq:
                left = deadline - time.monotonic()
                check(left > 0 and self.closed == 0, "viewers behind: %d saw seq %d of %d, %d closed" %
                      (sum(1 for n in self.seen if n < seq), min(self.seen), seq, self.closed))
                self.changed.wait(left)

    def close(self):
        self.running = False
        self.thread.join()
        for connection in self.sockets:
            connection.close()


def test_viewers(panel, count=200):
    """A room: `count` viewers on the event stream, each making a move; every
    move is answered and every viewer sees every state."""
    viewers = Viewers(panel, count)
    try:
        viewers.wait_for(panel.ask("GET", "/api/state")[2]["seq"])
        for i in range(count):
            answer = panel.ask("POST", "/api/move", {"Content-Type": "application/json"},
                               json.dumps({"position": i % 6 + 1}).encode())
            check(answer is not None and answer[0] == 200, "move %d of %d viewers: %s" % (i + 1, count, answer))
        last = panel.ask("GET", "/api/state")[2]["seq"]
        viewers.wait_for(last)
    finally:
        viewers.close()
    FIGURES.update(viewers=count, viewer_moves=count)
    print("viewers: %d on the event stream, %d moves answered, each viewer saw seq %d" % (count, count, last))


def test_second_panel(command, panel, wine_prefix):
    """A second panel on a taken address says so and ends."""
    taken = "%s:%d" % (panel.host, panel.port)
    env = None
    if wine_prefix:
        # wine-run.sh holds its prefix for the first panel's run: the second uses the prefix it set up.
        env = dict(os.environ, WINEPREFIX=os.path.realpath(wine_prefix), WINEDEBUG="-all")
        command = ["wine", command[-1]]
    second = subprocess.run(command + ["panel", "--device", "simulation", "--listen", taken], capture_output=True,
                            timeout=120, env=env)
    check(second.returncode == 1 and second.stdout == b"", (second.returncode, second.stdout))
    message = second.stderr.decode().strip()
    check(message == "optiswap panel: cannot listen on %s: address already in use" % taken, message)
    check(panel.ask("GET", "/api/state")[0] == 200, "the first panel stopped answering")
    print("second panel: %s" % message)


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors(command):
    """Out of descriptors the panel waits instead of spinning, and answers again once some are back."""
    limit = 24
    panel = Panel(command, limit_files=limit)
    held = []
    try:
        pid = panel.process.pid
        while open_files(pid) < limit:
            connection = panel.connect()
            check(panel.ask("GET", "/api/state", connection=connection)[0] == 200, "not answered below the limit")
            held.append(connection)
        # Beyond: the connection waits in the listen queue with its request.
        waiting = panel.connect()
        waiting.sendall(panel.request_bytes("GET", "/api/state"))
        # The rate of a spinning loop needs a stretch of time to be seen.
        before, started = cpu_seconds(pid), time.monotonic()
        time.sleep(1.0)
        used = (cpu_seconds(pid) - before) / (time.monotonic() - started)
        check(used < 0.2, "the panel used %.0f %% of a core while out of descriptors" % (used * 100))
        released = time.monotonic()
        held.pop().close()
        answer = read_answer(waiting)
        back_in = time.monotonic() - released
        check(answer is not None and answer[0] == 200, answer)
        waiting.close()
    finally:
        for connection in held:
            connection.close()
    panel.stop()
    FIGURES.update(descriptors=limit, descriptor_connections=len(held) + 1, descriptor_cpu=used,
                   descriptor_back_ms=back_in * 1000)
    print("out of descriptors (limit %d, %d connections): %.1f %% of a core, answered %.0f ms after one came back" %
          (limit, len(held) + 1, used * 100, back_in * 1000))


def resident_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M).group(1))


def test_stalled_streams(command):
    """1,000 clients that open the event stream and never read: memory stays bounded, a reader keeps its stream."""
    # A build with AddressSanitizer keeps up to 256 MiB it freed; a little
    # leaves the resident memory the panel's own.
    asan = os.environ.get("ASAN_OPTIONS", "")
    panel = Panel(command, env=dict(os.environ, ASAN_OPTIONS=asan + (":" if asan else "") + "quarantine_size_mb=4"))
    pid = panel.process.pid
    reader = panel.connect()
    reader.sendall(panel.request_bytes("GET", "/api/events"))
    received = bytearray()
    reading = threading.Event()

    def read_events():
        reader.settimeout(None)
        while True:
            try:
                chunk = reader.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            received.extend(chunk)
            reading.set()
        received.extend(b"<closed>")

    threading.Thread(target=read_events, daemon=True).start()
    check(reading.wait(10), "the reader's stream never started")
    baseline = resident_kib(pid, "VmRSS")
    base_files = open_files(pid)
    flood = panel.connect()  # before the stalled ones take every place
    stalled = []
    for _ in range(1000):
        connection = panel.connect(receive_buffer=4096)
        try:
            connection.sendall(panel.request_bytes("GET", "/api/events"))
        except (BrokenPipeError, ConnectionResetError):
            pass
        stalled.append(connection)
    held = open_files(pid) - base_files - 1
    operations = 0
    deadline = time.monotonic() + 120
    # Events until the panel has dropped every stalled stream.
    while open_files(pid) > base_files + 1 and time.monotonic() < deadline:
        for position in range(1, 7):
            answer = panel.ask("POST", "/api/move", {"Content-Type": "application/json"},
                               json.dumps({"position": position}).encode(), connection=flood)
            check(answer and answer[0] == 200, answer)
            operations += 1
    peak = resident_kib(pid, "VmHWM")
    check(open_files(pid) <= base_files + 1, "%d stalled streams are still open" % (open_files(pid) - base_files))
    check(b"<closed>" not in received, "the reader's stream was dropped")
    seq = [int(n) for n in re.findall(rb'"seq":(\d+)', bytes(received[-200000:]))]
    for connection in stalled:
        connection.close()
    flood.close()
    reader.close()
    panel.stop()
    check(peak - baseline < 64 * 1024, "1,000 stalled clients took %d KiB" % (peak - baseline))
    FIGURES.update(stalled=1000, stalled_held=held, stalled_operations=operations, resident_kib=baseline,
                   peak_kib=peak)
    print("stalled streams: 1000 clients, %d open once connected; %d operations: resident %d KiB before, "
          "peak %d KiB (+%d KiB); the reader saw seq %d" % (held, operations, baseline, peak, peak - baseline,
                                                           max(seq) if seq else -1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--wine-run")
    parser.add_argument("--prefix")
    parser.add_argument("--results", help="where to write the bounds measured, as JSON")
    arguments = parser.parse_args()
    command = ([arguments.wine_run, arguments.prefix] if arguments.wine_run else []) + [arguments.tool]

    panel = Panel(command)
    try:
        # The address line is parseable as it is: a bare LF, no CR on the token.
        check(re.fullmatch(rb"http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}\n", panel.first), panel.first)
        test_headers(panel)
        test_any_bytes(panel)
        test_second_panel(command, panel, arguments.prefix)
        test_connection_policy(panel)
        test_flood(panel)
        test_viewers(panel)
        test_trickle(panel)
    finally:
        rest = panel.stop()
    # Later lines end as the console's text mode has them.
    check(rest == (b"disconnect: ok\r\n" if arguments.wine_run else b"disconnect: ok\n"), rest)
    if not arguments.wine_run:
        test_out_of_descriptors(command)
        test_stalled_streams(command)
    if arguments.results:
        with open(arguments.results, "w") as out:
            json.dump(FIGURES, out)
    print("optiswap panel limits passed%s" % (" under Wine" if arguments.wine_run else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
