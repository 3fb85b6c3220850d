"""What the Tango server's tests do as clients: wait for a state, read from
several clients during a move, write from two clients at once."""
import socket
import threading
import time

import tango
from tango import DevState

CEILING = 30.0  # seconds: only a safety net, every wait ends on what it waits for


def until(condition, timeout=CEILING):
    """Whether `condition` came true in time; a request that fails on the way counts as not yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if condition():
                return True
        except tango.DevFailed:
            pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def in_threads(work, arguments):
    threads = [threading.Thread(target=work, args=each) for each in arguments]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def readers_during_a_move(name, clients):
    """Clients of their own, each in a thread, reading Position until the move is over: the qualities each read."""
    readings = [[] for _ in range(clients)]

    def read(seen):
        reader = tango.DeviceProxy(name)
        while reader.state() == DevState.MOVING or not seen:
            seen.append(reader.read_attribute("Position").quality)
    in_threads(read, [(seen,) for seen in readings])
    return readings


def write_at_once(writes):
    """Each (proxy, position) written in a thread of its own, all at one moment: position: "moved" or why not."""
    outcomes, start = {}, threading.Barrier(len(writes))

    def write(proxy, position):
        start.wait()
        try:
            proxy.Position = position
            outcomes[position] = "moved"
        except tango.DevFailed as failure:
            outcomes[position] = failure.args[0].desc
    in_threads(write, writes)
    return outcomes


def one_moved(outcomes):
    """The position that moved, when exactly one did and the other writes were refused as the changer was busy."""
    moved = [position for position, outcome in outcomes.items() if outcome == "moved"]
    assert len(moved) == 1, outcomes
    refusal = f"Nothing was sent: the changer is busy with the move to position {moved[0]}."
    assert [outcome for outcome in outcomes.values() if outcome != "moved"] == [refusal] * (len(outcomes) - 1)
    return moved[0]
