#!/usr/bin/env python3
"""Times pyserial's Serial.write of the controllers' frames on a pseudo-terminal.

Usage: pyserial_write.py REPETITIONS CALLS

The terminal is set up as the C++ benchmarks set theirs up: the slave opened
by path as the port, the master drained as fast as it comes. For each frame
it times REPETITIONS runs of CALLS writes and prints, as JSON, the median over
the runs of the time per write in nanoseconds.
"""
import json
import os
import statistics
import sys
import time

import serial

FRAMES = {"turret_frame": b"xq##t2\r", "forward_frame": b"cRCW\r"}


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


def time_per_write(port, frame, repetitions, calls):
    write = port.write
    for _ in range(calls):  # warm up
        write(frame)
    runs = []
    for _ in range(repetitions):
        start = time.perf_counter_ns()
        for _ in range(calls):
            write(frame)
        runs.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(runs)


def main():
    repetitions, calls = int(sys.argv[1]), int(sys.argv[2])
    master, slave = os.openpty()
    drain_in_child(master, slave)
    os.close(master)
    port = serial.Serial(os.ttyname(slave))
    medians = {name: time_per_write(port, frame, repetitions, calls) for name, frame in FRAMES.items()}
    port.close()
    os.close(slave)
    os.wait()
    json.dump(medians, sys.stdout)
    print()


if __name__ == "__main__":
    main()
