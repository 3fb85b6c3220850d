"""optiswap-tango beside the plainest Tango device over pyserial (tango_minimal.py).

    tango_pyserial.py REPETITIONS CALLS EMULATOR

Each server runs with a file database on 127.0.0.1 and drives a nosepiece
emulator (EMULATOR, optiswap-emu) of its own on a pseudo-terminal, answering
at once and moving in no time. A DeviceProxy in this process reads Position,
and writes it and waits for the change event that gives the new position.
Prints a section of bench/RESULTS.md. OPTISWAP_LIBRARY names the library.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import serial
import tango

EMULATOR_OPTIONS = ["--answer-ms", "0", "--move-ms", "0"]
HERE = os.path.dirname(os.path.abspath(__file__))


def nosepiece(emulator, com):
    device = subprocess.Popen([emulator, "nikon", "--com", str(com), *EMULATOR_OPTIONS], stdout=subprocess.PIPE,
                              text=True)
    for line in device.stdout:
        if line.startswith(f"export OPTISWAP_COM{com}="):
            threading.Thread(target=device.stdout.read, daemon=True).start()  # its log, left unread
            return device, line.strip().split("=", 1)[1]
    raise RuntimeError("optiswap-emu did not start")


def server(folder, name, command, server_name, device_class, properties):
    database = os.path.join(folder, f"{name}.db")
    with open(database, "w") as file:
        file.write(f"{server_name}/bench/DEVICE/{device_class}: bench/{name}/1\n")
        for key, value in properties.items():
            file.write(f"bench/{name}/1->{key}: \"{value}\"\n")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen([sys.executable, *command, "bench", f"-file={database}",
                                "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        if "Ready to accept request" in line:
            threading.Thread(target=process.stdout.read, daemon=True).start()
            return process, tango.DeviceProxy(f"tango://127.0.0.1:{port}/bench/{name}/1#dbase=no")
    raise RuntimeError(f"{name} did not start")


class Mover:
    """Writes Position and waits for the change event that gives it, valid."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.arrived = threading.Event()
        self.expected = None
        self.target = 2  # it goes between positions 1 and 2
        self.lost = 0
        self.subscription = proxy.subscribe_event("Position", tango.EventType.CHANGE_EVENT, self._received)

    def _received(self, event):
        if (not event.err and event.attr_value.value == self.expected
                and event.attr_value.quality == tango.AttrQuality.ATTR_VALID):
            self.arrived.set()

    def move(self):
        self.target = 3 - self.target
        self.arrived.clear()
        self.expected = self.target
        self.proxy.write_attribute("Position", self.target)
        # Tango loses an event now and then (a client that missed a heartbeat
        # subscribes again); the move is then seen by a read.
        if not self.arrived.wait(1):
            self.lost += 1
            if self.proxy.read_attribute("Position").value != self.target:
                raise RuntimeError(f"{self.proxy.dev_name()} did not move to {self.target}")


def mean_per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def main():
    repetitions, calls, emulator = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    devices, servers = [], []
    with tempfile.TemporaryDirectory() as folder:
        try:
            proxies = {}
            for com, (name, command, server_name, device_class) in enumerate([
                    ("optiswap", ["-m", "optiswap.tango"], "optiswap-tango", "LensChanger"),
                    ("minimal", [os.path.join(HERE, "tango_minimal.py")], "tango_minimal", "MinimalNosepiece")],
                    start=90):
                device, path = nosepiece(emulator, com)
                devices.append(device)
                properties = {"Port": path, "Kind": "nikon"} if name == "optiswap" else {"Port": path}
                process, proxy = server(folder, name, command, server_name, device_class, properties)
                servers.append(process)
                proxies[name] = proxy
            for proxy in proxies.values():  # connections made before timing
                proxy.read_attribute("Position")
            times = {(name, case): [] for name in proxies for case in ("read", "write")}
            lost = dict.fromkeys(proxies, 0)
            for repetition in range(repetitions):
                order = list(proxies) if repetition % 2 == 0 else list(reversed(list(proxies)))
                for name in order:
                    proxy = proxies[name]
                    times[name, "read"].append(mean_per_call(lambda: proxy.read_attribute("Position"), calls))
                    # A subscription of its own for each repetition: in runs of a minute, a client's
                    # lasting subscription lost events and then crashed PyTango 9.3.6 now and then.
                    mover = Mover(proxy)
                    mover.move()
                    times[name, "write"].append(mean_per_call(mover.move, calls))
                    lost[name] += mover.lost
                    proxy.unsubscribe_event(mover.subscription)
        finally:
            for process in servers + devices:
                process.terminate()
                process.wait(10)

    def summary(name, case):
        values = times[name, case]
        return statistics.median(values), statistics.stdev(values) / statistics.mean(values)

    print("\n## The Tango server beside a minimal Tango device over pyserial\n")
    print(f"`bench/tango_pyserial.py`: `optiswap-tango` and the plainest PyTango device for a nosepiece over "
          f"pyserial (`bench/tango_minimal.py`: a read asks the nosepiece; a write sends the move, waits for its "
          f"confirmation and pushes Position's change event), each with a file database on 127.0.0.1 and a "
          f"nosepiece emulator of its own on a pseudo-terminal (`optiswap-emu nikon {' '.join(EMULATOR_OPTIONS)}`), "
          f"called by a `DeviceProxy` in another process, taking turns; the median over {repetitions} repetitions "
          f"of the mean time per call over {calls} calls. PyTango {tango.__version__}, pyserial "
          f"{serial.__version__}.\n")
    print("| Call | optiswap-tango | cv | minimal device | cv | Ratio | Target |")
    print("|---|---|---|---|---|---|---|")
    for case, title, bound in (("read", "`read_attribute(\"Position\")`", 1.0),
                               ("write", "`write_attribute(\"Position\", n)` until its change event", 1.2)):
        (ours, ours_cv), (minimal, minimal_cv) = summary("optiswap", case), summary("minimal", case)
        ratio = ours / minimal
        print(f"| {title} | {ours * 1e6:.0f} µs | {ours_cv:.0%} | {minimal * 1e6:.0f} µs | {minimal_cv:.0%} | "
              f"{ratio:.2f} | ≤ {bound:g} ×: {'met' if ratio <= bound else '**missed**'} |")
    print(f"\nEvents that did not come within 1 s, the move then seen by a read: optiswap-tango "
          f"{lost['optiswap']}, minimal device {lost['minimal']}, of {repetitions * calls} each; the median "
          f"leaves out the repetitions they slowed.")


if __name__ == "__main__":
    main()
