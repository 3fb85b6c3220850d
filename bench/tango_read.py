"""Reading Position through the Tango server, against the direct Python call.

    tango_read.py REPETITIONS CALLS

Starts optiswap-tango with a file database on 127.0.0.1 serving an emulated
nosepiece (answering at once) and a simulation, reads Position through a
DeviceProxy, and get_position() of the same changers in this process; then
measures the server's CPU time while nobody calls it. Prints a section of
bench/RESULTS.md. OPTISWAP_LIBRARY names the library.
"""
import os
import statistics
import sys
import tempfile
import time

import tango

import optiswap
from tango_servers import OPTISWAP_TANGO, free_port, start, write_database

NOSEPIECE = "emulate:nikon?answer-ms=0"
IDLE_SECONDS = 5


def per_call(function, repetitions, calls):
    """The median over the repetitions of the mean time per call, and its cv."""
    means = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        means.append((time.perf_counter() - start) / calls)
    return statistics.median(means), statistics.stdev(means) / statistics.mean(means)


def server_cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def start_server(folder):
    database, port = os.path.join(folder, "tango.db"), free_port()
    write_database(database, "optiswap-tango", "bench", "LensChanger",
                   {"bench/changer/nikon": {"Kind": "nikon", "Port": NOSEPIECE},
                    "bench/changer/simulation": {"Kind": "simulation"}})
    return start(OPTISWAP_TANGO, "bench", database, port), port


def main():
    repetitions, calls = int(sys.argv[1]), int(sys.argv[2])
    os.environ["OPTISWAP_COM9"] = NOSEPIECE
    with tempfile.TemporaryDirectory() as folder:
        server, port = start_server(folder)
        try:
            rows = []
            for name, changer in (("nikon", optiswap.Nikon(port=9)), ("simulation", optiswap.Simulation())):
                proxy = tango.DeviceProxy(f"tango://127.0.0.1:{port}/bench/changer/{name}#dbase=no")
                changer.connect()
                proxy.read_attribute("Position")  # the connection is made before timing
                remote = per_call(lambda: proxy.read_attribute("Position"), repetitions, calls)
                direct = per_call(changer.get_position, repetitions, calls)
                changer.disconnect()
                rows.append((name, remote, direct))
            before = server_cpu_seconds(server.pid)
            time.sleep(IDLE_SECONDS)
            idle = server_cpu_seconds(server.pid) - before
        finally:
            server.terminate()
            server.wait(10)

    print("\n## Through the Tango server\n")
    print(f"`bench/tango_read.py`: `optiswap-tango` with a file database on 127.0.0.1, read by a `DeviceProxy` in "
          f"another process on the same machine, against `get_position()` of the same changer in this process; "
          f"the median over {repetitions} repetitions of the mean time per call over {calls} calls. The nosepiece "
          f"is `{NOSEPIECE}`, inside each process, so that a read through the server also asks the nosepiece. "
          f"PyTango {tango.__version__}.\n")
    print("| Changer | `proxy.read_attribute(\"Position\")` | cv | `get_position()` | cv | Tango's share |")
    print("|---|---|---|---|---|---|")
    titles = {"nikon": "Nosepiece, emulated, answering at once", "simulation": "Simulation"}
    for name, (remote, remote_cv), (direct, direct_cv) in rows:
        print(f"| {titles[name]} | {remote * 1e6:.0f} µs | {remote_cv:.0%} | {direct * 1e6:.1f} µs | "
              f"{direct_cv:.0%} | {(remote - direct) * 1e6:.0f} µs |")
    print(f"\nIdle, with nobody calling, the server used {idle * 1000:.0f} ms of CPU time in {IDLE_SECONDS} s: "
          "Tango's own housekeeping; the device polls nothing.")


if __name__ == "__main__":
    main()
