"""docs/tango.md's way from an empty Debian 12 to a changer in Taurus, its
commands read from the page and run as written, in order. What this machine
cannot be made to do stands in for itself: MariaDB runs in a temporary
folder, DataBaseds and the Starter (as the user `tango`, as their services
run them) on ports picked now, the two USB adapters are emulated changers on
pseudo-terminals of the group dialout, the build's Python package stands in
for the Debian packages, and `taurus form` opens its form offscreen and says
what it shows. Everything it starts stops at the end, and the folder goes."""
import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

tango = pytest.importorskip("tango")

from conftest import EMULATOR, EmulatedDevice  # noqa: E402
from tango_clients import CEILING, free_port, until  # noqa: E402

TESTS = Path(__file__).resolve().parent
PYTHON_FOLDER = TESTS.parent
PAGE = PYTHON_FOLDER.parent / "docs" / "tango.md"
SECTION = "## From an empty Debian 12 to a changer in Taurus"
PROGRAMS = {"mariadbd": "mariadb-server", "mariadb-install-db": "mariadb-server", "mariadb": "mariadb-client",
            "/usr/lib/tango/DataBaseds": "tango-db", "/usr/lib/tango/Starter": "tango-starter",
            "tango_admin": "libtango-tools", "/usr/lib/python3/dist-packages/taurus": "python3-taurus"}
SERVER = "optiswap-tango/lab"


def page_commands():
    """The commands of the page's section, in order: each code line, with the
    lines of its here-document (<<'EOF' to EOF) when it has one."""
    text = PAGE.read_text()
    section = text[text.index(SECTION):]
    section = section[:section.index("\n## ", len(SECTION))]
    lines = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    commands = []
    while lines:
        command = lines.pop(0)
        if "<<'EOF'" in command:
            while command.splitlines()[-1] != "EOF":
                command += "\n" + lines.pop(0)
        commands.append(command)
    return commands


def missing():
    return sorted({package for program, package in PROGRAMS.items()
                   if not (os.path.exists(program) if program.startswith("/") else shutil.which(program))})


def installed(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                          text=True).stdout == "install ok installed"


