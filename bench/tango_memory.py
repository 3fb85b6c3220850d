"""The Tango server's memory under moves, reads, event subscribers and clients coming and going, beside the
plainest device doing the same.

    tango_memory.py [OPERATIONS]            (default 3000 of each kind)

Each device runs in a server process of its own (tango.test_context, no database): optiswap-tango's
LensChanger on a simulation and on an emulated nosepiece with labels, and a minimal device whose Position
is a number in memory that pushes its change event when written. After a warm-up of each kind of
operation, the server's resident memory is taken before and after OPERATIONS of that kind; a subscriber
(the test context's `#dbase=no` form) stays subscribed to Position and State throughout. Prints the
growth per 1000 operations. OPTISWAP_LIBRARY names the library.

A client subscribed through the `#dbase=no` form dies some 20 s after subscribing (cppTango 9.3's
keep-alive thread): each device's client, a process of its own, has to be done by then, some 4000
operations of each kind.
"""
import json
import multiprocessing
import subprocess
import sys
import time

import tango
from tango import AttrWriteType, DevState
from tango.server import Device, attribute
from tango.test_context import DeviceTestContext

from optiswap.tango import LensChanger

WARM_UP = 300


class MinimalChanger(Device):
    def init_device(self):
        super().init_device()
        self.position = 0
        self.set_change_event("Position", True, False)
        self.set_change_event("State", True, False)
        self.set_state(DevState.ON)

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE)
    def Position(self):
        return self.position

    @Position.write
    def Position(self, position):
        self.position = position
        self.push_change_event("Position", position)


DEVICES = [
    ("minimal device", MinimalChanger, {}),
    ("LensChanger, simulation", LensChanger, {"Kind": "simulation"}),
    ("LensChanger, emulated nosepiece, labelled", LensChanger,
     {"Kind": "nikon", "Port": "emulate:nikon?answer-ms=0&move-ms=0", "Labels": ["4x", "10x", "20x"]}),
]


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for {pid}")


def operations(proxy, access):
    def move(count):
        for number in range(count):
            proxy.Position = number % 4 + 1
            while proxy.state() == DevState.MOVING:
                pass

    def read(count):
        for _ in range(count):
            proxy.read_attribute("Position")
            proxy.state()
            proxy.status()

    def subscribe(count):
        for _ in range(count):
            proxy.unsubscribe_event(proxy.subscribe_event("Position", tango.EventType.CHANGE_EVENT,
                                                          lambda event: None))

    def connect(count):
        for _ in range(count):
            tango.DeviceProxy(access).state()

    return {"moves": move, "reads (Position, State, Status)": read, "subscribers": subscribe, "clients": connect}


def measure(title, device_class, properties, count, rows):
    context = DeviceTestContext(device_class, properties=properties, process=True, debug=0,
                                device_name="bench/memory/1")
    with context as proxy:
        pid = context.thread.pid
        received = []
        for name in ("Position", "State"):
            proxy.subscribe_event(name, tango.EventType.CHANGE_EVENT, received.append)
        started = time.monotonic()
        for kind, run in operations(proxy, context.get_device_access()).items():
            run(WARM_UP)
            before = resident_bytes(pid)
            run(count)
            rows.append((title, kind, (resident_bytes(pid) - before) / count * 1000))
        seconds = time.monotonic() - started
        errors = [event for event in received if event.err]
        print(f"{title}: {seconds:.0f} s, {len(received)} events received by the subscriber, "
              f"{len(errors)} errors", file=sys.stderr)
    return rows


def measured(device, count):
    """The rows of one device, measured by a client process of its own: a client does not outlive many
    servers of one name."""
    client = subprocess.run([sys.executable, __file__, str(count), str(device)], stdout=subprocess.PIPE,
                            text=True, check=True)
    return json.loads(client.stdout.splitlines()[-1])


def main():
    multiprocessing.set_start_method("spawn", force=True)  # a fork of a subscribed client hangs as it ends
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    if len(sys.argv) > 2:  # one device's client
        print(json.dumps(measure(*DEVICES[int(sys.argv[2])], count, [])))
        return
    rows = [row for device in range(len(DEVICES)) for row in measured(device, count)]
    print(f"\n## The Tango server's memory\n\n`bench/tango_memory.py {count}`: the server process's resident "
          f"memory's growth per 1000 operations, after {WARM_UP} of each kind, with one subscriber to Position "
          f"and State throughout; PyTango {tango.__version__}.\n")
    print("| Device | Operation | Growth per 1000 |\n|---|---|---|")
    for title, kind, growth in rows:
        print(f"| {title} | {kind} | {growth / 1024:.1f} KiB |")


if __name__ == "__main__":
    main()
