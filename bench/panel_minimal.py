#!/usr/bin/python3
"""The plainest panel server in Python, beside which the bench sets optiswap panel.

panel_minimal.py

http.server with a thread for each connection, a changer that moves at once,
and what the panel's viewers and moves use of the panel: GET /api/events, a
stream of server-sent events that starts with the state and sends each new
one; POST /api/move {"position": N}, which publishes the state twice (moving,
then done) as the panel does, and answers it; GET /api/state. The token in
`Authorization: Bearer`. Prints its address as the panel does, the token in
the fragment, and serves until killed.
"""
import http.server
import json
import secrets
import threading
import time

TOKEN = secrets.token_hex(32)
KEPT = 1000  # events kept for viewers that are behind


class Hub:
    def __init__(self):
        self.changed = threading.Condition()
        self.events = []  # the last KEPT
        self.first = 0    # the number of events[0]
        self.state = {"name": "simulation", "device": "simulation", "port": "", "positions": 6, "position": 1,
                      "labels": [], "source": "none", "canStep": True, "busy": False, "operation": None,
                      "target": None, "status": "ok", "message": "connected", "moves": [], "seq": 0}

    def publish(self, **changes):
        with self.changed:
            self.state.update(changes, seq=self.state["seq"] + 1, now=time.time() * 1000)
            self.events.append(("event: state\ndata: %s\n\n" % json.dumps(self.state)).encode())
            if len(self.events) > KEPT:
                del self.events[0]
                self.first += 1
            self.changed.notify_all()


hub = Hub()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def allowed(self):
        if self.headers.get("Authorization") == "Bearer " + TOKEN:
            return True
        self.answer(401, {"error": "no token"})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        if self.path == "/api/state":
            with hub.changed:
                return self.answer(200, hub.state)
        if self.path != "/api/events":
            return self.answer(404, {"error": "no such path"})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        with hub.changed:
            pending = [("event: state\ndata: %s\n\n" % json.dumps(hub.state)).encode()]
            sent = hub.first + len(hub.events)
        try:
            while True:
                self.wfile.write(b"".join(pending))
                self.wfile.flush()
                with hub.changed:
                    hub.changed.wait_for(lambda: hub.first + len(hub.events) > sent)
                    start = max(sent - hub.first, 0)
                    pending = hub.events[start:]
                    sent = hub.first + len(hub.events)
        except OSError:
            self.close_connection = True

    def do_POST(self):
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        if self.path != "/api/move":
            return self.answer(404, {"error": "no such path"})
        position = body.get("position")
        if not isinstance(position, int) or not 1 <= position <= 6:
            return self.answer(400, {"error": "position out of range"})
        hub.publish(busy=True, operation="move %d" % position, target=position, status="moving")
        hub.publish(busy=False, operation=None, target=None, status="ok", position=position,
                    message="move %d: position %d (nothing moves: no hardware)" % (position, position))
        with hub.changed:
            self.answer(200, {"ok": True, "message": hub.state["message"], "state": hub.state})


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("http://127.0.0.1:%d/#token=%s" % (server.server_address[1], TOKEN), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
