#!/usr/bin/python3
"""The networked nosepiece across a real, impaired network.

Three hosts in network namespaces of the test's own: a terminal server (three
emulated nosepieces on pseudo-terminals, served by ser2net), the Tango
server (with a file database) driving the third, and the clients (the tool,
Python, a Tango client, the panel and its HTTP client). They meet on a VDE hub; the server's leg passes a
wirefilter (delay and jitter), its namespace's nftables drop packets (loss, a
partition). Every answer a client gets is checked against what the device
can be in: a position it could not be in is a wrong position.

    network_bench.py TOOL EMULATOR LIBRARY WORK_DIR    the bench (root); skipped (77) where namespaces can't be made
    network_bench.py client ...         one Python host, run inside the clients' namespace
    network_bench.py tango-client ...   one Tango client, likewise
    network_bench.py tango-watch ...    a Tango client that only listens to State and Status, likewise
    network_bench.py tango-poll ...     a Tango client that asks State and Status, and Position once ON, likewise
    network_bench.py panel-client ...   the panel's HTTP client, likewise
    network_bench.py delay-proxy ...    a proxy that delays both ways, run inside the server's namespace
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
POSITIONS = 6
HANG_UP = 1167
# A subnet of each bench's own: lines are locked machine-wide by their peer's
# address, whatever namespace the peer is in, so two benches at once must not meet.
SUBNET = "10.%d.%d." % divmod(os.getpid() % 65536, 256)
SERVER, CLIENT, TANGO = SUBNET + "2", SUBNET + "1", SUBNET + "3"
TANGO_PORT = 10000
# ser2net's accepters: raw TCP and RFC 2217 for each of the nosepieces, the
# third one the Tango server's.
RAW, RFC2217 = (4001, 4003, 4005), (4002, 4004, 4006)

# The bounds a failing call keeps (documented in docs/serial-ports.md and
# docs/nosepiece.md), with room for a loaded machine.
SLACK_MS = 500
BOUND_MS = {
    "get": 50 + 2000 + 50 + SLACK_MS,  # the answer budget, the longest round trip, taking in what waits
    "send": 1990 + SLACK_MS,           # the write bound of a 9-byte frame
    "wait": 2000 + SLACK_MS,           # the client's wait for a move
    "set": 2000 + 1990 + SLACK_MS,     # a write, then the wait
    "forward": 2000 + 1990 + SLACK_MS,
    "connect": 3000 + SLACK_MS,
    "move": 5000 + 3000 + SLACK_MS,    # the Tango device's MoveTimeout, its client's time-out
    "read": 3000 + SLACK_MS,           # a Tango client's time-out
}
RECONNECT_SECONDS = 1  # the Tango device's ReconnectSeconds


# ---------------------------------------------------------------- the client

def run_client(args):
    """A Python host: moves and queries, one JSON line a call, until its time or operations are up."""
    sys.path.insert(0, args.python)
    import optiswap

    rng = __import__("random").Random(args.seed)
    nosepiece = optiswap.Nikon(port=args.port)
    end = time.monotonic() + args.seconds
    done = 0
    connected = False

    def call(op, function, *arguments):
        nonlocal connected
        started = time.monotonic()
        line = {"op": op, "ok": True, "code": None, "t": time.time()}
        try:
            result = function(*arguments)
            if op == "get":
                line["position"] = result
        except optiswap.ChangerError as error:
            line.update(ok=False, code=error.code)
            if error.code == HANG_UP or op == "connect":
                connected = False
        line["ms"] = round((time.monotonic() - started) * 1000, 1)
        print(json.dumps(line), flush=True)
        return line["ok"]

    current = None
    while done < args.operations and time.monotonic() < end:
        if not connected:
            nosepiece.disconnect()
            connected = call("connect", nosepiece.connect)
            if not connected:
                time.sleep(0.2)  # a server that is down: ask again soon, as a host would
            continue
        target = rng.choice([p for p in range(POSITIONS) if p + 1 != current])
        hasty = args.host == "hasty" or (args.host == "mixed" and rng.random() < 0.5)
        if hasty:
            calls = [("send %d" % target, nosepiece.set_position, target, False), ("get", nosepiece.get_position),
                     ("wait", nosepiece.wait_for_move, args.wait)]
        else:
            calls = [("set %d" % target, nosepiece.set_position, target, True, args.wait),
                     ("get", nosepiece.get_position)]
        for op, function, *arguments in calls:
            if connected:
                call(op, function, *arguments)
                done += 1
        current = target + 1
    nosepiece.disconnect()
    return 0


def run_tango_client(args):
    """A Tango client: writes Position, waits for the move's State events, reads Position back.

    Nothing brings the device back but itself. Position numbers positions as
    the nosepiece does; its lines say "move N-1" for a move to N, as the
    library numbers it, for the checker."""
    import queue
    import tango

    rng = __import__("random").Random(args.seed)
    proxy = tango.DeviceProxy(args.device)
    proxy.set_timeout_millis(3000)
    states = queue.Queue()
    proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                          lambda event: event.err or states.put(event.attr_value.value))
    current, events = None, 0

    def line(op, ok, started, **more):
        print(json.dumps(dict(op=op, ok=ok, ms=round((time.monotonic() - started) * 1000, 1), **more)), flush=True)

    def reason(failure):
        return "%s: %s" % (failure.args[0].reason, failure.args[0].desc.splitlines()[0])

    end = time.monotonic() + args.seconds
    for _ in range(args.operations):
        if time.monotonic() > end:
            break
        target = rng.choice([p for p in range(1, POSITIONS + 1) if p != current])
        started = time.monotonic()
        try:
            proxy.Position = target
            # The move's MOVING, then ON once the nosepiece confirmed it (ALARM
            # or FAULT when it did not).
            seen = []
            settled = (tango.DevState.ON, tango.DevState.ALARM, tango.DevState.FAULT)
            while not any(state in settled for state in seen[1:]) and time.monotonic() - started < 10:
                try:
                    seen.append(states.get(timeout=0.5))
                    events += 1
                except queue.Empty:
                    # A server with a file database names its heartbeat by its host
                    # name, not as its clients spell it: some 20 s after subscribing
                    # they miss it, and events stop. The state is asked then.
                    if proxy.state() in settled:
                        break
            ok = proxy.state() == tango.DevState.ON
            line("move %d" % (target - 1), ok, started, events=len(seen),
                 **({} if ok else {"reason": proxy.status()}))
        except tango.DevFailed as failure:
            line("move %d" % (target - 1), False, started, reason=reason(failure))
            time.sleep(0.2)  # a refused write: try again soon, not at once
        started = time.monotonic()
        try:
            # The changer's position is what Position reads ATTR_VALID; ATTR_CHANGING
            # (still moving) is no position yet, and no failure either.
            reading = proxy.read_attribute("Position")
            if reading.quality == tango.AttrQuality.ATTR_VALID:
                current = reading.value
                line("read", True, started, position=current)
            elif reading.quality == tango.AttrQuality.ATTR_CHANGING:
                line("changing", True, started)
            else:
                line("read", False, started, reason="Position is %s, %s" % (reading.quality, proxy.state()))
        except tango.DevFailed as failure:
            line("read", False, started, reason=reason(failure))
    print(json.dumps({"op": "events", "ok": True, "count": events}), flush=True)
    return 0


def run_tango_watch(args):
    """Listens to the device's State and Status, one JSON line an event, until ended."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})  # before Tango's threads: sigwait takes it
    import tango

    proxy = tango.DeviceProxy(args.device)
    for name in ("State", "Status"):
        proxy.subscribe_event(name, tango.EventType.CHANGE_EVENT, lambda event, name=name: event.err or print(
            json.dumps({"op": name, "value": str(event.attr_value.value)}), flush=True))
    signal.sigwait({signal.SIGTERM})
    return 0


