"""optiswap-tango with 1, 8 and 32 devices in one server, beside the minimal device (tango_minimal.py) as many.

    tango_devices.py REPETITIONS CALLS EMULATOR [COUNTS...]        (COUNTS default 1 8 32)

Each server runs with a file database on 127.0.0.1; each of its devices drives a nosepiece emulator
(EMULATOR, optiswap-emu) of its own on a pseudo-terminal, answering at once and moving in no time. A
DeviceProxy in this process reads the first device's Position, and writes it and waits for the change event
that gives the new position; the two servers of a count run side by side and take turns, repetition by
repetition, so that both meet the same load. Gives the server's threads (idle, and the most seen during the writes) and its
CPU time (all its threads, as schedstat counts it) per write, less what it uses idle in the same time: Tango's own
housekeeping and, for optiswap-tango, the idle nosepieces' query each second. Prints a section of
bench/RESULTS.md. OPTISWAP_LIBRARY names the library.
"""
import contextlib
import os
import statistics
import sys
import tempfile
import time

import tango

from tango_servers import EMULATOR_OPTIONS, HERE, OPTISWAP_TANGO, Mover, free_port, mean_per_call, nosepiece, \
    client, start, write_database

IDLE_SECONDS = 3
SERVERS = {"optiswap": (OPTISWAP_TANGO, "optiswap-tango", "LensChanger", {"Kind": "nikon"}),
           "minimal": ([os.path.join(HERE, "tango_minimal.py")], "tango_minimal", "MinimalNosepiece", {})}


def proc_stat(pid):
    """The seconds the process's threads ran on a CPU, to the nanosecond (its clock ticks are 10 ms)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError):  # a thread that ended meanwhile
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
    return total / 1e9


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def server(folder, name, count, paths):
    command, server_name, device_class, properties = SERVERS[name]
    database, port = os.path.join(folder, f"{name}-{count}.db"), free_port()
    devices = {f"bench/{name}/{number}": dict(properties, Port=path) for number, path in enumerate(paths, 1)}
    write_database(database, server_name, "bench", device_class, devices)
    return start(command, "bench", database, port), client(port, next(iter(devices)))


class Measured:
    """One server of `count` devices, each on an emulator of its own, and what was measured of it."""

    def __init__(self, folder, name, count, emulator):
        self.emulators, self.process = [], None
        paths = []
        try:
            for com in range(count):
                device, path = nosepiece(emulator, 100 + 100 * list(SERVERS).index(name) + com)
                self.emulators.append(device)
                paths.append(path)
            self.process, self.proxy = server(folder, name, count, paths)
        except BaseException:  # none of its processes outlives a server that did not start
            self.stop()
            raise
        self.proxy.read_attribute("Position")  # the connection is made before timing
        self.reads, self.writes, self.cpu = [], [], []

    def idle(self):
        self.idle_threads = self.most_threads = threads(self.process.pid)
        before = proc_stat(self.process.pid)
        time.sleep(IDLE_SECONDS)
        self.idle_cpu = (proc_stat(self.process.pid) - before) / IDLE_SECONDS

    def repetition(self, calls):
        self.reads.append(mean_per_call(lambda: self.proxy.read_attribute("Position"), calls))
        mover = Mover(self.proxy)
        mover.move()
        started, before = time.perf_counter(), proc_stat(self.process.pid)
        self.writes.append(mean_per_call(mover.move, calls))
        used = proc_stat(self.process.pid) - before - self.idle_cpu * (time.perf_counter() - started)
        self.cpu.append(used / calls)
        self.most_threads = max(self.most_threads, threads(self.process.pid))
        self.proxy.unsubscribe_event(mover.subscription)

    def stop(self):
        for each in ([self.process] if self.process else []) + self.emulators:
            each.terminate()
            each.wait(10)

    def figures(self):
        return {"idle threads": self.idle_threads, "most threads": self.most_threads,
                "read": statistics.median(self.reads), "write": statistics.median(self.writes),
                "cpu": statistics.median(self.cpu), "idle cpu": self.idle_cpu}


def measure(count, repetitions, calls, emulator):
    """Both servers of `count` devices, side by side, taking turns so that both meet the same load: their
    figures by name."""
    servers = {}
    with tempfile.TemporaryDirectory() as folder:
        try:
            for name in SERVERS:
                servers[name] = Measured(folder, name, count, emulator)
            time.sleep(1)  # every device's Init is over
            for each in servers.values():
                each.idle()
            for repetition in range(repetitions):
                order = list(servers.values())
                for each in order if repetition % 2 == 0 else reversed(order):
                    each.repetition(calls)
        finally:
            for each in servers.values():
                each.stop()
    return {name: each.figures() for name, each in servers.items()}


def main():
    repetitions, calls, emulator = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    counts = [int(count) for count in sys.argv[4:]] or [1, 8, 32]
    rows = {(name, count): figures for count in counts
            for name, figures in measure(count, repetitions, calls, emulator).items()}
    print("\n## The Tango server's cost by its number of devices\n")
    print(f"`bench/tango_devices.py {repetitions} {calls}`: one server of 1, 8 and 32 devices, `optiswap-tango` "
          f"(Kind nikon) and the minimal device of `bench/tango_minimal.py`, each device on a nosepiece emulator of "
          f"its own (`optiswap-emu nikon {' '.join(EMULATOR_OPTIONS)}`); a `DeviceProxy` in another process reads "
          f"the first device's Position, and writes it until its change event; the median over {repetitions} "
          f"repetitions of {calls} calls, the two servers running side by side and taking turns. Threads: the "
          f"server's, idle and the most seen after the writes. CPU per "
          f"write: the time the server's threads ran on a CPU (schedstat) over the writes, less its idle rate over "
          f"the same time, per write. PyTango {tango.__version__}.\n")
    print("| Devices | Server | Threads idle | Threads most | Read | Write until its event | CPU per write | "
          "CPU ratio | Idle CPU |")
    print("|---|---|---|---|---|---|---|---|---|")
    for count in counts:
        minimal = rows["minimal", count]
        for name in SERVERS:
            row = rows[name, count]
            print(f"| {count} | {name} | {row['idle threads']} | {row['most threads']} | {row['read'] * 1e6:.0f} µs | "
                  f"{row['write'] * 1e6:.0f} µs | {row['cpu'] * 1e6:.0f} µs | {row['cpu'] / minimal['cpu']:.2f} | "
                  f"{row['idle cpu'] * 100:.1f} % |")


if __name__ == "__main__":
    main()
