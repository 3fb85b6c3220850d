#!/usr/bin/python3
"""The panel heals: a changer whose line hangs up or goes away is connected again by itself.

panel_heal_test.py EMULATOR TOOL [--wine-run WINE_RUN --prefix PREFIX]

Each changer is an emulated one on a pseudo-terminal, reached through a link
as a USB adapter is through its name. It is stopped (its line hangs up, the
link then points at nothing) and started again behind the same link; the
panel's state, read from its event stream, says the changer is reconnecting
and why, then that it is back, and a move then reaches the new device. The
nosepiece's loss is seen at rest, with no request; the turret answers
nothing, so the move that fails finds it. In headless Chromium the page
draws the nosepiece as reconnecting, then as back. With --wine-run the tool
is the Windows one, run under Wine, and the link is the prefix's COM port.
Exits 77 (skipped) without the emulator.
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from panel_test import browser, check, interrupt, start

# (kind, positions, how its loss is found, what its line carries for a move to 3, its COM port under Wine)
CASES = [
    ("nikon", 6, "at rest", "cRDC3", 11),
    ("turret", 4, "by a move", "xq##t3", 12),
]
TIMEOUT = 30


def authorized(headers, token):
    """The panel's credential on a request of a script."""
    return dict(headers, Authorization="Bearer " + token)


class Panel:
    def __init__(self, tool, kind, positions, port):
        self.process, self.output = start(tool + ["panel", "--device", kind, "--port", port,
                                                  "--positions", str(positions)])
        self.url = self.output.wait_for(r"^http://", timeout=60)
        match = re.match(r"http://([0-9.]+):(\d+)/.*token=([0-9a-f]{64})", self.url)
        check(match, self.url)
        self.host, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        self.states = []
        self.seen = 0  # states before this one are past
        self.changed = threading.Condition()
        threading.Thread(target=self._watch, daemon=True).start()

    def connection(self, method, path, body=None, timeout=TIMEOUT):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        headers = authorized({"Host": "%s:%d" % (self.host, self.port)}, self.token)
        if body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body, headers)
        return connection

    def post(self, path, body=None):
        connection = self.connection("POST", path, body)
        response = connection.getresponse()
        answer = json.loads(response.read())
        connection.close()
        return response.status, answer

    def _watch(self):
        """Every state the event stream sends, in order."""
        response = self.connection("GET", "/api/events", timeout=None).getresponse()
        event = None
        for line in iter(response.readline, b""):
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: ") and event == "state":
                with self.changed:
                    self.states.append(json.loads(line[len("data: "):]))
                    self.changed.notify_all()

    def wait_state(self, what, condition):
        """The first state after the one waited for last for which `condition` holds."""
        deadline = time.monotonic() + TIMEOUT
        with self.changed:
            while True:
                for index in range(self.seen, len(self.states)):
                    if condition(self.states[index]):
                        self.seen = index + 1
                        return self.states[index]
                left = deadline - time.monotonic()
                check(left > 0, "no state %s; the last: %s" % (what, self.states[-1:]))
                self.changed.wait(left)


class Line:
    """An emulated changer behind a link that always names its line."""

    def __init__(self, emulator, kind, positions, link):
        self.emulator, self.kind, self.positions, self.link = emulator, kind, positions, link
        self.process = self.log = None
        self.start()

    def start(self):
        self.process, self.log = start([self.emulator, self.kind, "--positions", str(self.positions)])
        slave = self.log.wait_for(r"^slave: ").split(": ", 1)[1]
        self._point(slave)

    def lose(self):
        """Stops the device and points the link at nothing: the pseudo-terminal
        let go of may be another's next one, which the panel must not take."""
        interrupt(self.process)
        self._point(self.link + ".gone")

    def _point(self, target):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(target, self.link)

    def stop(self):
        interrupt(self.process)


def reconnecting(reason):
    return lambda state: state["status"] == "reconnecting" and reason in state["message"] and \
        "connecting again every 2 s" in state["message"]


