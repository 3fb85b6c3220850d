"""optiswap-tango beside the plainest Tango device over pyserial (tango_minimal.py).

    tango_pyserial.py REPETITIONS CALLS EMULATOR

Each server runs with a file database on 127.0.0.1 and drives a nosepiece
emulator (EMULATOR, optiswap-emu) of its own on a pseudo-terminal, answering
at once and moving in no time. A DeviceProxy in this process reads Position,
and writes it and waits for the change event that gives the new position.
Prints a section of bench/RESULTS.md. OPTISWAP_LIBRARY names the library.
"""
import os
import statistics
import sys
import tempfile

import serial
import tango

from tango_servers import EMULATOR_OPTIONS, HERE, OPTISWAP_TANGO, Mover, free_port, mean_per_call, nosepiece, \
    client, start, write_database

def main():
    repetitions, calls, emulator = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    devices, servers = [], []
    with tempfile.TemporaryDirectory() as folder:
        try:
            proxies = {}
            for com, (name, command, server_name, device_class) in enumerate([
                    ("optiswap", OPTISWAP_TANGO, "optiswap-tango", "LensChanger"),
                    ("minimal", [os.path.join(HERE, "tango_minimal.py")], "tango_minimal", "MinimalNosepiece")],
                    start=90):
                device, path = nosepiece(emulator, com)
                devices.append(device)
                properties = {"Port": path, "Kind": "nikon"} if name == "optiswap" else {"Port": path}
                database, port, device = os.path.join(folder, f"{name}.db"), free_port(), f"bench/{name}/1"
                write_database(database, server_name, "bench", device_class, {device: properties})
                servers.append(start(command, "bench", database, port))
                proxies[name] = client(port, device)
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
