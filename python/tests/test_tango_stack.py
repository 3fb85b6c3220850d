"""The Tango device server on Debian's whole Tango stack: MariaDB with the
tango-db schema, DataBaseds, the server registered with tango_admin and
started by Starter, and clients in this process reading, writing and
subscribing. Everything lives in a temporary folder and on ports picked now;
it all stops at the end."""
import contextlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

tango = pytest.importorskip("tango")
from tango import AttrQuality, DevState  # noqa: E402

from conftest import EMULATOR, WHEEL_FILE, EmulatedDevice, Line, Wheel  # noqa: E402
from tango_clients import CEILING, free_port, one_moved, readers_during_a_move, until, write_at_once  # noqa: E402

SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
PROGRAMS = {"mariadbd": "mariadb-server", "mariadb-install-db": "mariadb-server", "mariadb": "mariadb-client",
            "/usr/lib/tango/DataBaseds": "tango-db", "/usr/lib/tango/Starter": "tango-starter",
            "tango_admin": "libtango-tools", SCHEMA: "tango-db"}
SERVER = "optiswap-tango/stack"
NOSEPIECE, TURRET = "stack/changer/nikon", "stack/changer/turret"
SINGLE, LABELLED = "stack/changer/single", "stack/changer/labelled"  # one position; three labels for six
WHEEL = "stack/changer/wheel"  # described in an instrument file, played by the test on a pseudo-terminal
PYTHON_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def missing():
    return sorted({package for program, package in PROGRAMS.items()
                   if not (os.path.exists(program) if program.startswith("/") else shutil.which(program))})


def started(process, words):
    """Reads the process's output until a line has `words`; then keeps reading it in the background."""
    for line in process.stdout:
        if words in line:
            threading.Thread(target=process.stdout.read, daemon=True).start()
            return
    raise RuntimeError(f"{process.args[0]} ended before saying {words!r}")


class Stack:
    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        self.socket = os.path.join(folder, "mysql.sock")
        self.port = free_port()
        self.host = socket.gethostname()
        self.user = pwd.getpwuid(os.geteuid()).pw_name  # MariaDB knows the user who made it by its socket
        self.environment = dict(os.environ, TANGO_HOST=f"127.0.0.1:{self.port}", HOME=os.path.join(folder, "home"),
                                MYSQL_USER=self.user, MYSQL_DATABASE="tango")
        os.environ["TANGO_HOST"] = self.environment["TANGO_HOST"]

    def run(self, *command, **options):
        return subprocess.run(command, check=True, env=self.environment, capture_output=True, text=True,
                              timeout=CEILING, **options)

    def start(self, *command, ready=None):
        process = subprocess.Popen(command, env=self.environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, start_new_session=True)
        self.processes.append(process)
        if ready:
            started(process, ready)
        return process

    def sql(self, text=None, **options):
        return self.run("mariadb", "--no-defaults", f"--socket={self.socket}", "-u", self.user,
                        *options.pop("args", []), input=text, **options)

    def database(self):
        data = os.path.join(self.folder, "data")
        user = ["--user=root"] if os.geteuid() == 0 else []  # mariadbd runs as root only when told
        self.run("mariadb-install-db", "--no-defaults", f"--datadir={data}", "--skip-test-db",
                 "--auth-root-authentication-method=socket", *user)
        self.start("mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={self.socket}", "--skip-networking",
                   f"--pid-file={os.path.join(self.folder, 'mariadb.pid')}", *user,
                   ready="ready for connections")
        self.sql("CREATE DATABASE tango")
        with open(SCHEMA) as schema:
            self.sql(schema.read(), args=["tango"])
        os.mkdir(self.environment["HOME"])
        with open(os.path.join(self.environment["HOME"], ".my.cnf"), "w") as options:  # DataBaseds finds it here
            options.write(f"[client]\nsocket={self.socket}\nuser={self.user}\n")
        self.start("/usr/lib/tango/DataBaseds", "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}",
                   ready="Ready to accept request")

    def register(self, nosepiece_port, turret_port, wheel_file):
        admin = lambda *words: self.run("tango_admin", *words)  # noqa: E731
        starter = f"tango/admin/{self.host}"
        admin("--add-server", f"Starter/{self.host}", "Starter", starter)
        admin("--add-property", starter, "StartDsPath", PYTHON_FOLDER)
        os.mkdir(os.path.join(self.folder, "logs"))
        admin("--add-property", starter, "LogFileHome", os.path.join(self.folder, "logs"))
        admin("--add-server", SERVER, "LensChanger", ",".join((NOSEPIECE, TURRET, SINGLE, LABELLED, WHEEL)))
        for device, properties in ((NOSEPIECE, {"Kind": "nikon", "Port": nosepiece_port}),
                                   (TURRET, {"Kind": "turret", "Port": turret_port, "MoveTime": "0.3"}),
                                   (SINGLE, {"Kind": "nikon", "Port": "emulate:nikon", "Positions": "1"}),
                                   (LABELLED, {"Kind": "nikon", "Port": "emulate:nikon?positions=6",
                                               "Labels": "4x,10x,20x"}),  # an array, comma separated
                                   (WHEEL, {"Instrument": wheel_file, "Changer": "filters"})):
            for name, value in properties.items():
                admin("--add-property", device, name, value)

    def stop(self):
        if getattr(self, "server_pid", None):
            try:
                tango.DeviceProxy(f"dserver/{SERVER}").command_inout("Kill")
            except tango.DevFailed:
                os.kill(self.server_pid, 15)
            until(lambda: not os.path.exists(f"/proc/{self.server_pid}"))
        for process in reversed(self.processes):
            process.terminate()
            process.wait(CEILING)