def run_tango_poll(args):
    """Asks the device its State and Status every tenth of a second, one JSON line when either changes,
    and reads Position once it is ON, and each time it is ON again after a FAULT, until ended.

    For a watch longer than events last (see run_tango_client): a partition
    beyond TCP's patience."""
    import tango

    proxy = tango.DeviceProxy(args.device)
    proxy.set_timeout_millis(6000)  # beyond a connect's bound, which the device may be busy with
    shown, unread = None, True
    while True:
        try:
            state, status = proxy.state(), proxy.status()
        except tango.DevFailed as failure:
            state, status = "unanswered", failure.args[0].desc.splitlines()[0]
        if (state, status) != shown:
            shown = (state, status)
            print(json.dumps({"op": "State", "value": str(state), "status": status}), flush=True)
            unread = unread or state == tango.DevState.FAULT
        if state == tango.DevState.ON and unread:
            started = time.monotonic()
            try:
                reading = proxy.read_attribute("Position")
                unread = reading.quality != tango.AttrQuality.ATTR_VALID
                print(json.dumps(dict(op="read", ok=not unread, ms=round((time.monotonic() - started) * 1000, 1),
                                      **({"reason": str(reading.quality)} if unread else
                                         {"position": reading.value}))), flush=True)
            except tango.DevFailed as failure:
                print(json.dumps({"op": "read", "ok": False, "ms": round((time.monotonic() - started) * 1000, 1),
                                  "reason": failure.args[0].desc.splitlines()[0]}), flush=True)
        time.sleep(0.1)


def run_panel_client(args):
    """The panel's HTTP client: moves through POST /api/move, reads GET /api/state.

    The panel numbers positions as the nosepiece does; its lines say "move N-1"
    for a move to N, as the library numbers it, for the checker."""
    import urllib.error
    import urllib.request

    rng = __import__("random").Random(args.seed)
    base, token = args.url.split("/#token=")
    current = None

    def call(path, body=None):
        request = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token},
                                         data=None if body is None else json.dumps(body).encode())
        if body is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as error:
            return json.load(error)

    for _ in range(args.operations):
        target = rng.choice([p for p in range(1, POSITIONS + 1) if p != current])
        started = time.monotonic()
        answer = call("/api/move", {"position": target})
        print(json.dumps({"op": "move %d" % (target - 1), "ok": answer["ok"],
                          "ms": round((time.monotonic() - started) * 1000, 1)}), flush=True)
        started = time.monotonic()
        state = call("/api/state")
        ok = state["source"] == "device"
        print(json.dumps({"op": "get", "ok": ok, "position": state["position"],
                          "ms": round((time.monotonic() - started) * 1000, 1)}), flush=True)
        current = state["position"]
    return 0


def run_delay_proxy(args):
    """A proxy on the terminal server's side of the socket: holds every byte back --delay-ms each way.

    The delay is in a process, as a tunnel's far end or a VPN endpoint puts
    it, so the clients' sockets see only their own link's round trip."""
    import queue
    import socket

    def address(text):
        host, port = text.rsplit(":", 1)
        return host, int(port)

    delay = args.delay_ms / 1000

    def take(source, pipe):
        try:
            while True:
                data = source.recv(4096)
                pipe.put((time.monotonic() + delay, data))
                if not data:
                    return
        except OSError:
            pipe.put((0, b""))

    def give(pipe, sink, ends):
        try:
            while True:
                due, data = pipe.get()
                time.sleep(max(0, due - time.monotonic()))
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in ends:
            end.close()

    listener = socket.create_server(address(args.listen))
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(address(args.to))
        for end in (client, server):
            end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for source, sink in ((client, server), (server, client)):
            pipe = queue.Queue()
            threading.Thread(target=take, args=(source, pipe), daemon=True).start()
            threading.Thread(target=give, args=(pipe, sink, (client, server)), daemon=True).start()


