#!/usr/bin/env python3
"""A pseudo-terminal whose master is drained as fast as bytes come.

Usage: drained_pty.py

Prints the slave's path, then reads and discards what arrives until killed.
It holds a descriptor of the slave itself, so that the master stays readable
while the program under test has the port closed.
"""
import os
import sys
import tty

master, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
sys.stdout.close()
while os.read(master, 65536):
    pass
