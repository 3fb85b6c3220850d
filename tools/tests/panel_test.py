#!/usr/bin/python3
"""Tests of optiswap panel against the emulated nosepiece on a pseudo-terminal.

panel_test.py EMULATOR TOOL [--wine-run WINE_RUN --prefix PREFIX] [--screenshot PNG]
              [--instrument-screenshot PNG] [--results JSON]

Speaks HTTP to the panel directly (tokens, Host, Origin, limits, bad requests,
two moves at once, Ctrl-C), then drives the page in headless Chromium: the
position drawn, a click moving the nosepiece, a refusal, the log, the keyboard,
a narrow window, and the latencies from a click to the line and from the
nosepiece's answer to the drawing. Then the panel of examples/microscope.toml:
its routes and rules for each changer over HTTP, a move of one changer while
the other moves, and both changers drawn with their labels in the browser,
a click on a label moving that changer. With --wine-run the tool is the
Windows one, run under Wine. Exits 77 (skipped) without the emulator.
"""
import argparse
import contextlib
import http.client
import io
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

COM = 9
POSITIONS = 6        # what the panel offers
DEVICE_POSITIONS = 5  # what the emulated nosepiece has: it refuses 6
MOVE_MS = 80
MICROSCOPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "microscope.toml")
OBJECTIVES = ["4x", "10x", "20x", "40x", "60x oil", "100x oil"]
FILTERS = ["DAPI", "GFP", "RFP", "Cy5"]
# Long enough a move of the nosepiece for a few requests to come meanwhile.
SLOW_MOVE_MS = 3000


class Lines:
    """The lines a process prints, collected as they come."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.rstrip("\r\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line is not None and re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(map(str, self.lines))))
                self.changed.wait(left)

    def wait_count(self, pattern, count, timeout=20):
        """Waits until `count` lines match."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while sum(1 for line in self.lines if line is not None and re.search(pattern, line)) < count:
                left = deadline - time.monotonic()
                check(left > 0 and not (self.lines and self.lines[-1] is None),
                      "fewer than %d lines matching %r" % (count, pattern))
                self.changed.wait(left)

    def count(self, pattern):
        with self.changed:
            return sum(1 for line in self.lines if line is not None and re.search(pattern, line))


def start(command, env=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                               start_new_session=True)
    return process, Lines(process.stdout)


def interrupt(process):
    """Ctrl-C, as a terminal sends it: SIGINT to the process group we started."""
    try:
        os.killpg(process.pid, signal.SIGINT)
    except ProcessLookupError:  # it has ended already
        pass
    return process.wait(timeout=30)


class Panel:
    def __init__(self, tool, wine, port_device, arguments=None, env=None):
        env = dict(env or os.environ)
        if port_device:
            env["OPTISWAP_COM%d" % COM] = port_device
        arguments = arguments or ["panel", "--device", "nikon", "--port", str(COM), "--positions", str(POSITIONS)]
        self.process, self.output = start(wine + [tool] + arguments, env)
        first = self.output.wait_for(r"^http://", timeout=60)
        assert self.output.lines[0] == first, "the address is not the first line: %r" % self.output.lines
        self.url = first
        parts = urllib.parse.urlsplit(first)
        self.host, self.port = parts.hostname, parts.port
        token = re.fullmatch(r"token=([0-9a-f]{64})", parts.fragment)
        assert parts.hostname == "127.0.0.1" and parts.path == "/" and not parts.query and token, first
        self.token = token.group(1)

    def request(self, method, path, body=None, headers=None, token=True, host=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=20)
        all_headers = {"Host": host or "%s:%d" % (self.host, self.port)}
        if token:
            all_headers["Authorization"] = "Bearer " + (token if isinstance(token, str) else self.token)
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            all_headers["Content-Type"] = "application/json"
        all_headers.update(headers or {})
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in all_headers.items():
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, response, data

    def state(self):
        status, _, data = self.request("GET", "/api/state")
        assert status == 200, (status, data)
        return json.loads(data)

    def stop(self):
        status = interrupt(self.process)
        self.output.wait_for(r"^disconnect: ok$", timeout=10)
        assert status == 0, "exit status %d after Ctrl-C" % status