# --------------------------------------------------------------- the checker

class Tally:
    """What a run's calls came to: what the device could be in after each, and what it reported."""

    def __init__(self, name):
        self.name = name
        self.possible = None  # positions the device may be in; None: not known yet
        self.calls = self.right = self.wrong = self.failed = self.out_of_bound = 0
        self.hang_ups = 0
        self.events = None
        self.failed_ms = {}
        self.notes = []

    def take(self, line):
        op = line.get("op", line.get("operation"))
        if op == "events":
            self.events = line["count"]
        if op in ("events", "changing", "State", "Status"):
            return
        ok, ms = line["ok"], line.get("ms", 0)
        word = op.split()[0]
        self.calls += 1
        if not ok:
            self.failed += 1
            self.failed_ms[word] = max(self.failed_ms.get(word, 0), ms)
            code = line.get("code", line.get("error"))
            self.hang_ups += code == HANG_UP
            if "reason" in line and len(self.notes) < 3:
                self.notes.append("%s: %s" % (op, line["reason"]))
            if ms > BOUND_MS.get(word, 0):
                self.out_of_bound += 1
                self.notes.append("%s failed after %s ms, beyond its %d ms" % (op, ms, BOUND_MS[word]))
        if word in ("set", "send", "move"):
            moved_to = int(op.split()[1]) + 1
            # Written, it reaches the device before anything sent later: every
            # later answer comes after the move.
            if ok or self.possible is None:
                self.possible = {moved_to} if ok else None
            else:
                self.possible |= {moved_to}
        elif word == "forward":
            stepped = None if self.possible is None else {p % POSITIONS + 1 for p in self.possible}
            self.possible = stepped if ok or stepped is None else stepped | self.possible
        elif word in ("get", "read") and ok:
            position = line["position"]
            if self.possible is not None and position not in self.possible:
                self.wrong += 1
                self.notes.append("get reported %s where the device could be in %s" % (position, sorted(self.possible)))
            else:
                self.right += 1
            self.possible = {position}

    def summary(self):
        failed = ", ".join("%s %.0f" % item for item in sorted(self.failed_ms.items()))
        return ("%-34s %4d calls, %4d positions right, %d wrong, %3d failed (%d hang-ups)%s%s" %
                (self.name, self.calls, self.right, self.wrong, self.failed, self.hang_ups,
                 "" if self.events is None else ", %d State events" % self.events,
                 "; slowest failures (ms): " + failed if failed else ""))


# ----------------------------------------------------------------- the bench