@pytest.fixture(scope="module")
def stack():
    if missing():
        pytest.skip(f"needs Debian's {', '.join(missing())} for the whole Tango stack")
    if not os.access(EMULATOR, os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    folder = tempfile.mkdtemp(prefix="optiswap-tango-")
    stack = Stack(folder)
    nosepiece, turret = EmulatedDevice("nikon", 71, "--move-ms", "300"), EmulatedDevice("turret", 72)
    line = Line(73)
    stack.wheel = Wheel(line)
    wheel_file = os.path.join(folder, "wheel.toml")
    with open(wheel_file, "w") as file:
        file.write(WHEEL_FILE.format(port=os.ttyname(line.slave)))
    try:
        stack.database()
        stack.register(nosepiece.path, turret.path, wheel_file)
        stack.start("/usr/lib/tango/Starter", stack.host)
        starter = tango.DeviceProxy(f"tango/admin/{stack.host}")
        assert until(lambda: starter.state() == DevState.ON)
        running = lambda: SERVER in (starter.RunningServers or ())  # noqa: E731
        starter.command_inout("DevStart", SERVER)
        # A Starter just started now and then drops the request (it never spawns the server): once more.
        if not until(running, timeout=10):
            with contextlib.suppress(tango.DevFailed):  # it was starting after all
                starter.command_inout("DevStart", SERVER)
        assert until(running)
        stack.nosepiece = nosepiece
        stack.server_pid = tango.Database().get_device_info(f"dserver/{SERVER}").pid
        stack.turret = turret
        yield stack
    finally:
        stack.stop()
        nosepiece.stop()
        turret.stop()
        stack.wheel.stop()
        line.close()
        shutil.rmtree(folder)


def device(name):
    proxy = tango.DeviceProxy(name)
    assert until(lambda: proxy.state() != DevState.MOVING)
    return proxy


def test_starter_runs_both_devices_from_its_path(stack):
    nosepiece, turret = device(NOSEPIECE), device(TURRET)
    assert (nosepiece.state(), nosepiece.status()) == (DevState.ON, f"The nosepiece on {stack.nosepiece.path} is ready.")
    assert (turret.state(), turret.status()) == (DevState.ON, f"The turret on {stack.turret.path} is ready.")
    assert turret.read_attribute("Position").quality == AttrQuality.ATTR_INVALID  # it has not moved yet


def test_three_clients_reading_during_a_write_and_subscribers_see_the_move(stack):
    writer = device(NOSEPIECE)
    states, positions = [], []
    writer.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                           lambda event: event.err or states.append(event.attr_value.value))
    writer.subscribe_event("Position", tango.EventType.CHANGE_EVENT,
                           lambda event: event.err or positions.append(event.attr_value.value))
    assert until(lambda: states and positions)
    for target in (4, 2):
        writer.Position = target
        assert all(AttrQuality.ATTR_CHANGING in seen for seen in readers_during_a_move(NOSEPIECE, 3))
        assert until(lambda: writer.state() == DevState.ON and positions[-1:] == [target])
        assert writer.status() == f"At position {target}."
    assert DevState.MOVING in states