@contextlib.contextmanager
def held(emulator_pid):
    """The emulated nosepiece stopped, so that a move it was sent stays running until the block ends."""
    os.kill(emulator_pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(emulator_pid, signal.SIGCONT)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def check_narrow_window(driver, page):
    """In a narrow window nothing sticks out sideways."""
    driver.set_window_size(360, 800)
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    check(overflow <= 0, "%s is %d px too wide for a narrow window" % (page, overflow))


def sent_moves(emulator):
    return emulator.count(r"-> cRDC")


def test_http(panel, emulator, emulator_pid):
    good_host = "%s:%d" % (panel.host, panel.port)
    before = sent_moves(emulator)
    state = panel.state()
    check(state["position"] == 1 and state["positions"] == POSITIONS and not state["busy"], state)

    refusals = [
        # (what, method, path, body, extra headers, token, host, status)
        ("no token", "GET", "/api/state", None, {}, None, None, 401),
        ("a wrong token", "GET", "/api/state", None, {}, "0" * 64, None, 401),
        # Only the Authorization header carries the token: a page of another local origin can set a cookie.
        ("the token in the query", "GET", "/api/state?token=" + panel.token, None, {}, None, None, 401),
        ("the token in a cookie", "POST", "/api/move", {"position": 2},
         {"Cookie": "optiswap_panel_%d=%s; token=%s" % (panel.port, panel.token, panel.token)}, None, None, 401),
        ("a wrong bearer token", "POST", "/api/move", {"position": 2}, {"Authorization": "Bearer " + "2" * 64}, None,
         None, 401),
        ("a foreign Host", "GET", "/api/state", None, {}, True, "evil.example:%d" % panel.port, 421),
        ("a Host without the port", "POST", "/api/move", {"position": 2}, {}, True, panel.host, 421),
        ("a cross-site POST", "POST", "/api/move", {"position": 2}, {"Origin": "http://evil.example"}, True, None, 403),
        ("a POST from an opaque origin", "POST", "/api/home", None, {"Origin": "null"}, True, None, 403),
        ("a POST its browser calls cross-site", "POST", "/api/forward", None, {"Sec-Fetch-Site": "cross-site"}, True,
         None, 403),
        ("an oversized body", "POST", "/api/move", b"{" + b" " * 5000 + b"}", {"Content-Type": "application/json"},
         True, None, 413),
        ("oversized headers", "GET", "/api/state", None, {"X-Padding": "x" * 10000}, True, None, 431),
        ("bad JSON", "POST", "/api/move", b'{"position": 2', {"Content-Type": "application/json"}, True, None, 400),
        ("a body that is no object", "POST", "/api/move", [2], {}, True, None, 400),
        ("a body that is not JSON", "POST", "/api/move", b"position=2", {"Content-Type": "text/plain"}, True, None, 415),
        ("no position", "POST", "/api/move", {}, {}, True, None, 400),
        ("a position as text", "POST", "/api/move", {"position": "2"}, {}, True, None, 400),
        ("a fractional position", "POST", "/api/move", {"position": 2.5}, {}, True, None, 400),
        ("position 0", "POST", "/api/move", {"position": 0}, {}, True, None, 400),
        ("a position past the last", "POST", "/api/move", {"position": POSITIONS + 1}, {}, True, None, 400),
        ("a huge position", "POST", "/api/move", {"position": 2 ** 40}, {}, True, None, 400),
        ("an unknown path", "GET", "/api/nothing", None, {}, True, None, 404),
        ("a GET of an operation", "GET", "/api/move", None, {}, True, None, 405),
        ("a POST of the state", "POST", "/api/state", None, {}, True, None, 405),
    ]
    for what, method, path, body, headers, token, host, expected in refusals:
        status, _, data = panel.request(method, path, body, headers, token, host)
        check(status == expected, "%s: %d %s, expected %d" % (what, status, data, expected))
        check("error" in json.loads(data), "%s: no error text in %s" % (what, data))
    after = panel.state()
    check({**after, "now": 0} == {**state, "now": 0}, "a refused request changed the state: %s" % after)
    check(sent_moves(emulator) == before, "a refused request reached the line")

    # The page holds no token and is served without one; it sets no cookie.
    status, response, page = panel.request("GET", "/", token=None)
    check(status == 200 and response.getheader("Content-Type").startswith("text/html"), status)
    check(response.getheader("Set-Cookie") is None and panel.token.encode() not in page, response.getheaders())
    check(response.getheader("Cross-Origin-Opener-Policy") == "same-origin", "another page may hold this one")
    check(not re.search(rb"""(src|href)\s*=\s*["']?(https?:)?//""", page), "the page loads something from elsewhere")
    check("frame-ancestors 'none'" in response.getheader("Content-Security-Policy"), "the page may be framed")
    # A script of the lab's own, with the token as a bearer and its own Origin header.
    status, _, data = panel.request("POST", "/api/home", None, {"Authorization": "Bearer " + panel.token,
                                                               "Origin": "http://" + good_host}, token=None)
    check(status == 200 and json.loads(data)["message"] == "home: the nosepiece needs no homing, nothing sent",
          (status, data))

    # Two moves at once: the second is busy, only the first reaches the line.
    answers = {}

    def move(position):
        answers[position] = panel.request("POST", "/api/move", {"position": position})

    with held(emulator_pid):  # until the second has been refused, so that the first is still running then
        first = threading.Thread(target=move, args=(3,))
        first.start()
        deadline = time.monotonic() + 60
        while not panel.state()["busy"]:
            check(time.monotonic() < deadline, "the first move never ran")
        move(4)
    first.join()
    check(answers[4][0] == 409 and "busy" in json.loads(answers[4][2])["error"], answers[4])
    check(answers[3][0] == 200 and json.loads(answers[3][2])["state"]["position"] == 3, answers[3])
    emulator.wait_for(r"-> cRDC3")
    check(emulator.count(r"-> cRDC3") == 1 and emulator.count(r"-> cRDC4") == 0,
          "the line saw: %s" % [line for line in emulator.lines if line and "cRDC" in line])

    # The nosepiece refuses a position it does not have; the panel says so and stays where it is.
    status, _, data = panel.request("POST", "/api/move", {"position": 6})
    answer = json.loads(data)
    check(status == 502 and not answer["ok"] and "refused by the device (error 2)" in answer["message"], answer)
    check(answer["state"]["status"] == "refused" and answer["state"]["position"] == 3, answer)
    for path in ("/api/forward", "/api/backward"):
        status, _, data = panel.request("POST", path)
        check(status == 200 and json.loads(data)["ok"], (path, status, data))
    check(panel.state()["position"] == 2, "forward then back (two steps) from 3 is 2: %s" % panel.state())
    print("HTTP: %d refusals, token cookie, busy, refusal and steps ok" % len(refusals))


def browser(headless_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + headless_dir,
                 "--window-size=1000,900"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # Its crash reports and settings cache go under HOME: the profile's folder, not the user's.
    env = dict(os.environ, HOME=headless_dir, XDG_CONFIG_HOME=headless_dir, XDG_CACHE_HOME=headless_dir)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)


def wait(driver, condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s; status line: %r" % (what, driver.find_element("css selector", ".status").text))
        time.sleep(0.005)


def in_place(driver, changer=None):
    scope = '.changer[data-changer="%s"] ' % changer if changer else ""
    nodes = driver.find_elements("css selector", scope + ".pos.inplace")
    return [int(node.get_attribute("data-position")) for node in nodes]


def classes(driver, position):
    return driver.find_element("css selector", '.pos[data-position="%d"]' % position).get_attribute("class")


CLOCK_OFFSET_JS = """
const done = arguments[arguments.length - 1];
(async () => {
  let best = null;
  for (let i = 0; i < 20; ++i) {
    const before = performance.timeOrigin + performance.now();
    const state = await (await fetch("/api/state", { headers: { Authorization: "Bearer " + sessionStorage.getItem("optiswap-panel-token") } })).json();
    const after = performance.timeOrigin + performance.now();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: state.now - (before + after) / 2 };
  }
  done(best);
})();
"""


def measure(driver, emulator, moves):
    """Click→command on the line and answer→drawing, in ms, on the panel's clock."""
    clock = driver.execute_async_script(CLOCK_OFFSET_JS)
    to_line, to_drawing = [], []
    current = in_place(driver)[0]
    for i in range(moves):
        target = current % DEVICE_POSITIONS + 1
        # Emptied first, so that what the lists hold afterwards is this move's, whatever the clocks say.
        driver.execute_script("for (const list of Object.values(window.panelTimings)) list.length = 0")
        driver.find_element("css selector", '.pos[data-position="%d"]' % target).click()

        def recorded():
            # The frames and the drawing come as events of their own, each in its own time.
            timings = driver.execute_script("return window.panelTimings")
            sent = [f for f in timings["frames"] if "-> cRDC%d" % target in f["line"]]
            answers = [f for f in timings["frames"] if "<- oRDC" in f["line"] and sent and f["t"] >= sent[0]["t"]]
            drawn = [d for d in timings["drawn"] if d["position"] == target and d["status"] == "ok"]
            return timings["clicks"] and answers and drawn and (timings["clicks"][0], sent[0], answers[0], drawn[0])

        click, sent, answer, drawn = wait(driver, recorded, "move %d not drawn" % target)
        to_line.append(sent["t"] - (click["t"] + clock["offset"]))
        to_drawing.append((drawn["applied"] + clock["offset"] - answer["t"], drawn["frame"] + clock["offset"] - answer["t"]))
        current = target
    check(emulator.count(r"-> cRDC") >= moves, "the moves did not all reach the line")
    return clock, to_line, to_drawing


def test_browser(panel, emulator, emulator_pid, screenshot, results):
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(panel.url)
            check(panel.token not in driver.current_url, "the token stays in the address bar: %s" % driver.current_url)
            check(driver.execute_script("return document.cookie") == "", "a script can read the token's cookie")
            start_position = panel.state()["position"]
            wait(driver, lambda: in_place(driver) == [start_position], "the page does not show position %d" %
                 start_position)
            check(len(driver.find_elements("css selector", ".pos")) == POSITIONS, "not a wheel of %d" % POSITIONS)
            # The log starts with the frames of the connect: the position asked and answered.
            first = [item.text for item in driver.find_elements("css selector", "#log li")[:2]]
            check(len(first) == 2 and "COM%d -> rRAR\\r" % COM in first[0] and "<- " in first[1],
                  "the connect's frames are not first in the log: %r" % first)

            # A click on another position: moving, then confirmed, the command on the line and in the log.
            target = 4 if start_position != 4 else 5
            with held(emulator_pid):
                driver.find_element("css selector", '.pos[data-position="%d"]' % target).click()
                wait(driver, lambda: "moving" in classes(driver, target), "position %d not shown as moving" % target)
                check(in_place(driver) == [start_position], "the drawing moved before the nosepiece confirmed")
            wait(driver, lambda: in_place(driver) == [target], "position %d not drawn in place" % target)
            check("moving" not in classes(driver, target), "still drawn as moving")
            check("confirmed by the nosepiece" in driver.find_element("css selector", ".status").text, "no confirmation shown")
            emulator.wait_for(r"-> cRDC%d\b" % target)
            log = driver.find_element("id", "log").text
            check(re.search(r"COM%d -> cRDC%d\\r +63 52 44 43 3%d 0d" % (COM, target, target), log), log)
            check(re.search(r"COM%d <- oRDC\\r\\n +6f 52 44 43 0d 0a" % COM, log), log)
            last = driver.find_elements("css selector", "#log li")[-1].text
            check("<- oRDC" in last, "the newest frame is not last: %r" % last)

            # A refused move shows its error, and the lens stays where it was.
            driver.find_element("css selector", '.pos[data-position="6"]').click()
            wait(driver, lambda: "refused" in classes(driver, 6), "position 6 not drawn as refused")
            status = driver.find_element("css selector", ".status")
            check("refused by the device (error 2)" in status.text and "refused" in status.get_attribute("class"),
                  status.text)
            check(in_place(driver) == [target], "the refused move changed the drawing")
            check(len(driver.find_elements("css selector", ".chart rect")) >= 2, "the chart shows no moves")

            # The keyboard alone: arrow to the next position, Enter moves there; F steps forward.
            from selenium.webdriver.common.action_chains import ActionChains
            from selenium.webdriver.common.keys import Keys
            driver.execute_script('document.querySelector(\'.pos[data-position="1"]\').focus()')
            ActionChains(driver).send_keys(Keys.ARROW_RIGHT, Keys.ENTER).perform()
            wait(driver, lambda: in_place(driver) == [2], "Enter on position 2 did not move there")
            driver.execute_script("document.activeElement.blur()")
            ActionChains(driver).send_keys("f").perform()
            wait(driver, lambda: in_place(driver) == [3], "F did not step forward")

            clock, to_line, to_drawing = measure(driver, emulator, 20)
            if screenshot:
                driver.set_window_size(1000, 1000)
                driver.save_screenshot(screenshot)

            check_narrow_window(driver, "the page")
        finally:
            driver.quit()
    applied = [a for a, _ in to_drawing]
    framed = [f for _, f in to_drawing]
    print("browser: position, click, moving, confirmation, refusal, log, keyboard, narrow window ok")
    print("clock offset %.3f ms (round trip %.3f ms)" % (clock["offset"], clock["rtt"]))
    if results:
        with open(results, "w") as out:
            json.dump({"clock": clock, "to_line": to_line, "applied": applied, "framed": framed}, out)
    for name, values in (("click -> command on the line", to_line), ("answer -> drawing changed", applied),
                         ("answer -> next frame drawn", framed)):
        print("%-30s median %6.2f ms, max %6.2f ms over %d moves" %
              (name, statistics.median(values), max(values), len(values)))


# A page of another local origin, in the browser that has the panel open:
# what it can read of the panel, what it can send it, and cookies that would
# shadow a cookie credential. It reports in window.hostile.
HOSTILE_PAGE = """<!DOCTYPE html><title>another local page</title><script>
const panel = "http://127.0.0.1:PANEL_PORT";
window.hostile = (async () => {
  const seen = { cookie: document.cookie, storage: Object.keys(sessionStorage).concat(Object.keys(localStorage)),
                 reads: [] };
  for (const path of ["/api", "/"])
    for (const name of ["optiswap_panel_PANEL_PORT", "token"])
      document.cookie = name + "=x; path=" + path;
  // As many cookies as the browser keeps for a host, to have the panel refuse the headers.
  for (let i = 0; i < 200; ++i) document.cookie = "crumb" + i + "=" + "x".repeat(4000) + "; path=/";
  seen.cookies = document.cookie.length;
  for (const path of ["/api/state", "/api/events", "/api/changers", "/"]) {
    try {
      const response = await fetch(panel + path, { credentials: "include" });
      seen.reads.push(path + ": read " + response.status);
    } catch (error) {
      seen.reads.push(path + ": blocked");
    }
  }
  // Sent blind, as a form can be: the panel must refuse them.
  for (const path of ["/api/move", "/api/forward", "/api/changers/nikon/move"])
    await fetch(panel + path, { method: "POST", mode: "no-cors", credentials: "include",
                                headers: { "Content-Type": "text/plain" }, body: '{"position": 2}' }).catch(() => {});
  return seen;
})();
</script>"""


def serve_hostile_page(panel_port):
    """The page above on a free local port, as another program of the machine serves one."""
    import http.server
    page = HOSTILE_PAGE.replace("PANEL_PORT", str(panel_port)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_other_origin(panel, emulator):
    """A page on another port of 127.0.0.1 and of localhost gets nothing that
    acts on the panel, and what it sets does not stop the user's page, which
    a reload and the printed address opened again keep working."""
    hostile = serve_hostile_page(panel.port)
    before, state = sent_moves(emulator), panel.state()
    try:
        with tempfile.TemporaryDirectory() as profile:
            driver = browser(profile)
            try:
                driver.get(panel.url)
                wait(driver, lambda: in_place(driver) == [state["position"]], "the panel's page does not draw")
                user = driver.current_window_handle
                for host in ("127.0.0.1", "localhost"):
                    driver.switch_to.new_window("tab")
                    driver.get("http://%s:%d/" % (host, hostile.server_address[1]))
                    seen = driver.execute_async_script("window.hostile.then(arguments[arguments.length - 1])")
                    check(panel.token not in json.dumps(seen) and seen["storage"] == [], "%s read %s" % (host, seen))
                    check(all(read.endswith(": blocked") for read in seen["reads"]), "%s read %s" % (host, seen))
                    check(seen["cookies"] > 500000, "%s set %d bytes of cookies" % (host, seen["cookies"]))
                    driver.close()
                    driver.switch_to.window(user)
                after = panel.state()
                check({**after, "now": 0} == {**state, "now": 0} and sent_moves(emulator) == before,
                      "another origin's requests acted: %s" % after)

                def moves_on_a_click():
                    target = in_place(driver)[0] % DEVICE_POSITIONS + 1
                    driver.find_element("css selector", '.pos[data-position="%d"]' % target).click()
                    wait(driver, lambda: in_place(driver) == [target], "a click on %d does not move" % target)

                moves_on_a_click()
                driver.refresh()
                wait(driver, lambda: in_place(driver) == [panel.state()["position"]], "the page after a reload")
                moves_on_a_click()
                driver.get(panel.url)  # the printed address again: the token comes anew
                check(panel.token not in driver.current_url, driver.current_url)
                moves_on_a_click()
            finally:
                driver.quit()
    finally:
        hostile.shutdown()
    print("another origin (127.0.0.1 and localhost, another port): nothing read, nothing acted, "
          "the page kept beside %d KiB of its cookies" % (seen["cookies"] // 1024))


def test_stop_during_move(panel, emulator, console_close=None):
    """Ctrl-C, or on Windows a closed console, while a move runs: the move's
    request is answered, then the panel disconnects and ends."""
    target = panel.state()["position"] % DEVICE_POSITIONS + 1
    sent = emulator.count(r"-> cRDC%d\b" % target)
    closer = None
    if console_close:
        # Started first: Wine takes longer to start it than a move takes.
        command, env = console_close
        closer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        check(closer.stdout.readline().strip() == "ready", "console_close did not find the panel")
    answers = []
    mover = threading.Thread(target=lambda: answers.append(panel.request("POST", "/api/move", {"position": target})))
    mover.start()
    emulator.wait_count(r"-> cRDC%d\b" % target, sent + 1)
    if closer:
        # The system ends the process once the handlers return: only a
        # handler that waits for the disconnect lets it print its last line.
        closed, _ = closer.communicate("close\n", timeout=60)
        check(closer.returncode == 0 and closed.strip() == "closed", (closer.returncode, closed))
        panel.process.wait(timeout=30)
        panel.output.wait_for(r"^disconnect: ok$", timeout=10)
    else:
        panel.stop()
    mover.join()
    status, response, data = answers[0]
    check(status == 200 and json.loads(data)["state"]["position"] == target, (status, data))
    check(response.getheader("Connection") == "close", response.getheaders())
    print("%s during a move: the move answered, then disconnected" % ("console closed" if closer else "Ctrl-C"))


def tool_path(path, wine):
    """The file's name as the tool takes it: under Wine, on drive Z:, the root."""
    return "Z:" + os.path.realpath(path).replace("/", "\\") if wine else path


class Events(Lines):
    """The panel's event stream, line by line as it comes."""

    def __init__(self, panel):
        self.connection = http.client.HTTPConnection(panel.host, panel.port, timeout=20)
        self.connection.request("GET", "/api/events", headers={"Authorization": "Bearer " + panel.token})
        response = self.connection.getresponse()
        check(response.status == 200, "the event stream answers %d" % response.status)
        self.connection.sock.settimeout(None)  # it ends when the panel does
        super().__init__(self._until_closed(io.TextIOWrapper(response, encoding="utf-8")))

    @staticmethod
    def _until_closed(stream):
        """The stream's lines; a stopping panel closes it without a last chunk."""
        try:
            yield from stream
        except http.client.IncompleteRead:
            pass

    def frames(self, changer, direction="->"):
        """The lines of the frames said to be the changer's, sent or received."""
        found = []
        for line in list(self.lines):
            if line and line.startswith("data: ") and '"line"' in line:
                frame = json.loads(line[6:])
                if frame["changer"] == changer and (" %s " % direction) in frame["line"]:
                    found.append(frame["line"])
        return found


def frame_pattern(changer, text):
    return re.escape('"changer":"%s","line":"%s' % (changer, text))


def test_instrument_http(tool, wine):
    """The microscope's two changers on COM3 and COM4, the nosepiece slow:
    the list, every rule for each changer, one moving while the other moves."""
    env = dict(os.environ, OPTISWAP_COM3="emulate:nikon?positions=6&move-ms=%d" % SLOW_MOVE_MS,
               OPTISWAP_COM4="emulate:turret?positions=4")
    panel = Panel(tool, wine, None, ["panel", "--instrument", tool_path(MICROSCOPE, wine)], env)
    try:
        events = Events(panel)
        status, _, data = panel.request("GET", "/api/changers")
        listed = json.loads(data)["changers"]
        check(status == 200 and [(c["name"], c["kind"], c["positions"], c["labels"]) for c in listed] ==
              [("objectives", "nikon", 6, OBJECTIVES), ("filters", "turret", 4, FILTERS)], listed)
        check(listed[0]["state"]["position"] == 1 and [c["state"]["port"] for c in listed] == ["COM3", "COM4"] and
              [c["state"]["name"] for c in listed] == ["objectives", "filters"], listed)
        # The connect's frames, each said to be its changer's.
        events.wait_for(frame_pattern("objectives", "COM3 -> rRAR"))
        events.wait_for(frame_pattern("filters", "COM4 -> "))
        states = {name: panel.request("GET", "/api/changers/%s/state" % name)[2] for name in ("objectives", "filters")}
        sent = {name: len(events.frames(name)) for name in states}

        good_host = "%s:%d" % (panel.host, panel.port)
        objectives, filters = "/api/changers/objectives/", "/api/changers/filters/"
        refusals = [
            # (what, method, path, body, extra headers, token, host, status, in the error)
            ("an unknown changer's state", "GET", "/api/changers/condenser/state", None, {}, True, None, 404,
             "no changer 'condenser' (objectives, filters)"),
            ("an unknown changer's move", "POST", "/api/changers/condenser/move", {"label": "40x"}, {}, True, None,
             404, "no changer"),
            ("a changer without an operation", "GET", "/api/changers/objectives", None, {}, True, None, 404, ""),
            ("an unknown operation", "POST", objectives + "spin", None, {}, True, None, 404, ""),
            ("the one changer's route", "POST", "/api/move", {"position": 2}, {}, True, None, 404, ""),
            ("an unknown label", "POST", objectives + "move", {"label": "45x"}, {}, True, None, 400,
             'no label "45x" on objectives ("4x", "10x", "20x", "40x", "60x oil", "100x oil")'),
            ("the other changer's label", "POST", objectives + "move", {"label": "GFP"}, {}, True, None, 400,
             'no label "GFP"'),
            ("a label in another case", "POST", filters + "move", {"label": "gfp"}, {}, True, None, 400, "no label"),
            ("a label that is a number", "POST", filters + "move", {"label": 2}, {}, True, None, 400, "no label 2"),
            ("a label and a position", "POST", filters + "move", {"label": "GFP", "position": 2}, {}, True, None, 400,
             "move takes"),
            ("a position past the turret's last", "POST", filters + "move", {"position": 5}, {}, True, None, 400,
             "out of range 1 to 4"),
            ("a position past the nosepiece's last", "POST", objectives + "move", {"position": 7}, {}, True, None,
             400, "out of range 1 to 6"),
            ("position 0", "POST", filters + "move", {"position": 0}, {}, True, None, 400, "out of range"),
            ("a step of the turret", "POST", filters + "forward", None, {}, True, None, 400, "cannot step"),
            ("no token for the list", "GET", "/api/changers", None, {}, None, None, 401, "no token"),
            ("no token for a move", "POST", objectives + "move", {"label": "40x"}, {}, None, None, 401, "no token"),
            ("a wrong token", "GET", filters + "state", None, {}, "0" * 64, None, 401, "wrong token"),
            ("a foreign Host", "POST", filters + "home", None, {}, True, "evil.example:%d" % panel.port, 421, ""),
            ("a cross-site POST", "POST", objectives + "move", {"label": "40x"}, {"Origin": "http://evil.example"},
             True, None, 403, ""),
            ("a POST its browser calls same-site", "POST", filters + "move", {"label": "GFP"},
             {"Sec-Fetch-Site": "same-site"}, True, None, 403, ""),
            ("a body that is not JSON", "POST", filters + "move", b"label=GFP", {"Content-Type": "text/plain"}, True,
             None, 415, ""),
            ("an oversized body", "POST", objectives + "move", b'{"label": "' + b"x" * 5000 + b'"}',
             {"Content-Type": "application/json"}, True, None, 413, ""),
            ("a GET of a move", "GET", objectives + "move", None, {}, True, None, 405, "use POST"),
            ("a POST of a state", "POST", filters + "state", None, {}, True, None, 405, "use GET"),
            ("a POST of the list", "POST", "/api/changers", None, {}, True, None, 405, "use GET"),
        ]
        for what, method, path, body, headers, token, host, expected, said in refusals:
            status, _, data = panel.request(method, path, body, headers, token, host)
            check(status == expected and said in json.loads(data)["error"],
                  "%s: %d %s, expected %d with %r" % (what, status, data, expected, said))
        for name, before in states.items():
            after = panel.request("GET", "/api/changers/%s/state" % name)[2]
            check({**json.loads(after), "now": 0} == {**json.loads(before), "now": 0},
                  "a refused request changed %s: %s" % (name, after))
        check({name: len(events.frames(name)) for name in sent} == sent, "a refused request reached a line")
        status, _, data = panel.request("POST", objectives + "move", {"label": "40x"},
                                        {"Authorization": "Bearer " + panel.token, "Origin": "http://" + good_host},
                                        token=None)
        check(status == 200 and json.loads(data)["state"]["position"] == 4, (status, data))

        # The nosepiece moves; meanwhile the turret moves, the nosepiece is busy.
        answers = []
        mover = threading.Thread(target=lambda: answers.append(
            panel.request("POST", objectives + "move", {"label": "60x oil"})))
        mover.start()
        events.wait_for(frame_pattern("objectives", "COM3 -> cRDC5"))
        status, _, data = panel.request("POST", filters + "move", {"label": "GFP"})
        answer = json.loads(data)
        check(status == 200 and answer["state"]["position"] == 2 and
              answer["message"] == "move 2 (GFP): position 2 settled (the turret answers nothing: 1000 ms after the "
              "command)", (status, data))
        moving = json.loads(panel.request("GET", objectives + "state")[2])
        check(moving["busy"] and moving["target"] == 5 and moving["operation"] == "move 5 (60x oil)", moving)
        for path, body in ((objectives + "move", {"position": 6}), (objectives + "forward", None)):
            status, _, data = panel.request("POST", path, body)
            check(status == 409 and json.loads(data)["error"] == "busy: move 5 (60x oil) is running",
                  (path, status, data))
        mover.join()
        status, _, data = answers[0]
        check(status == 200 and json.loads(data)["message"] ==
              "move 5 (60x oil): position 5 confirmed by the nosepiece", (status, data))
        events.wait_for(frame_pattern("filters", "COM4 -> xq##t2"))
        check(events.frames("objectives")[sent["objectives"]:] == ["COM3 -> cRDC4\\r        63 52 44 43 34 0d",
                                                                    "COM3 -> cRDC5\\r        63 52 44 43 35 0d"],
              "the nosepiece's line saw: %s" % events.frames("objectives"))
        check(events.frames("filters")[sent["filters"]:] == ["COM4 -> xq##t2\\r       78 71 23 23 74 32 0d"],
              "the turret's line saw: %s" % events.frames("filters"))
        print("instrument over HTTP: the list, %d refusals, a move of each changer at once, busy per changer ok" %
              len(refusals))
        panel.stop()
        panel = None
    finally:
        if panel is not None:
            interrupt(panel.process)


def test_instrument_refused(tool, wine):
    """Instruments the panel will not serve: it says why, and serves nothing."""
    cases = [
        # (what, file, extra arguments, exit status, the message)
        ("a nosepiece of 12", '[changers.objectives]\nkind = "nikon"\npositions = 12\n', ["--emulate"], 2,
         'FILE:1: changer "objectives": the nosepiece has at most 9 positions'),
        ("a turret without a port", '[changers.filters]\nkind = "turret"\n', [], 2,
         'FILE:1: changer "filters": the turret needs a port, or --emulate'),
        ("a label twice", '[changers.filters]\nkind = "turret"\nlabels = ["GFP", "GFP"]\n', ["--emulate"], 2,
         'FILE:3: changer "filters": label "GFP" appears twice'),
        ("nesting past what a file needs", "a = " + "[" * 10000, [], 2,
         "FILE:1: nested deeper than 8 levels of arrays, tables and dotted keys"),
        ("a changer that cannot connect",
         '[changers.filters]\nkind = "turret"\nport = "emulate:turret"\n'
         '[changers.objectives]\nkind = "nikon"\nport = "/dev/optiswap-no-such-port"\n', [], 1,
         "objectives: connect: failed (/dev/optiswap-no-such-port: no such port)"),
        ("a device beside the file", '[changers.filters]\nkind = "simulation"\n', ["--device", "nikon"], 2,
         "--instrument names the changers: no --device, --port, --positions, --settle-ms, "
         "--answer-ms, --misbehave or --changer"),
    ]
    with tempfile.TemporaryDirectory() as folder:
        for what, text, extra, expected, message in cases:
            path = os.path.join(folder, "microscope.toml")
            with open(path, "w") as out:
                out.write(text)
            name = tool_path(path, wine)
            done = subprocess.run(wine + [tool, "panel", "--instrument", name] + extra, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
            check(done.returncode == expected and message.replace("FILE", name) in done.stderr and
                  "http://" not in done.stdout, "%s: %d %r %r" % (what, done.returncode, done.stdout, done.stderr))
    print("instrument refused: %d files and arguments" % len(cases))


def test_instrument_browser(tool, wine, screenshot):
    """examples/microscope.toml, emulated: both changers drawn with their
    labels, a click on a label moving that changer."""
    panel = Panel(tool, wine, None, ["panel", "--instrument", tool_path(MICROSCOPE, wine), "--emulate"])
    try:
        with tempfile.TemporaryDirectory() as profile:
            driver = browser(profile)
            try:
                driver.get(panel.url)
                names = lambda: [node.get_attribute("data-changer")
                                 for node in driver.find_elements("css selector", ".changer")]
                wait(driver, lambda: names() == ["objectives", "filters"], "the changers are not drawn: %s" % names())
                for name, labels in (("objectives", OBJECTIVES), ("filters", FILTERS)):
                    nodes = driver.find_elements("css selector", '.changer[data-changer="%s"] .pos' % name)
                    shown = [(node.get_attribute("data-label"), node.find_element("css selector", "text").text)
                             for node in nodes]
                    check(shown == [(label, label) for label in labels], "%s drawn as %s" % (name, shown))
                wait(driver, lambda: in_place(driver, "objectives") == [1], "the nosepiece's position 1 not drawn")

                def log_has(changer, text):
                    return any(item.find_element("css selector", ".who").text == changer and text in item.text
                               for item in driver.find_elements("css selector", "#log li"))

                for changer, label, position, sent, others in (("objectives", "40x", 4, "-> cRDC4", ("filters", [])),
                                                               ("filters", "RFP", 3, "-> xq##t3", ("objectives", [4]))):
                    driver.find_element("css selector",
                                        '.changer[data-changer="%s"] .pos[data-label="%s"]' % (changer, label)).click()
                    wait(driver, lambda: in_place(driver, changer) == [position], "%s not drawn in place" % label)
                    state = json.loads(panel.request("GET", "/api/changers/%s/state" % changer)[2])
                    check(state["position"] == position and state["message"].startswith(
                        "move %d (%s): position %d" % (position, label, position)), state)
                    wait(driver, lambda: log_has(changer, sent), "no %s frame %r in the log" % (changer, sent))
                    check(in_place(driver, others[0]) == others[1], "the click on %s moved %s" % (label, others[0]))
                status = driver.find_element("css selector", '.changer[data-changer="filters"] .status').text
                check(status == "move 3 (RFP): position 3 settled (the turret answers nothing: 1000 ms after the "
                      "command)", status)
                if screenshot:
                    driver.set_window_size(1000, 1400)
                    driver.execute_script("window.scrollTo(0, 0)")
                    driver.save_screenshot(screenshot)
                check_narrow_window(driver, "the instrument page")
            finally:
                driver.quit()
        print("instrument in the browser: both changers drawn with their labels, a click on a label moves it")
        panel.stop()
        panel = None
    finally:
        if panel is not None:
            interrupt(panel.process)


class Wheel:
    """A five-position filter wheel on a pseudo-terminal, the test's own: "M<n>" CR is answered "OK" CR LF, or
    "E2" for a position it does not have, "P?" CR with "P<n>" CR LF. It keeps every byte it was sent."""

    def __init__(self):
        import pty
        import termios
        import tty
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.termios = termios
        self.position = 1
        self.received = b""
        self.line = None  # the slave's termios when the first command came
        self.changed = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.master, 256)
            except OSError:  # no slave open yet, or again
                time.sleep(0.01)
                continue
            pending += chunk
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                if command.startswith(b"M") and command[1:].isdigit():
                    wanted = int(command[1:])
                    answer = b"OK\r\n" if 1 <= wanted <= 5 else b"E2\r\n"
                    self.position = wanted if 1 <= wanted <= 5 else self.position
                elif command == b"P?":
                    answer = b"P%d\r\n" % self.position
                else:
                    answer = b"E1\r\n"
                with self.changed:
                    if self.line is None:
                        self.line = self.termios.tcgetattr(self.master)
                    self.received += command + b"\r"
                    self.changed.notify_all()
                os.write(self.master, answer)

    def wait_received(self, expected, timeout=20):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not self.received.startswith(expected) and self.received != expected:
                left = deadline - time.monotonic()
                check(left > 0 and expected.startswith(self.received),
                      "the wheel was sent %r, not %r" % (self.received, expected))
                self.changed.wait(left)
            check(self.received == expected, "the wheel was sent %r, not %r" % (self.received, expected))


WHEEL_LABELS = ["open", "DAPI", "GFP", "RFP", "Cy5"]


def wheel_file(folder, port, positions, steps=False):
    path = os.path.join(folder, "wheel.toml")
    with open(path, "w") as out:
        out.write('[changers.filters]\nkind = "described"\nport = "%s"\npositions = %d\nlabels = %s\n'
                  '[changers.filters.protocol]\nline = "19200 8N1"\nend = "\\r"\nanswer-end = "\\r\\n"\n'
                  'move = "M{n}"\nmoved = "OK"\nrefused = "E{e}"\nquery = "P?"\nposition = "P{n}"\n%s'
                  % (port, positions, json.dumps(WHEEL_LABELS), 'forward = "F"\nbackward = "B"\n' if steps else ""))
    return path


def drawn_as(driver, changer):
    """What the page draws the changer's body as: "circle" for a wheel, "rect" for a row; and whether its step
    buttons show."""
    scope = '.changer[data-changer="%s"] ' % changer
    body = driver.find_element("css selector", scope + ".body").tag_name
    return body, driver.find_element("css selector", scope + ".forward").is_displayed()


def test_described_wheel(tool):
    """A wheel described in the instrument file, on the test's own pseudo-terminal: listed by its own row, moved by
    label over HTTP and by a click in the browser, a move beyond its five refused with its error number, its line
    set as described. Told it has six positions, the panel offers the sixth."""
    wheel = Wheel()
    with tempfile.TemporaryDirectory() as folder:
        panel = Panel(tool, [], None, ["panel", "--instrument", wheel_file(folder, wheel.path, 6)])
        try:
            wheel.wait_received(b"P?\r")
            check(wheel.line[5] == wheel.termios.B19200, "the line is not at 19200 bit/s: %r" % (wheel.line,))
            listed = json.loads(panel.request("GET", "/api/changers")[2])["changers"]
            check([(c["name"], c["kind"], c["positions"], c["labels"]) for c in listed] ==
                  [("filters", "described", 6, WHEEL_LABELS)], listed)
            state = listed[0]["state"]
            check(state["position"] == 1 and state["source"] == "device" and not state["canStep"] and
                  state["port"] == wheel.path, state)
            status, _, data = panel.request("POST", "/api/changers/filters/move", {"label": "GFP"})
            answer = json.loads(data)
            check(status == 200 and answer["state"]["position"] == 3 and
                  answer["message"] == "move 3 (GFP): position 3 confirmed by the changer", (status, data))
            wheel.wait_received(b"P?\rM3\r")
            status, _, data = panel.request("POST", "/api/changers/filters/move", {"position": 6})
            answer = json.loads(data)
            check(status == 502 and answer["state"]["status"] == "refused" and answer["state"]["position"] == 3 and
                  answer["message"] == "move 6: refused by the device (error 2)", (status, data))
            wheel.wait_received(b"P?\rM3\rM6\r")
            with tempfile.TemporaryDirectory() as profile:
                driver = browser(profile)
                try:
                    driver.get(panel.url)
                    wait(driver, lambda: in_place(driver, "filters") == [3], "the wheel's position 3 not drawn")
                    nodes = driver.find_elements("css selector", '.changer[data-changer="filters"] .pos')
                    shown = [node.get_attribute("data-label") for node in nodes]
                    check(shown == WHEEL_LABELS + ["6"], "the wheel drawn as %s" % shown)
                    check(drawn_as(driver, "filters") == ("rect", False),
                          "a wheel that cannot step drawn as %s" % (drawn_as(driver, "filters"),))
                    driver.find_element("css selector", '.pos[data-label="Cy5"]').click()
                    wait(driver, lambda: in_place(driver, "filters") == [5], "Cy5 not drawn in place")
                    wheel.wait_received(b"P?\rM3\rM6\rM5\r")
                    status = driver.find_element("css selector", '.changer[data-changer="filters"] .status').text
                    check(status == "move 5 (Cy5): position 5 confirmed by the changer", status)
                finally:
                    driver.quit()
            panel.stop()
            panel = None
        finally:
            if panel is not None:
                interrupt(panel.process)
    print("a described wheel: listed by its own row, moved by label and by a click, refused with its error number")


def test_described_emulated(tool, wine):
    """The same wheel's file with --emulate, its protocol stepping too: moved by label, the command as described
    on its line; drawn as a wheel that steps, and stepped by a click."""
    with tempfile.TemporaryDirectory() as folder:
        path = tool_path(wheel_file(folder, "5", 5, steps=True), wine)
        panel = Panel(tool, wine, None, ["panel", "--instrument", path, "--emulate"])
        try:
            events = Events(panel)
            status, _, data = panel.request("POST", "/api/changers/filters/move", {"label": "RFP"})
            answer = json.loads(data)
            check(status == 200 and answer["state"]["position"] == 4 and answer["state"]["canStep"] and
                  answer["message"] == "move 4 (RFP): position 4 confirmed by the changer", (status, data))
            events.wait_for(frame_pattern("filters", "COM1 -> M4\\\\r "))
            with tempfile.TemporaryDirectory() as profile:
                driver = browser(profile)
                try:
                    driver.get(panel.url)
                    wait(driver, lambda: in_place(driver, "filters") == [4], "the wheel's position 4 not drawn")
                    check(drawn_as(driver, "filters") == ("circle", True),
                          "a wheel that steps drawn as %s" % (drawn_as(driver, "filters"),))
                    driver.find_element("css selector", '.changer[data-changer="filters"] .forward').click()
                    wait(driver, lambda: in_place(driver, "filters") == [5], "the step forward not drawn")
                    events.wait_for(frame_pattern("filters", "COM1 -> F\\\\r "))
                finally:
                    driver.quit()
            panel.stop()
            panel = None
        finally:
            if panel is not None:
                interrupt(panel.process)
    print("a described wheel, emulated: moved by label")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("emulator")
    parser.add_argument("tool")
    parser.add_argument("--wine-run")
    parser.add_argument("--prefix")
    parser.add_argument("--screenshot")
    parser.add_argument("--instrument-screenshot", help="where to write the page of examples/microscope.toml")
    parser.add_argument("--results", help="where to write the latencies measured, as JSON")
    parser.add_argument("--console-close", help="console_close.exe: under Wine, close the console during a move")
    arguments = parser.parse_args()
    if not os.access(arguments.emulator, os.X_OK):
        print("no %s: build the linux preset first" % arguments.emulator)
        return 77

    wine = [arguments.wine_run, arguments.prefix] if arguments.wine_run else []
    emulator_command = [arguments.emulator, "nikon", "--com", str(COM), "--positions", str(DEVICE_POSITIONS),
                        "--move-ms", str(MOVE_MS)]
    if wine:
        prefix = os.path.realpath(arguments.prefix)
        # Wine sets the prefix up on first use, before the emulator can link its port there.
        subprocess.run(wine + [arguments.tool, "--version"], check=True, stdout=subprocess.DEVNULL)
        emulator_command += ["--wine-prefix", prefix]
    emulator_process, emulator = start(emulator_command)
    panel = None
    try:
        slave = emulator.wait_for(r"^slave: ").split(": ", 1)[1]
        if wine:
            emulator.wait_for(r"^wine: ")
        panel = Panel(arguments.tool, wine, None if wine else slave)
        test_http(panel, emulator, emulator_process.pid)
        test_browser(panel, emulator, emulator_process.pid, arguments.screenshot, arguments.results)
        test_other_origin(panel, emulator)
        console_close = None
        if arguments.console_close:
            # wine-run.sh holds its prefix for the panel's run: this uses the prefix it set up.
            console_close = (["wine", arguments.console_close, os.path.basename(arguments.tool)],
                             dict(os.environ, WINEPREFIX=os.path.realpath(arguments.prefix), WINEDEBUG="-all"))
        test_stop_during_move(panel, emulator, console_close)
        panel = None
    finally:
        if panel is not None:
            interrupt(panel.process)
        interrupt(emulator_process)
    test_instrument_refused(arguments.tool, wine)
    test_instrument_http(arguments.tool, wine)
    test_instrument_browser(arguments.tool, wine, arguments.instrument_screenshot)
    if not wine:
        test_described_wheel(arguments.tool)
    test_described_emulated(arguments.tool, wine)
    print("optiswap panel passed%s" % (" under Wine" if wine else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