class Bench:
    def __init__(self, programs, work):
        self.tool_path, self.emulator, self.library = programs
        self.work = work
        self.tag = "osw%d" % os.getpid()
        self.server_ns, self.client_ns, self.tango_ns = self.tag + "s", self.tag + "c", self.tag + "t"
        self.namespaces = []
        self.processes = []
        self.links = {}
        self.terminal = []
        self.failures = []
        self.figures = []

    # -- plumbing

    def run(self, *command):
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def start(self, command, ns=None, stdout=subprocess.DEVNULL):
        # stdin stays open: vde_switch and wirefilter end when it closes, so
        # they end with the bench whatever happens to it.
        prefix = ["ip", "netns", "exec", ns] if ns else []
        process = subprocess.Popen(prefix + command, stdin=subprocess.PIPE, stdout=stdout,
                                   stderr=subprocess.DEVNULL, text=True)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        # Whatever else comes, the namespaces go.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
        for process in reversed(self.processes):
            self.stop(process)
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        # The lock files of the server's lines that the clients killed here left.
        for path in glob.glob("/tmp/optiswap-line-server%%3A%s%%3A*" % SERVER):
            os.unlink(path)

    def await_path(self, path, process):
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not appear" % path)
            time.sleep(0.01)

    def listening(self, ns, port):
        output = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hltn", "sport = :%d" % port],
                                capture_output=True, text=True).stdout
        return output.strip() != ""

    # -- the network

    def make_network(self):
        hub = os.path.join(self.work, "hub")
        self.await_path(os.path.join(hub, "ctl"), self.start(["vde_switch", "--hub", "-s", hub]))
        for ns, address in ((self.server_ns, SERVER), (self.client_ns, CLIENT), (self.tango_ns, TANGO)):
            self.run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            switch = os.path.join(self.work, ns)
            self.await_path(os.path.join(switch, "ctl"), self.start(["vde_switch", "-s", switch, "-t", "tap0"], ns))
            self.run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "tap0")
            self.run("ip", "-n", ns, "link", "set", "tap0", "up")
            self.run("ip", "-n", ns, "link", "set", "lo", "up")
            self.links[ns] = None
            self.impair(ns, [])

    def impair(self, ns, wirefilter_options):
        """(Re)joins `ns`'s switch to the hub through a wirefilter with these options."""
        if self.links[ns] is not None:
            self.stop(self.links[ns])
        self.links[ns] = self.start(["wirefilter", "-v", os.path.join(self.work, ns) + ":" +
                                     os.path.join(self.work, "hub")] + wirefilter_options)

    def nft(self, rules):
        """Replaces the server namespace's filter with `rules` (nft syntax inside its chains)."""
        subprocess.run(["ip", "netns", "exec", self.server_ns, "nft", "delete", "table", "inet", "bench"],
                       stderr=subprocess.DEVNULL)
        if rules is None:
            return
        script = ("table inet bench {\n chain in { type filter hook input priority 0; %s; }\n"
                  " chain out { type filter hook output priority 0; %s; }\n}\n" % (rules, rules))
        subprocess.run(["ip", "netns", "exec", self.server_ns, "nft", "-f", "-"], input=script, text=True, check=True)

    # -- the terminal server

    def start_terminal_server(self, answer_jitter_ms=0):
        for process in self.terminal:
            self.stop(process)
        devices = []
        emulators = []
        for _ in RAW:
            emulator = self.start([self.emulator, "nikon",
                                   "--answer-jitter-ms", str(answer_jitter_ms)], stdout=subprocess.PIPE)
            # It says "slave: /dev/pts/N" on its second line.
            emulator.stdout.readline()
            devices.append(emulator.stdout.readline().split(": ", 1)[1].strip())
            # Its log is not read; drain it so that it never blocks.
            threading.Thread(target=emulator.stdout.read, daemon=True).start()
            emulators.append(emulator)
        self.devices = devices
        self.terminal = emulators + [self.start_ser2net()]

    def start_ser2net(self):
        config = os.path.join(self.work, "ser2net.yaml")
        with open(config, "w") as out:
            for device, raw, telnet in zip(self.devices, RAW, RFC2217):
                # Without nodelay ser2net holds an answer that follows another
                # until the first is acknowledged: a round trip and a delayed ACK more.
                # kickolduser: a host connecting again after a give-up takes the port at once, where ser2net
                # would refuse it until its own retransmissions found the dead connection gone.
                out.write("connection: &raw%d\n  accepter: tcp(nodelay),%s,%d\n  connector: serialdev,%s,9600n81,local\n"
                          "  options:\n    kickolduser: true\n" % (raw, SERVER, raw, device))
                out.write("connection: &telnet%d\n  accepter: telnet(rfc2217),tcp(nodelay),%s,%d\n"
                          "  connector: serialdev,%s,9600n81,local\n  options:\n    kickolduser: true\n"
                          % (telnet, SERVER, telnet, device))
        ser2net = self.start(["ser2net", "-n", "-d", "-c", config], self.server_ns)
        deadline = time.monotonic() + 10
        while not all(self.listening(self.server_ns, port) for port in RAW + RFC2217):
            if ser2net.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ser2net did not start")
            time.sleep(0.05)
        return ser2net

    def start_delay_proxy(self, port, to_port, delay_ms):
        """A delaying proxy in the server's namespace on `port`, in front of ser2net's `to_port`."""
        proxy = self.start(["/usr/bin/python3", os.path.abspath(__file__), "delay-proxy",
                            "--listen", "%s:%d" % (SERVER, port), "--to", "%s:%d" % (SERVER, to_port),
                            "--delay-ms", str(delay_ms)], self.server_ns, stdout=subprocess.PIPE)
        if proxy.stdout.readline().strip() != "listening":
            raise RuntimeError("the delaying proxy did not start")
        return proxy

    def restart_ser2net(self):
        self.stop(self.terminal[-1])
        self.terminal[-1] = self.start_ser2net()

    # -- the Tango server

    def start_tango(self):
        if getattr(self, "tango_server", None) is not None:
            self.stop(self.tango_server)
        database = os.path.join(self.work, "tango.db")
        with open(database, "w") as out:
            out.write("optiswap-tango/lab/DEVICE/LensChanger: lab/changer/1\n"
                      "lab/changer/1->Kind: nikon\nlab/changer/1->Port: %s\n"
                      "lab/changer/1->ReconnectSeconds: %d\n" % (url("tcp", 2), RECONNECT_SECONDS))
        env = dict(os.environ, OPTISWAP_LIBRARY=self.library, PYTHONPATH=os.path.join(SOURCE, "python"))
        server = subprocess.Popen(["ip", "netns", "exec", self.tango_ns, "/usr/bin/python3", "-m", "optiswap.tango",
                                   "lab", "-file=" + database, "-ORBendPoint", "giop:tcp:%s:%d" % (TANGO, TANGO_PORT)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=env)
        self.processes.append(server)
        for text in server.stdout:
            if "Ready to accept request" in text:
                break
        else:
            raise RuntimeError("the Tango server did not start")
        threading.Thread(target=server.stdout.read, daemon=True).start()
        self.tango_server = server

    def panel_client(self, port, operations, seed):
        panel = self.start([self.tool_path, "panel", "--device", "nikon", "--port", port], self.client_ns,
                           stdout=subprocess.PIPE)
        address = panel.stdout.readline().strip()
        command = ["ip", "netns", "exec", self.client_ns, "/usr/bin/python3", os.path.abspath(__file__),
                   "panel-client", "--url", address, "--operations", str(operations), "--seed", str(seed)]
        lines = Run(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)).finish()
        self.stop(panel)
        return lines

    def tango_client(self, operations, seed, seconds=3600):
        return self.tango_program("tango-client", "--operations", str(operations), "--seed", str(seed),
                                  "--seconds", str(seconds))

    def tango_program(self, mode, *options):
        command = ["ip", "netns", "exec", self.client_ns, "/usr/bin/python3", os.path.abspath(__file__),
                   mode, "--device", "tango://%s:%d/lab/changer/1#dbase=no" % (TANGO, TANGO_PORT)] + list(options)
        return Run(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))

    # -- the clients

    def python_client(self, port, host, operations=10**9, seconds=3600, seed=1, wait=2.0):
        env = dict(os.environ, OPTISWAP_LIBRARY=self.library)
        command = ["ip", "netns", "exec", self.client_ns, "/usr/bin/python3", os.path.abspath(__file__), "client",
                   "--python", os.path.join(SOURCE, "python"), "--port", port, "--host", host,
                   "--operations", str(operations), "--seconds", str(seconds), "--seed", str(seed),
                   "--wait", str(wait)]
        return Run(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env))

    def tool(self, port, operations, wait_ms=2000):
        command = ["ip", "netns", "exec", self.client_ns, self.tool_path,
                   "--device", "nikon", "--port", port, "--json", "--wait-ms", str(wait_ms)] + operations
        return Run(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))

    # -- the verdicts

    def judge(self, name, lines, expect=None, bounded=True):
        tally = Tally(name)
        for line in lines:
            tally.take(line)
        self.figures.append(tally.summary())
        if tally.wrong or (bounded and tally.out_of_bound) or (expect is not None and not expect(tally)):
            self.failures.append(name + ": " + "; ".join(tally.notes[:5]))
        return tally


