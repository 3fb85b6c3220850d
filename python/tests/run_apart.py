"""Runs each test of a pytest file in a Python process of its own.

    run_apart.py FILE [PYTEST OPTIONS...]

A Tango client keeps something of every server it has subscribed to, and
cppTango's keep-alive thread crashes the client (SIGSEGV in
reconnect_to_zmq_channel) some ten seconds after a few such servers have
ended, unsubscribed or not. The Tango tests start a server for each test, so
no client may outlive its test."""
import subprocess
import sys


def main(path, *options):
    pytest = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *options]
    listing = subprocess.run([*pytest, "-q", "--collect-only", path], capture_output=True, text=True)
    # Each test by the file's own path, wherever pytest's root is.
    tests = [path + line[line.index("::"):] for line in listing.stdout.splitlines() if "::" in line]
    if listing.returncode or not tests:  # skipped as a whole (no Tango here), or broken: pytest says which
        return subprocess.run([*pytest, "-q", "-rs", path]).returncode
    failed = [test for test in tests if subprocess.run([*pytest, "-q", test]).returncode]
    print(f"{len(tests) - len(failed)} of {len(tests)} passed, each in a process of its own")
    for test in failed:
        print(f"FAILED {test}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