def test_init_during_a_move_returns_within_the_clients_time_out(stack):
    nosepiece = device(NOSEPIECE)
    nosepiece.Position = 5
    nosepiece.set_timeout_millis(250)  # less than the move takes
    nosepiece.Init()
    nosepiece.set_timeout_millis(3000)
    assert until(lambda: nosepiece.state() == DevState.ON)
    assert nosepiece.Position == 5  # the move went on, and the nosepiece says so when it is connected again


def test_two_clients_writing_the_turret_get_one_move_and_one_refusal(stack):
    first, second = device(TURRET), tango.DeviceProxy(TURRET)
    for one, other in ((1, 2), (3, 4), (2, 3)):
        sent = len([frame for frame in stack.turret.frames() if frame.startswith("xq##t")])
        moved = one_moved(write_at_once([(first, one), (second, other)]))
        assert until(lambda: second.state() == DevState.ON)
        assert first.Position == moved
        assert [frame for frame in stack.turret.frames() if frame.startswith("xq##t")][sent:] == [f"xq##t{moved}\\r"]


def test_positions_the_turret_cannot_be_in_are_refused_and_home_reads_back_1(stack):
    turret = device(TURRET)
    before = len(stack.turret.frames())
    for position in (-1, 0, 5, 6, 100):
        with pytest.raises(tango.DevFailed) as failure:
            turret.Position = position
        assert failure.value.args[0].reason == "API_WAttrOutsideLimit"
    assert stack.turret.frames()[before:] == []
    turret.Position = 3
    assert until(lambda: turret.state() == DevState.ON)
    turret.Home()
    assert turret.state() == DevState.MOVING
    assert until(lambda: turret.state() == DevState.ON)
    assert (turret.Position, turret.status()) == (1, "At position 1.")
    assert stack.turret.frames()[-2:] == ["kl\\r", "xq##gh\\r"]


@pytest.mark.parametrize("value", ["nan", "1e12", "0", "-1"])
def test_a_bad_move_timeout_gives_fault_at_init(stack, value):
    nosepiece = device(NOSEPIECE)
    database = tango.Database()
    database.put_device_property(NOSEPIECE, {"MoveTimeout": [value]})
    try:
        nosepiece.Init()
        assert nosepiece.state() == DevState.FAULT
        assert nosepiece.status().startswith(f"MoveTimeout is {float(value):g} s; it must be more than 0")
    finally:
        database.delete_device_property(NOSEPIECE, ["MoveTimeout"])
        nosepiece.Init()
    assert nosepiece.state() == DevState.ON


def test_moves_and_refusals_reach_tangos_logging(stack):
    log = os.path.join(stack.folder, "nosepiece.log")
    admin = tango.DeviceProxy(f"dserver/{SERVER}")
    admin.command_inout("AddLoggingTarget", [NOSEPIECE, f"file::{log}"])
    admin.command_inout("SetLoggingLevel", [[4], [NOSEPIECE]])  # INFO
    nosepiece = device(NOSEPIECE)
    nosepiece.Position = 1
    with pytest.raises(tango.DevFailed):
        nosepiece.Position = 2
    assert until(lambda: nosepiece.state() == DevState.ON)
    admin.command_inout("RemoveLoggingTarget", [NOSEPIECE, f"file::{log}"])
    with open(log) as written:
        text = written.read()
    for words in ("Busy with the move to position 1.", "Refused: Nothing was sent: the changer is busy",
                  "The move to position 1 is done. At position 1."):
        assert words in text, text



