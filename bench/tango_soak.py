"""optiswap-tango's memory over a soak: one server of four devices under moves and reads back to back, and
event subscribers coming and going.

    tango_soak.py [MINUTES]            (default 10)

The server runs with a file database on 127.0.0.1: a simulation, an emulated nosepiece, one with labels
and an emulated turret. A client thread for each device writes Position, waits for the move's end and
reads Position, Lens, State and Status, over and over; every 15 s a client process of its own subscribes
to Position, Lens and State of every device for 10 s. Prints the server's resident memory each minute,
and its growth per hour after the first minute. OPTISWAP_LIBRARY names the library.

A client subscribed through the `#dbase=no` form dies some 20 s after subscribing (cppTango 9.3's
keep-alive thread), whence subscribers that stay 10 s.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import tango
from tango import DevState

from tango_servers import OPTISWAP_TANGO, free_port, start, write_database

DEVICES = {"soak/changer/simulation": {"Kind": "simulation"},
           "soak/changer/nikon": {"Kind": "nikon", "Port": "\"emulate:nikon?move-ms=20\""},
           "soak/changer/labelled": {"Kind": "nikon", "Port": "\"emulate:nikon?move-ms=20\"",
                                     "Labels": "4x, 10x, 20x"},
           "soak/changer/turret": {"Kind": "turret", "Port": "emulate:turret", "MoveTime": "0.02"}}
SUBSCRIBED_SECONDS = 10
SUBSCRIBERS_EVERY = 15


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


def start_server(folder, port):
    database = os.path.join(folder, "tango.db")
    write_database(database, "optiswap-tango", "soak", "LensChanger", DEVICES)
    return start(OPTISWAP_TANGO, "soak", database, port)


def work(address, stop, counts):
    proxy = tango.DeviceProxy(address)
    number = 0
    while not stop.is_set():
        try:
            proxy.Position = 1 + number % 4
            while proxy.state() == DevState.MOVING:
                pass
            proxy.read_attribute("Position")
            proxy.read_attribute("Lens")
            proxy.status()
            counts[address] = counts.get(address, 0) + 1
        except tango.DevFailed:  # a refusal as another client is slow to see the move's end: go on
            pass
        number += 1


def subscriber(port):
    """A client process: subscribes to every device's events for SUBSCRIBED_SECONDS."""
    proxies = [tango.DeviceProxy(f"tango://127.0.0.1:{port}/{name}#dbase=no") for name in DEVICES]
    received = []
    for proxy in proxies:
        for attribute in ("Position", "Lens", "State"):
            proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, received.append)
    time.sleep(SUBSCRIBED_SECONDS)
    print(len(received), flush=True)
    os._exit(0)  # at once: a subscribed client's end now and then hangs in Tango's clean-up


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--subscriber":
        subscriber(int(sys.argv[2]))
        return
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    port = free_port()
    with tempfile.TemporaryDirectory() as folder:
        server = start_server(folder, port)
        stop, counts = threading.Event(), {}
        workers = [threading.Thread(target=work, args=(f"tango://127.0.0.1:{port}/{name}#dbase=no", stop, counts))
                   for name in DEVICES]
        for worker in workers:
            worker.start()
        started = time.monotonic()
        samples, subscribers, next_subscribers = [], [], started
        try:
            while time.monotonic() - started < minutes * 60:
                now = time.monotonic()
                if now >= next_subscribers:
                    subscribers.append(subprocess.Popen([sys.executable, __file__, "--subscriber", str(port)],
                                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                    next_subscribers += SUBSCRIBERS_EVERY
                if not samples or now - samples[-1][0] >= 60:
                    samples.append((now, resident_bytes(server.pid), sum(counts.values())))
                    print(f"{(now - started) / 60:4.1f} min: {samples[-1][1] / 2**20:6.1f} MiB, "
                          f"{samples[-1][2]} moves", flush=True)
                time.sleep(0.5)
            samples.append((time.monotonic(), resident_bytes(server.pid), sum(counts.values())))
        finally:
            stop.set()
            for worker in workers:
                worker.join()
            for process in subscribers:
                try:
                    process.wait(SUBSCRIBED_SECONDS * 3)
                except subprocess.TimeoutExpired:
                    process.kill()
            server.terminate()
            server.wait(30)
    (begun, before, moves_before), (ended, after, moves_after) = samples[min(1, len(samples) - 2)], samples[-1]
    hours = (ended - begun) / 3600
    print(f"\n{len(DEVICES)} devices, {minutes:g} min, {moves_after} moves, {len(subscribers)} subscribers: "
          f"{(after - before) / 2**20 / hours:+.1f} MiB per hour after the first minute "
          f"({(after - before) / max(moves_after - moves_before, 1):.0f} B per move); "
          f"{after / 2**20:.1f} MiB at the end")


if __name__ == "__main__":
    main()
