#!/usr/bin/env python3
"""Times pyserial's Serial.write of the controllers' frames on a pseudo-terminal,
and the Python package's Nikon(...).forward(), which sends the forward frame.

Usage: pyserial_write.py REPETITIONS CALLS

The terminal is set up as the C++ benchmarks set theirs up: the slave opened
by path as the port, the master drained as fast as it comes. For each case it
times REPETITIONS runs of CALLS calls, the cases taking turns run by run, and
prints, as JSON, the median over the runs of the time per call in
nanoseconds. The package is imported from python/ of the source tree; the
library is the one OPTISWAP_LIBRARY names.
"""
import json
import os
import statistics
import sys
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import optiswap  # noqa: E402

FRAMES = {"turret_frame": b"xq##t2\r", "forward_frame": b"cRCW\r"}
PORT = 73


def drain_in_child(master, slave):
    """Reads the master in a child process until the last slave closes.

    A process, not a thread, so that the drain never waits for the
    interpreter lock that the timed loop holds."""
    if os.fork() == 0:
        os.close(slave)
        try:
            while os.read(master, 4096):
                pass
        except OSError:  # EIO: every slave descriptor is closed
            pass
        os._exit(0)


def time_run(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def main():
    repetitions, calls = int(sys.argv[1]), int(sys.argv[2])
    master, slave = os.openpty()
    drain_in_child(master, slave)
    os.close(master)
    os.environ[f"OPTISWAP_COM{PORT}"] = os.ttyname(slave)
    port = serial.Serial(os.ttyname(slave))
    nosepiece = optiswap.Nikon(port=PORT)
    nosepiece.connect()
    cases = {name: (lambda frame=frame: port.write(frame)) for name, frame in FRAMES.items()}
    # The drained line answers nothing: the send alone is measured.
    cases["python_forward"] = lambda: nosepiece.forward(wait=False)
    runs = {name: [] for name in cases}
    for name, call in cases.items():  # warm up
        time_run(call, calls)
    for _ in range(repetitions):
        for name, call in cases.items():
            runs[name].append(time_run(call, calls))
    nosepiece.disconnect()
    port.close()
    os.close(slave)
    os.wait()
    json.dump({name: statistics.median(times) for name, times in runs.items()}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