def test_each_device_of_the_server_stands_alone_whatever_its_positions(stack):
    single, labelled, turret, nosepiece = device(SINGLE), device(LABELLED), device(TURRET), device(NOSEPIECE)
    assert (single.state(), single.get_attribute_config("Position").max_value) == (DevState.ON, "Not specified")
    assert (labelled.state(), labelled.get_attribute_config("Position").max_value) == (DevState.ON, "6")
    nosepiece.Position = 4
    assert until(lambda: nosepiece.state() == DevState.ON)
    database, admin = tango.Database(), tango.DeviceProxy(f"dserver/{SERVER}")
    database.put_device_property(NOSEPIECE, {"Positions": ["2"]})
    try:
        admin.command_inout("DevRestart", NOSEPIECE)  # the nosepiece stands beyond the range it now has
        beyond = "The nosepiece is at position 4, beyond its positions 1 to 2; a move to one of them ends the alarm."
        assert until(lambda: nosepiece.state() == DevState.ALARM), nosepiece.status()
        assert (nosepiece.status(), nosepiece.get_attribute_config("Position").max_value) == (beyond, "2")
        assert (turret.state(), single.state(), labelled.state()) == (DevState.ON,) * 3
        nosepiece.Position = 2
        assert until(lambda: nosepiece.state() == DevState.ON)
        database.put_device_property(NOSEPIECE, {"Positions": ["1"]})
        nosepiece.Init()  # at 2, beyond the one position 1
        assert (nosepiece.state(), nosepiece.get_attribute_config("Position").max_value) == (DevState.ALARM,
                                                                                             "Not specified")
        assert nosepiece.status().startswith("The nosepiece is at position 2, beyond its positions 1 to 1;")
        database.put_device_property(NOSEPIECE, {"Positions": ["12"]})
        nosepiece.Init()
        assert (nosepiece.state(), nosepiece.status()) == (DevState.FAULT, "Positions is 12; the nosepiece has at "
                                                                           "least 1 and at most 9.")
    finally:
        database.delete_device_property(NOSEPIECE, ["Positions"])
        nosepiece.Init()
    assert (nosepiece.state(), nosepiece.Position) == (DevState.ON, 2)
    assert nosepiece.get_attribute_config("Position").max_value == "6"


def test_a_described_wheel_moves_by_label_and_is_refused_with_its_error(stack):
    wheel = device(WHEEL)
    assert (wheel.state(), list(wheel.Labels)) == (DevState.ON, ["open", "DAPI", "GFP", "RFP", "Cy5"])
    wheel.Lens = "RFP"
    assert until(lambda: wheel.state() == DevState.ON)
    assert (wheel.Position, wheel.Lens) == (4, "RFP")
    wheel.Position = 6
    assert until(lambda: wheel.state() == DevState.ALARM)
    assert wheel.status() == "The move to position 6 failed: refused by the device (error 2)."
    assert [command for command in stack.wheel.received if command != b"P?\r"] == [b"M3\r", b"M5\r"]


def test_a_server_killed_during_a_move_and_started_again_is_on_once_the_nosepiece_answers(stack):
    nosepiece = device(NOSEPIECE)
    nosepiece.Position = 2
    os.kill(stack.server_pid, signal.SIGKILL)  # its line's locks go with it; the nosepiece goes on moving
    starter = tango.DeviceProxy(f"tango/admin/{stack.host}")
    assert until(lambda: SERVER not in (starter.RunningServers or ()))
    starter.command_inout("DevStart", SERVER)
    assert until(lambda: SERVER in (starter.RunningServers or ()))
    stack.server_pid = tango.Database().get_device_info(f"dserver/{SERVER}").pid
    seen = []
    assert until(lambda: seen.append((nosepiece.state(), nosepiece.status())) or seen[-1][0] == DevState.ON)
    assert [status for state, status in seen if state == DevState.FAULT] == []
    assert nosepiece.Position == 2