class Run:
    """A client's JSON lines, each stamped with when it arrived."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for text in self.process.stdout:
            line = json.loads(text)
            line["arrived"] = time.monotonic()
            self.lines.append(line)

    def await_lines(self, count, ceiling=60):
        deadline = time.monotonic() + ceiling
        while len(self.lines) < count and self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)

    def await_line(self, matches, start=0, ceiling=60):
        """The first line from `start` on that `matches`, or None."""
        deadline = time.monotonic() + ceiling
        while self.process.poll() is None and time.monotonic() < deadline:
            found = [line for line in self.lines[start:] if matches(line)]
            if found:
                return found[0]
            time.sleep(0.02)
        return None

    def finish(self, ceiling=300):
        self.process.wait(ceiling)
        self.reader.join(5)
        return self.lines

    def stop(self):
        self.process.terminate()
        return self.finish()


def url(kind, index=0):
    return "%s://%s:%d" % (kind, SERVER, (RAW if kind == "tcp" else RFC2217)[index])


def tool_ops(count, seed):
    """A tool's run of moves and queries: absolute moves, steps, a query after each."""
    rng = __import__("random").Random(seed)
    ops, current = [], None
    while len(ops) < count:
        if rng.random() < 0.25 and current is not None:
            ops += ["forward", "get"]
            current = current % POSITIONS + 1
        else:
            target = rng.choice([p for p in range(POSITIONS) if p + 1 != current])
            ops += ["set", str(target), "get"]
            current = target + 1
    return ops


def operations_of(lines):
    return [line for line in lines if line.get("op", line.get("operation")) != "connect"]


def phases(lines, start, end):
    """The calls that ended before `start`, between, and after `end`."""
    return ([line for line in lines if line["arrived"] < start], [line for line in lines if start <= line["arrived"] <= end],
            [line for line in lines if line["arrived"] > end])