def back(state):
    return state["status"] == "ok" and state["message"].startswith("connected again")


def test_heals(emulator, tool, kind, positions, found, command, link, port, page):
    line = Line(emulator, kind, positions, link)
    panel = Panel(tool, kind, positions, port)
    try:
        panel.wait_state("connected", lambda state: state["message"] == "connected")
        if page:
            page.get(panel.url)
            page.wait_for(lambda: page.status() == "connected", "the page shows the changer")

        line.lose()
        if found == "at rest":
            lost = panel.wait_state("lost at rest", reconnecting("the device hung up"))
        else:
            status, answer = panel.post("/api/move", {"position": 3})
            check(status == 502 and answer["state"]["status"] == "reconnecting", (status, answer))
            check(re.search(r"^move 3: failed \(.*(the device hung up|I/O error)\)", answer["message"]), answer)
            lost = answer["state"]
        check(lost["position"] is None, "a lost line's position is not known: %s" % lost)
        # Tried again by itself: the link now names no port.
        panel.wait_state("saying the port is gone", reconnecting("no such port"))
        if page:
            page.wait_for(lambda: page.reconnecting() and "no such port" in page.status(), "the page shows the loss")
        status, answer = panel.post("/api/move", {"position": 3})
        check(status == 502 and reconnecting("no such port")(answer["state"]), (status, answer))

        line.start()
        state = panel.wait_state("back", back)
        if kind == "nikon":
            check(state["position"] == 1, "a new nosepiece is at its first position: %s" % state)
        if page:
            page.wait_for(lambda: not page.reconnecting() and page.status().startswith("connected again"),
                          "the page shows the changer back")
        status, answer = panel.post("/api/move", {"position": 3})
        check(status == 200 and answer["state"]["status"] == "ok" and answer["state"]["position"] == 3, answer)
        line.log.wait_for(r"-> %s" % re.escape(command))
        print("%s: lost %s, reconnecting, back, moved" % (kind, found))
    finally:
        interrupt(panel.process)
        line.stop()


class Page:
    """The panel's page in headless Chromium."""

    def __init__(self, folder):
        self.driver = browser(folder)

    def get(self, url):
        self.driver.get(url)

    def status(self):
        """The status line; empty before the first state has drawn the changer."""
        return self.driver.execute_script(
            "const line = document.querySelector('.changer .status'); return line ? line.textContent : '';")

    def reconnecting(self):
        return self.driver.execute_script("return document.querySelector('.changer.reconnecting') !== null;")

    def wait_for(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            check(time.monotonic() < deadline, "%s; status line: %r" % (what, self.status()))
            time.sleep(0.01)

    def quit(self):
        self.driver.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("emulator")
    parser.add_argument("tool")
    parser.add_argument("--wine-run")
    parser.add_argument("--prefix")
    arguments = parser.parse_args()
    if not os.access(arguments.emulator, os.X_OK):
        print("no %s: build the linux preset first" % arguments.emulator)
        return 77
    wine = [arguments.wine_run, arguments.prefix] if arguments.wine_run else []
    tool = wine + [arguments.tool]
    if wine:
        # Wine sets the prefix up on first use, before a link can go in it.
        subprocess.run(tool + ["--version"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as folder:
        page = Page(os.path.join(folder, "chromium"))
        try:
            for kind, positions, found, command, com in CASES:
                # The panel opens the port by its name: a path, or COM<n> under Wine.
                if wine:
                    link = os.path.join(os.path.realpath(arguments.prefix), "dosdevices", "com%d" % com)
                    port = str(com)
                else:
                    link = port = os.path.join(folder, kind)
                test_heals(arguments.emulator, tool, kind, positions, found, command, link, port,
                           page if kind == "nikon" else None)
        finally:
            page.quit()
    print("optiswap panel heals%s" % (" under Wine" if wine else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