def copy_for_the_services(folder):
    """Copies the package under test, the server's command and the library OPTISWAP_LIBRARY names into
    FOLDER/server, where the user tango reaches them (a checkout in root's home is not theirs to read);
    gives the library's copy, or "" when the package finds its own."""
    import optiswap
    package = Path(optiswap.__file__).resolve().parent
    server = folder / "server"
    shutil.copytree(package, server / "optiswap", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(PYTHON_FOLDER / "optiswap-tango", server)
    version = package.parent.parent / "VERSION"  # which a checkout's package reads beside its folder
    if version.exists():
        shutil.copy(version, folder)
    library = os.environ.get("OPTISWAP_LIBRARY", "")
    return shutil.copy(library, server) if library else ""


class Machine:
    """The services the page starts and the files it writes, in a folder of their own."""

    def __init__(self, folder, adapters):
        self.folder = folder
        self.processes = []
        self.outputs = []
        self.port = free_port()
        self.socket = str(folder / "mysqld.sock")
        self.home = folder / "tango-home"  # the user tango's home, /var/lib/tango
        self.tango = pwd.getpwnam("tango")
        self.groups = [self.tango.pw_gid]
        self.environment = dict(os.environ, TANGO_HOST=f"127.0.0.1:{self.port}",
                                PATH="/usr/sbin:/usr/bin:/sbin:/bin:" + os.environ.get("PATH", ""))
        os.environ["TANGO_HOST"] = self.environment["TANGO_HOST"]
        # What a service has: no operator's variables (OPTISWAP_COM<n> above all), its user's home, the Tango
        # host of /etc/tangorc, and, as the build stands in for the packages, where the build's package is.
        self.service_environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(self.home),
                                    "TANGO_HOST": self.environment["TANGO_HOST"],
                                    "PYTHONPATH": str(folder / "server"),
                                    "OPTISWAP_LIBRARY": copy_for_the_services(folder),
                                    # their logs in this folder, not in /tmp/tango-tango
                                    "TANGO_LOG_PATH": str(self.owned_by_tango(folder / "tango-logs"))}
        self.adapters = adapters
        self.texts = {"sudo ": "", "/var/lib/tango": str(self.home), "/usr/lib/tango": str(folder / "server"),
                      "/etc/optiswap": str(folder / "etc-optiswap"), "/run/mysqld/mysqld.sock": self.socket,
                      "mariadb ": f"mariadb --socket={self.socket} "}

    def owned_by_tango(self, path):
        path.mkdir()
        os.chown(path, self.tango.pw_uid, self.tango.pw_gid)
        return path

    def substituted(self, command):
        for adapter, device in self.adapters.items():
            command = command.replace(adapter, device.path)
        for text, replacement in self.texts.items():
            command = command.replace(text, replacement)
        return command

    def start(self, command, ready=None, as_service=False):
        options = dict(user=self.tango.pw_uid, group=self.tango.pw_gid, extra_groups=self.groups,
                       env=self.service_environment, cwd="/") if as_service else dict(env=self.environment)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True, **options)
        self.processes.append(process)
        if ready:
            for line in process.stdout:
                if ready in line:
                    break
            else:
                raise RuntimeError(f"{command[0]} ended before saying {ready!r}")
        # From here on its output goes to a file no one reads but a person looking into a failure.
        log = open(self.folder / f"{Path(command[0]).name}.log", "w")
        subprocess.Popen(["cat"], stdin=process.stdout, stdout=log)
        return process

    def run(self, command):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], env=self.environment,
                              capture_output=True, text=True, timeout=CEILING)
        assert done.returncode == 0, f"{command}\n{done.stdout}{done.stderr}"
        self.outputs.append((command, done.stdout))

    # What the page asks of the machine's own services and its package manager.

    def mariadb(self):
        """MariaDB as the install leaves it: running, its root let in by the socket."""
        data = self.folder / "mariadb"
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", "--skip-test-db",
                        "--auth-root-authentication-method=socket", "--user=root"],
                       check=True, capture_output=True, timeout=CEILING)
        self.start(["mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={self.socket}", "--skip-networking",
                    f"--pid-file={self.folder / 'mariadb.pid'}", "--user=root"], ready="ready for connections")
        self.home.mkdir()
        os.chown(self.home, self.tango.pw_uid, self.tango.pw_gid)

    def apt_get_install(self, words):
        if words == ["mariadb-server"]:
            return self.mariadb()
        absent = [word for word in words if not word.startswith("../") and not installed(word)]
        assert not absent, f"the page installs {absent}, which this machine has not"

    def tango_db(self):
        """What the service tango-db does: DataBaseds as tango, on the Tango host's port."""
        self.start(["/usr/lib/tango/DataBaseds", "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"],
                   ready="Ready to accept request", as_service=True)

    def tango_starter(self):
        """What the service tango-starter does: the Starter as tango, named by the machine."""
        # Its servers' output goes into files of this folder rather than /var/tmp.
        logs = self.folder / "logs"
        logs.mkdir(exist_ok=True)
        os.chown(logs, self.tango.pw_uid, self.tango.pw_gid)
        tango.Database().put_device_property(f"tango/admin/{socket.gethostname()}", {"LogFileHome": [str(logs)]})
        self.starter = self.start(["/usr/lib/tango/Starter", socket.gethostname()], as_service=True)
        starter = tango.DeviceProxy(f"tango/admin/{socket.gethostname()}")
        assert until(lambda: starter.state() == tango.DevState.ON)

    def boot(self):
        """The server and the Starter end, as at a shutdown, and the Starter starts as at the next boot."""
        self.stop_server()
        self.starter.terminate()
        self.starter.wait(CEILING)
        self.processes.remove(self.starter)
        self.tango_starter()

    def taurus_form(self, models):
        # Qt and Taurus keep their files in a home and a runtime folder of this folder's.
        home, runtime = self.folder / "taurus-home", self.folder / "taurus-runtime"
        home.mkdir()
        runtime.mkdir(mode=0o700)
        form = subprocess.run([sys.executable, str(TESTS / "taurus_form_shows.py"), *models],
                              env=dict(self.environment, QT_QPA_PLATFORM="offscreen", HOME=str(home),
                                       XDG_RUNTIME_DIR=str(runtime)),
                              capture_output=True, text=True, timeout=CEILING)
        assert form.returncode == 0, form.stdout + form.stderr
        self.outputs.append(("taurus form", form.stdout))

    def do(self, command):
        """One of the page's commands."""
        words = command.split()
        if words[:3] == ["sudo", "apt-get", "install"]:
            self.apt_get_install(words[4:])
        elif "debconf-set-selections" in command:
            pass  # the install's answers: here the Tango host is TANGO_HOST's, and the database is made by hand
        elif words == ["sudo", "systemctl", "restart", "tango-db"]:
            self.tango_db()
        elif words == ["sudo", "systemctl", "restart", "tango-starter"]:
            self.tango_starter()
        elif words == ["sudo", "adduser", "tango", "dialout"]:
            self.groups.append(grp.getgrnam("dialout").gr_gid)  # the services started from now on have it
        elif words[:2] == ["taurus", "form"]:
            self.taurus_form(words[2:])
        else:
            self.run(self.substituted(command))
            if "DevStart" in command:  # an operator waits as long for the server the Starter starts
                assert until(lambda: tango.DeviceProxy(f"dserver/{SERVER}").ping()), "the Starter started no server"

    def output(self, words):
        """What the one command that has `words` printed."""
        printed = [output for command, output in self.outputs if words in command]
        assert len(printed) == 1, (words, self.outputs)
        return printed[0]

    def stop_server(self):
        try:
            pid = tango.Database().get_device_info(f"dserver/{SERVER}").pid
            if pid and os.path.exists(f"/proc/{pid}"):
                tango.DeviceProxy(f"dserver/{SERVER}").command_inout("Kill")
                until(lambda: not os.path.exists(f"/proc/{pid}"))
        except tango.DevFailed:
            pass

    def stop(self):
        self.stop_server()
        for process in reversed(self.processes):
            process.terminate()
            process.wait(CEILING)