def scenarios(bench):
    figures = bench.figures

    # A campus link: 40 ms each way, give or take 10.
    bench.impair(bench.server_ns, ["-d", "40+10"])
    bench.start_terminal_server()
    python = bench.python_client(url("tcp"), "careful", operations=120)
    tool = bench.tool(url("rfc2217", 1), tool_ops(60, 7))
    bench.start_tango()
    tango = bench.tango_client(30, 11)
    bench.judge("delay 40±10 ms, Python (tcp)", python.finish(), lambda t: t.failed == 0 and t.right >= 60)
    bench.judge("delay 40±10 ms, tool (rfc2217)", tool.finish(), lambda t: t.failed == 0 and t.right >= 20)
    bench.judge("delay 40±10 ms, panel over HTTP (tcp)", bench.panel_client(url("tcp", 1), 30, 14),
                lambda t: t.failed == 0 and t.right == 30)
    bench.judge("delay 40±10 ms, Tango client", tango.finish(),
                lambda t: t.failed == 0 and t.right == 30 and t.events >= 60)

    # The campaign: the device busy for up to 40 ms more on each query, on top of the link's delay.
    bench.start_terminal_server(answer_jitter_ms=40)
    hasty = bench.python_client(url("tcp", 0), "hasty", operations=600, seed=2)
    careful = bench.python_client(url("rfc2217", 1), "careful", operations=600, seed=3)
    for name, run in (("campaign, hasty host", hasty), ("campaign, careful host", careful)):
        tally = bench.judge(name + ", busy device", run.finish(), lambda t: t.calls >= 500 and t.right > 0)
        figures.append("    %d right answers, %d honest failures" % (tally.right, tally.failed))

    # 5 % of the packets lost each way, no delay.
    bench.impair(bench.server_ns, [])
    bench.start_terminal_server()
    bench.nft("meta l4proto tcp numgen random mod 100 < 5 drop")
    mixed = bench.python_client(url("tcp", 0), "mixed", operations=600, seed=4, wait=2.0)
    tool = bench.tool(url("rfc2217", 1), tool_ops(150, 8))
    bench.judge("5 % loss, Python (tcp), mixed host", mixed.finish(), lambda t: t.calls >= 500)
    bench.judge("5 % loss, tool (rfc2217)", tool.finish(), lambda t: t.calls >= 100)
    bench.nft(None)

    # A 10 s partition over the delayed link, then healing: the same connections go on.
    bench.impair(bench.server_ns, ["-d", "40+10"])
    python = bench.python_client(url("tcp", 0), "mixed", seconds=35, seed=5)
    tool = bench.tool(url("rfc2217", 1), tool_ops(400, 9), wait_ms=1000)
    bench.start_tango()
    tango = bench.tango_client(10**6, 12, seconds=30)
    python.await_lines(30)
    tango.await_lines(6)
    tool.await_lines(10)
    cut = time.monotonic()
    bench.nft("drop")
    time.sleep(10)  # the partition itself is what is under test
    bench.nft(None)
    healed = time.monotonic()
    python.await_lines(len(python.lines) + 60)
    for name, run in (("Python", python), ("tool", tool), ("Tango client", tango)):
        lines = run.stop() if name == "Python" else run.finish()
        before, during, after = phases(operations_of(lines), cut, healed)
        tally = bench.judge("partition 10 s, %s" % name, lines)
        works = [line for line in after if line["ok"] and line.get("op", line.get("operation")) in ("get", "read")]
        reconnects = sum(line.get("op") == "connect" for line in lines)
        recovered = works[0]["arrived"] - healed if works else None
        figures.append("    before %d calls (%d failed); during %d (%d failed, slowest %.0f ms); after %d (%d failed), "
                       "first position %s s after healing, %d connects" % (
                           len(before), sum(not l["ok"] for l in before), len(during),
                           sum(not l["ok"] for l in during), max([l["ms"] for l in during] or [0]),
                           len(after), sum(not l["ok"] for l in after),
                           "%.1f" % recovered if recovered is not None else "never", reconnects))
        if name == "Tango client":
            figures.append("    its failures during it: " + failures_by_reason(during))
        if recovered is None or reconnects > (name == "Python") or tally.hang_ups:
            bench.failures.append("partition 10 s, %s: no recovery on the same connection" % name)

    # The terminal server restarted: a hang-up, then the host connects again by itself.
    bench.impair(bench.server_ns, [])
    python = bench.python_client(url("tcp", 0), "careful", seconds=60, seed=6)
    tool = bench.tool(url("tcp", 1), tool_ops(600, 10), wait_ms=1000)
    python.await_lines(20)
    tool.await_lines(20)
    bench.restart_ser2net()
    back = time.monotonic()
    python.await_lines(len(python.lines) + 40)
    lines = python.stop()
    tool_lines = tool.finish()
    tally = bench.judge("ser2net restarted, Python", lines)
    connects = [line for line in lines if line.get("op") == "connect" and line["ok"]]
    again = [line for line in lines[lines.index(connects[-1]):] if line.get("op") == "get" and line["ok"]] \
        if len(connects) > 1 else []
    figures.append("    %d hang-ups, connected again %s s after ser2net was back, then %d positions right" % (
        tally.hang_ups, "%.1f" % (connects[-1]["arrived"] - back) if len(connects) > 1 else "never", len(again)))
    if tally.hang_ups == 0 or len(connects) < 2 or not again:
        bench.failures.append("ser2net restarted, Python: no hang-up or no recovery")
    tool_tally = bench.judge("ser2net restarted, tool", tool_lines)
    after = bench.tool(url("tcp", 1), ["get", "set", "3", "get"])
    after_tally = bench.judge("ser2net restarted, the tool's next run", after.finish(),
                              lambda t: t.failed == 0 and t.right == 2)
    figures.append("    the tool's run: %d calls, %d hang-ups; its next run: %d of %d calls ok" % (
        tool_tally.calls, tool_tally.hang_ups, after_tally.calls - after_tally.failed, after_tally.calls))
    if tool_tally.hang_ups == 0:
        bench.failures.append("ser2net restarted, tool: the hang-up was not reported (1167)")
    tango_client_after_restart(bench)
    delay_behind_the_socket(bench)
    partition_heals_promptly(bench)
    give_up_after_tcps_patience(bench)


def tango_client_after_restart(bench):
    """ser2net restarted under an idle Tango device: it sees the hang-up and is ON again by itself."""
    # A subscription starts with the values; events stop some 20 s after it
    # (see run_tango_client), so the watch is kept short.
    watch = bench.tango_program("tango-watch")
    subscribed = 0

    def state(value):
        return watch.await_line(lambda line: line["op"] == "State" and line["value"] == value, subscribed,
                                ceiling=10 + 2 * RECONNECT_SECONDS)

    ready = state("ON")  # after the restart above, once it reconnected
    subscribed = len(watch.lines)
    if not ready:
        watch.stop()
        bench.failures.append("ser2net restarted, Tango device: not ON again after the first restart: " +
                              "; ".join("%s %s" % (line["op"], line["value"]) for line in watch.lines))
        return
    stopped = time.monotonic()
    bench.stop(bench.terminal[-1])
    fault = state("FAULT")
    bench.terminal[-1] = bench.start_ser2net()
    back = time.monotonic()
    on = state("ON")
    watch.stop()
    lost = [line["value"] for line in watch.lines[subscribed:] if line["op"] == "Status" and "hung up" in line["value"]]
    bench.figures.append("    the Tango device, idle: FAULT %s s after ser2net stopped (%s), ON again %s s after it "
                         "was back, with no client's call" % (
                             "%.1f" % (fault["arrived"] - stopped) if fault else "never",
                             lost[0] if lost else "no hang-up seen",
                             "%.1f" % (on["arrived"] - back) if on else "never"))
    if not (fault and lost and on):
        bench.failures.append("ser2net restarted, Tango device: no hang-up seen, or not ON again by itself; it pushed: " +
                              "; ".join("%s %s" % (line["op"], line["value"]) for line in watch.lines))
    bench.judge("ser2net restarted, Tango client after it", bench.tango_client(6, 13).finish(),
                lambda t: t.failed == 0 and t.right == 6)


# How soon after a partition heals the first position comes, TCP's longest
# gap between retransmissions (1 s) and a query's wait beyond it.
HEALED_WITHIN_S = 3
# How soon after a partition beyond TCP's patience heals the Tango device is
# ON again at its position: a connect begun in the partition may run out its
# 3 s bound, ReconnectSeconds to the next Init, then a connect, a query and
# the client's next ask; twice that for a loaded machine.
TANGO_BACK_WITHIN_S = 2 * (3 + RECONNECT_SECONDS) + 2
# The delaying proxy's ports: in front of the first raw accepter and the second RFC 2217 one.
PROXY_PORTS = (5001, 5002)


def delay_behind_the_socket(bench):
    """The delay in a process on the server's side of the socket, as behind a tunnel or a VPN endpoint.

    The sockets' own round trip is the hub's, a fraction of a millisecond; the
    answers' is 60 or 120 ms. Every query is answered, with the right position."""
    bench.impair(bench.server_ns, [])
    bench.start_terminal_server()
    for delay_ms in (30, 60):
        proxies = [bench.start_delay_proxy(PROXY_PORTS[0], RAW[0], delay_ms),
                   bench.start_delay_proxy(PROXY_PORTS[1], RFC2217[1], delay_ms)]
        python = bench.python_client("tcp://%s:%d" % (SERVER, PROXY_PORTS[0]), "careful", operations=120,
                                     seed=30 + delay_ms)
        tool = bench.tool("rfc2217://%s:%d" % (SERVER, PROXY_PORTS[1]), tool_ops(60, delay_ms))
        for name, run in (("Python (tcp)", python), ("tool (rfc2217)", tool)):
            lines = run.finish()
            gets = [line for line in lines if line.get("op", line.get("operation")) == "get"]
            bench.judge("delay %d ms each way behind the socket, %s" % (delay_ms, name), lines,
                        lambda t, count=len(gets): t.failed == 0 and t.right == count)
            answered = sorted(line["ms"] for line in gets if line["ok"])
            bench.figures.append("    %d of %d queries answered, %s ms the median, %s ms the slowest" % (
                len(answered), len(gets), answered[len(answered) // 2] if answered else "-",
                answered[-1] if answered else "-"))
        for proxy in proxies:
            bench.stop(proxy)


def partition_heals_promptly(bench):
    """A 10 s partition that TCP rides out: the first position comes within a second or two of the link's return."""
    bench.impair(bench.server_ns, ["-d", "40+10"])
    bench.start_terminal_server()
    python = bench.python_client(url("tcp", 0), "careful", seconds=40, seed=50)
    tool = bench.tool(url("rfc2217", 1), tool_ops(400, 51), wait_ms=1000)
    python.await_lines(20)
    tool.await_lines(20)
    bench.nft("drop")
    time.sleep(10)  # the partition itself is what is under test
    bench.nft(None)
    healed = time.monotonic()

    def answered(line):
        return line.get("op", line.get("operation")) == "get" and line["ok"] and line["arrived"] > healed

    python.await_line(answered, ceiling=20)
    tool.await_line(answered, ceiling=20)
    for name, lines in (("Python (tcp)", python.stop()), ("tool (rfc2217)", tool.stop())):
        tally = bench.judge("partition 10 s, healed, %s" % name, lines)
        first = next((line for line in lines if answered(line)), None)
        bench.figures.append("    first position %s s after healing, %d hang-ups" % (
            "%.1f" % (first["arrived"] - healed) if first else "never", tally.hang_ups))
        if first is None or first["arrived"] - healed > HEALED_WITHIN_S or tally.hang_ups:
            bench.failures.append("partition 10 s, healed, %s: no position within %d s of healing, or a hang-up" % (
                name, HEALED_WITHIN_S))


def give_up_after_tcps_patience(bench):
    """A partition longer than TCP's patience, 30 s of unacknowledged data: the connection is given up.

    From the give-up on every call of a host that keeps its connection (the
    tool) fails with 1167; a host that connects again (Python) is answered
    once the link is back. The Tango device, asking its idle nosepiece every
    second, reports the hang-up (FAULT) and is ON again by itself once the
    link is back, at the position it was left in."""
    bench.impair(bench.server_ns, [])
    bench.start_terminal_server()
    python = bench.python_client(url("tcp", 0), "careful", seconds=150, seed=40)
    tool = bench.tool(url("tcp", 1), tool_ops(3000, 41), wait_ms=1000)
    # Once the device is ON again after ser2net's restart above, a few moves leave it at a position known.
    poll = bench.tango_program("tango-poll")
    poll.await_line(lambda line: line["op"] == "read" and line["ok"], ceiling=10 + 2 * RECONNECT_SECONDS)
    moved = bench.tango_client(4, 42).finish()
    python.await_lines(10)
    tool.await_lines(10)
    cut, polled = time.monotonic(), len(poll.lines)
    bench.nft("drop")
    # Once it has given up, the tool's calls fail at once: it may run out of them before the link is back.
    tool.await_line(lambda line: line.get("error") == HANG_UP, ceiling=60)
    python.await_line(lambda line: line.get("code") == HANG_UP, ceiling=30)
    poll.await_line(tango_hung_up, polled, ceiling=30)
    bench.nft(None)
    healed = time.monotonic()
    python.await_line(lambda line: line.get("op") == "get" and line["ok"] and line["arrived"] > healed, ceiling=60)
    poll.await_line(lambda line: line["op"] == "read" and line["ok"] and line["arrived"] > healed,
                    ceiling=max(0.1, healed + TANGO_BACK_WITHIN_S - time.monotonic()))
    tool_lines, python_lines = tool.stop(), python.stop()
    bench.judge("partition beyond TCP's patience, tool", tool_lines)
    gave_up = next((line for line in tool_lines if line.get("error") == HANG_UP), None)
    after = [line for line in tool_lines[tool_lines.index(gave_up):] if line["operation"] != "disconnect"] \
        if gave_up is not None else []
    hung_up = sum(line.get("error") == HANG_UP for line in after)
    bench.figures.append("    gave up %s s after the partition began; then %d calls, %d of them 1167" % (
        "%.1f" % (gave_up["arrived"] - cut) if gave_up else "never", len(after), hung_up))
    if gave_up is None or hung_up != len(after) or len(after) < 2:
        bench.failures.append("partition beyond TCP's patience, tool: not every call after the give-up was 1167")
    bench.judge("partition beyond TCP's patience, Python", python_lines)
    hang_up = next((line for line in python_lines if line.get("code") == HANG_UP), None)
    back = next((line for line in python_lines if line.get("op") == "get" and line["ok"] and line["arrived"] > healed),
                None)
    connects = sum(line.get("op") == "connect" for line in python_lines)
    bench.figures.append("    Python: hang-up %s s after the partition began, %d connects, first position %s s "
                         "after healing" % ("%.1f" % (hang_up["arrived"] - cut) if hang_up else "never", connects,
                                            "%.1f" % (back["arrived"] - healed) if back else "never"))
    if hang_up is None or back is None:
        bench.failures.append("partition beyond TCP's patience, Python: no hang-up, or no position once connected again")
    poll_lines = poll.stop()
    bench.judge("partition beyond TCP's patience, Tango device", sorted(moved + poll_lines, key=lambda l: l["arrived"]),
                lambda t: t.failed == 0)
    fault = next((line for line in poll_lines if tango_hung_up(line) and line["arrived"] > cut), None)
    on = next((line for line in poll_lines if line["op"] == "State" and line["value"] == "ON" and
               line["arrived"] > healed), None)
    back = next((line for line in poll_lines if line["op"] == "read" and line["ok"] and line["arrived"] > healed),
                None)
    bench.figures.append("    Tango device: FAULT %s s after the partition began (%s); ON %s s after healing, "
                         "its first position read %s s after healing, with no client's call" % (
                             "%.1f" % (fault["arrived"] - cut) if fault else "never",
                             fault["status"] if fault else "no hang-up seen",
                             "%.1f" % (on["arrived"] - healed) if on else "never",
                             "%.1f" % (back["arrived"] - healed) if back else "never"))
    if fault is None or back is None or back["arrived"] - healed > TANGO_BACK_WITHIN_S:
        bench.failures.append("partition beyond TCP's patience, Tango device: no hang-up seen, or no position "
                              "within %d s of healing; it went: %s" % (TANGO_BACK_WITHIN_S, "; ".join(
                                  "%s %s" % (line["value"], line["status"]) for line in poll_lines
                                  if line["op"] == "State")))


def tango_hung_up(line):
    return line["op"] == "State" and line["value"] == "FAULT" and "hung up" in line["status"]


def failures_by_reason(lines):
    """Each reason a call failed with: how many, the slowest."""
    reasons = {}
    for line in lines:
        if not line["ok"]:
            key = "%s: %s" % (line["op"].split()[0], line.get("reason", line.get("code")))
            count, slowest = reasons.get(key, (0, 0))
            reasons[key] = (count + 1, max(slowest, line["ms"]))
    return "; ".join("%s (%d, slowest %.0f ms)" % (key, count, slowest)
                     for key, (count, slowest) in sorted(reasons.items())) or "none"


def skip_reason():
    if os.geteuid() != 0:
        return "network namespaces need root"
    for program in ("ip", "ss", "nft", "vde_switch", "wirefilter", "ser2net"):
        if shutil.which(program) is None:
            return program + " is not installed"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the switches' tap devices"
    probe = "oswprobe%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stderr.strip()
    try:
        nft = subprocess.run(["ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe"],
                             capture_output=True, text=True)
        if nft.returncode != 0:
            return "nftables does not work in a namespace: " + nft.stderr.strip()
    finally:
        subprocess.run(["ip", "netns", "del", probe])
    return None


SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# The roles the bench starts itself in, inside a host's namespace: each one's
# function and options (those given as text are required, numbers are not).
ROLES = {
    "delay-proxy": (run_delay_proxy, {"--listen": str, "--to": str, "--delay-ms": int}),
    "panel-client": (run_panel_client, {"--url": str, "--operations": int, "--seed": int}),
    "tango-watch": (run_tango_watch, {"--device": str}),
    "tango-poll": (run_tango_poll, {"--device": str}),
    "tango-client": (run_tango_client, {"--device": str, "--operations": int, "--seed": int, "--seconds": float}),
    "client": (run_client, {"--python": str, "--port": str, "--host": str, "--operations": int,
                            "--seconds": float, "--seed": int, "--wait": float}),
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ROLES:
        run, options = ROLES[sys.argv[1]]
        parser = argparse.ArgumentParser(prog=sys.argv[1])
        for option, kind in options.items():
            parser.add_argument(option, type=kind, required=kind is str)
        return run(parser.parse_args(sys.argv[2:]))
    programs = [os.path.abspath(path) for path in sys.argv[1:4]]
    # The first `ip netns add` makes /run/netns a mount of its own, which
    # `ip netns del` leaves: it goes too, unless it was there before (or
    # another bench's namespaces are still in it).
    netns_was_mounted = netns_mounted()
    try:
        return bench_main(programs)
    finally:
        if not netns_was_mounted and netns_mounted():
            subprocess.run(["umount", "/run/netns"], stderr=subprocess.DEVNULL)


def netns_mounted():
    # A bind mount within one file system, as /run/netns is, escapes os.path.ismount.
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == "/run/netns" for line in mounts)


def bench_main(programs):
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIP
    # A ctest time-out or Ctrl-C ends the bench through its cleanup.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="network_bench.", dir=sys.argv[4])
    bench = Bench(programs, work)
    started = time.monotonic()
    try:
        bench.make_network()
        scenarios(bench)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(bench.figures))
    print("bench took %.0f s" % (time.monotonic() - started))
    for failure in bench.failures:
        print("FAILED: " + failure)
    return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())