def adapter_names():
    """The USB adapters' names the page gives, in the order it names them."""
    names = []
    for command in page_commands():
        for name in re.findall(r"/dev/serial/by-id/[^\s\"]+", command):
            if name not in names:
                names.append(name)
    return names


@pytest.fixture
def machine():
    if missing():
        pytest.skip(f"needs Debian's {', '.join(missing())} for the page's steps")
    if os.geteuid() != 0:
        pytest.skip("the page's steps run the services as the user tango: they need root")
    if not os.access(EMULATOR, os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    folder = Path(tempfile.mkdtemp(prefix="optiswap-operator-", dir="/tmp"))  # not where TMPDIR says: tango reaches it
    folder.chmod(0o755)  # the user tango reaches the database's socket and its home in it
    nosepiece_name, turret_name = adapter_names()
    adapters = {nosepiece_name: EmulatedDevice("nikon", 81), turret_name: EmulatedDevice("turret", 82)}
    dialout = grp.getgrnam("dialout").gr_gid
    for device in adapters.values():  # as udev gives a USB adapter's device
        os.chown(device.path, 0, dialout)
        os.chmod(device.path, 0o660)
    machine = Machine(folder, adapters)
    try:
        yield machine
    finally:
        machine.stop()
        for device in adapters.values():
            device.stop()
        shutil.rmtree(folder)


def test_the_pages_steps_bring_both_changers_into_taurus(machine):
    for command in page_commands():
        machine.do(command)
    nosepiece, turret = (machine.adapters[name].path for name in adapter_names())
    assert machine.output('"lab/changer/objectives"); print') == f"ON The nosepiece on {nosepiece} is ready.\n"
    assert machine.output('"lab/changer/filters"); print') == f"ON The turret on {turret} is ready.\n"
    # The Starter started the server by itself, as tango with dialout, from its StartDsPath.
    server = tango.Database().get_device_info(f"dserver/{SERVER}")
    status = Path(f"/proc/{server.pid}/status").read_text()
    assert re.search(rf"^Uid:\s+{machine.tango.pw_uid}\s", status, re.M)
    assert str(grp.getgrnam("dialout").gr_gid) in re.search(r"^Groups:(.*)$", status, re.M).group(1).split()
    assert machine.output("subscribe_event") == "ON\n4 40x\n"
    # The form, opened before the client's move, shows the nosepiece where it stood.
    assert machine.output("taurus form").splitlines() == [
        "State: CenteredLed ON", f"Status: TaurusStatusLabel The nosepiece on {nosepiece} is ready.",
        "Position: DefaultReadWidgetLabel 1", "Lens: DefaultReadWidgetLabel 4x",
        "Labels: TaurusValuesTableButton Show 4x, 10x, 20x, 40x, 60x, 100x"]
    # From then on the Starter starts the server by itself at its level, as it does at every boot.
    machine.boot()
    assert until(lambda: tango.DeviceProxy("lab/changer/objectives").state() == tango.DevState.ON, timeout=60)
