#!/usr/bin/env python3
"""Writes the Markdown results of scripts/bench from what it measured.

Usage: make_table.py RESULTS_DIR

RESULTS_DIR holds benchmark.json (Google Benchmark), pyserial.json
(pyserial_write.py), run.json (the machine and the call counts),
callgrind/<operation>.out (one thread's callgrind profile of operation_loop),
strace/<operation>/ (strace -ff output of operation_loop, one file per
thread), wine.json (wine_bench time), wine-server/<case>.log (the request
trace of a wineserver -d1 while wine_bench loop ran the case) and
panel-linux.json, panel-wine.json (tools/tests/panel_test.py --results) and
panel-limits.json (tools/tests/panel_limits_test.py --results) and
panel-viewers.json (bench/panel_viewers.py).
"""
import collections
import glob
import json
import os
import re
import sys

TURRET_FRAME = '"xq##t2\\r"'
FORWARD_FRAME = '"cRCW\\r"'
BACKWARD_FRAME = '"cRCC\\r"'
QUERY_FRAME = '"rRAR\\r"'
FIXED_PAUSE_NS = 50e6
LIBRARY_OBJECT = "liboptiswap.so"
LOOP_OBJECT = "operation_loop"


def load_benchmarks(path):
    """Median and coefficient of variation of each benchmark, and its mean allocation counters."""
    runs = collections.defaultdict(dict)
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type") != "aggregate":
            continue
        name = run["run_name"].removesuffix("/real_time").removesuffix("/manual_time")
        if run["aggregate_name"] == "median":
            runs[name]["ns"] = run["real_time"]
            runs[name]["cpu_ns"] = run["cpu_time"]
            for counter in ("move_ns", "floor_ns", "ratio"):
                if counter in run:
                    runs[name][counter] = run[counter]
        elif run["aggregate_name"] == "cv":
            runs[name]["cv"] = run["real_time"]
        elif run["aggregate_name"] == "mean":
            runs[name]["new"] = run.get("new/op")
            runs[name]["malloc"] = run.get("malloc/op")
    return runs


def instructions_by_object(path):
    """Self cost in Ir of each object in a callgrind profile."""
    names = {}
    costs = collections.Counter()
    current = None
    after_calls = False
    for line in open(path):
        if line.startswith(("ob=", "cob=")):
            match = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
            if match.group(2):
                names[match.group(1)] = match.group(2)
            if line.startswith("ob="):
                current = names[match.group(1)]
        elif line.startswith("calls="):
            after_calls = True  # the next cost line is the callee's inclusive cost
        elif line[:1].isdigit() or line[:1] in "+-*":
            fields = line.split()
            if not after_calls and len(fields) > 1:
                costs[os.path.basename(current)] += int(fields[1])
            after_calls = False
    return costs


def syscalls_per_call(directory, calls):
    """System calls per call of the traced loop, by name (ioctl by request), in the order of the first call,
    and how many threads the program had. operation_loop calls getppid() just before and after its loop."""
    traces = glob.glob(os.path.join(directory, "trace.*"))
    for path in traces:
        lines = open(path).read().splitlines()
        if lines and lines[0].startswith("execve("):
            break
    else:
        raise SystemExit(f"no main thread trace in {directory}")
    markers = [number for number, line in enumerate(lines) if line.startswith("getppid(")]
    counts = collections.Counter()
    for line in lines[markers[0] + 1:markers[1]]:
        match = re.match(r"(\w+)\((?:[^,]*, ([^,)]*))?", line)
        if not match:
            continue
        name = match.group(1)
        if name == "ioctl":
            name += " " + match.group(2).split()[-1]
        counts[name] += 1
    return {name: count / calls for name, count in counts.items()}, len(traces)


def server_requests_per_call(path, calls):
    """Wine server requests per call of the traced loop, by name, in the order of the first request. wine_bench
    marks the loop by creating an event named optiswap-loop-begin before it and one named optiswap-loop-end
    after it; the begin marker's close_handle is left out."""
    request = re.compile(r"([0-9a-f]{4}): (\w+)\( ")
    thread = None
    counts = collections.Counter()
    for line in open(path, errors="replace"):
        match = request.match(line)
        if not match:
            continue
        if thread is None:
            if 'name=L"optiswap-loop-begin"' in line:
                thread = match.group(1)
            continue
        if match.group(1) != thread:
            continue
        if 'name=L"optiswap-loop-end"' in line:
            break
        counts[match.group(2)] += 1
    else:
        raise SystemExit(f"no marked loop in {path}")
    counts["close_handle"] -= 1
    return {name: count / calls for name, count in counts.items() if count}


def duration(ns):
    if ns < 1e3:
        return f"{ns:.0f} ns"
    if ns < 1e6:
        return f"{ns / 1e3:.3g} µs"
    return f"{ns / 1e6:.3g} ms"


def allocations(run):
    values = [run[key] for key in ("new", "malloc") if run.get(key) is not None]
    worst = max(values)
    return "0" if worst == 0 else f"{worst:.3g}"


def verdict(met):
    return "met" if met else "**missed**"


def count_text(count):
    return f"{count:g}" if count == round(count) else f"{count:.3f}"


def panel_limits_section(results, write):
    figures = json.load(open(os.path.join(results, "panel-limits.json")))
    write("## The panel under load\n")
    write("`tools/tests/panel_limits_test.py` on `optiswap panel --device simulation` (Linux): clients that hold "
          "connections, trickle one byte a tenth of a second, exhaust the panel's file descriptors, or open the "
          "event stream and never read while operations publish events as fast as one client can ask.\n")
    write("| Bound | Measured |")
    write("|---|---|")
    write(f"| Connections without the token | {figures['unproven_slots']} of the {figures['request_slots']} request "
          f"slots, up to 48 while new: of {figures['silent']} silent connections beside one request, the "
          f"{figures['silent_kept']} newest kept, the rest closed oldest first |")
    write(f"| {figures['flood_opened']} connections without the token, each opened again once closed | the token "
          f"holder got {figures['flood_served']} of {figures['flood_asked']} answers |")
    write(f"| {figures['viewers']} viewers on the event stream, {figures['viewer_moves']} moves | every move answered, "
          "every viewer saw every state |")
    write(f"| A request trickled one byte a tenth of a second | closed after {figures['request_s']:.2f} s |")
    write(f"| Lingering after a closing answer, trickled the same | closed after {figures['linger_s']:.2f} s |")
    write(f"| Out of descriptors ({figures['descriptors']}, {figures['descriptor_connections']} connections) | "
          f"{figures['descriptor_cpu']:.1%} of a core; answered {figures['descriptor_back_ms']:.0f} ms after one "
          "came back |")
    write(f"| {figures['stalled']:,} clients opening the event stream and never reading, "
          f"{figures['stalled_operations']} operations | each dropped once too far behind; "
          f"resident {figures['resident_kib'] / 1024:.1f} MiB before, peak {figures['peak_kib'] / 1024:.1f} MiB |")
    write("")


def panel_viewers_section(results, write):
    rows = json.load(open(os.path.join(results, "panel-viewers.json")))
    write("## The panel's viewers beside a minimal Python server\n")
    write("`bench/panel_viewers.py`: `optiswap panel --device simulation` and `bench/panel_minimal.py` (http.server, "
          "a thread for each connection, the same event stream and moves: each move publishes the state twice), "
          "each with that many clients of the event stream, read as they come by one process, then "
          f"{rows[0]['moves']} moves one after another on one kept connection. CPU is the server's, all its "
          "threads, user and system, over the moves; to every viewer is from a move's request until the last "
          "viewer has its final state.\n")
    write("| Viewers | Server | Served | Moves answered | CPU a move | Resident with the viewers (peak) | "
          "To every viewer, median / max |")
    write("|---|---|---|---|---|---|---|")
    for row in rows:
        write(f"| {row['viewers']:,} | {row['server']} | {row['served']:,} | {row['answered']} of {row['moves']} | "
              f"{row['cpu_ms_per_move']:.2f} ms | {row['resident_kib'] / 1024:.1f} MiB "
              f"({row['peak_kib'] / 1024:.1f} MiB) | {row['fanout_ms_median']:.1f} / {row['fanout_ms_max']:.1f} ms |")
    write("")


def panel_section(results, write):
    write("## The panel in the browser\n")
    write("`tools/tests/panel_test.py` clicks 20 positions in turn in headless Chromium on `optiswap panel` against "
          "the nosepiece emulator on a pseudo-terminal (80 ms a move). The page notes each click, each frame of the "
          "trace it is sent and each state it draws on the machine's wall clock (`performance.timeOrigin + "
          "performance.now()`); the trace's frames carry the panel's time of the write or the read. The offset "
          "between the two clocks is taken from the quickest of 20 `/api/state` round trips, as NTP does. "
          "Click to line: from the click handler to the trace of `cRDC<n>` written. Answer to drawing: from the "
          "trace of `oRDC` read to the page's drawing changed (the DOM updated), and to the start of the next "
          "frame the browser renders, which its 60 Hz frame clock paces.\n")
    write("| Tool | Clock offset (round trip) | Click to line, median / max | Answer to drawing, median / max "
          "| Answer to next frame, median / max | Target |")
    write("|---|---|---|---|---|---|")
    for label, name in (("Linux", "panel-linux.json"), ("Windows, under Wine", "panel-wine.json")):
        panel = json.load(open(os.path.join(results, name)))
        line, applied, framed = (sorted(panel[key]) for key in ("to_line", "applied", "framed"))
        median = lambda values: values[len(values) // 2]
        met = max(line) < 20 and max(applied) < 20
        write(f"| {label} | {panel['clock']['offset']:.2f} ms ({panel['clock']['rtt']:.1f} ms) "
              f"| {median(line):.1f} / {max(line):.1f} ms | {median(applied):.1f} / {max(applied):.1f} ms "
              f"| {median(framed):.1f} / {max(framed):.1f} ms | each < 20 ms: {verdict(met)} |")
    write("")


def main():
    results = sys.argv[1]
    runs = load_benchmarks(os.path.join(results, "benchmark.json"))
    pyserial = json.load(open(os.path.join(results, "pyserial.json")))
    setup = json.load(open(os.path.join(results, "run.json")))
    callgrind_calls = setup["callgrind_calls"]
    strace_calls = setup["strace_calls"]
    out = []
    write = out.append

    write("# Optiswap benchmarks\n")
    write(f"Measured by `scripts/bench` on {setup['date']}: {setup['cpu']}, {setup['cores']} cores, "
          f"{setup['kernel']}, load average {setup['load']} at the start; {setup['compiler']}, "
          f"{setup['build']} build; pyserial {setup['pyserial']} on Python {setup['python']}.\n")
    write(f"Every time is the median over {setup['repetitions']} repetitions, run in random order, of the mean "
          "time per call in one repetition; cv is the coefficient of variation of those repetitions. The "
          "benchmark runs on two CPUs of its own (taskset); on a drained terminal the thread that writes runs on the first, the drain on the second. Each case runs on a pseudo-terminal whose master a thread of the benchmark drains, or, for GetPosition, which "
          "the nosepiece emulator of `tools/` serves with no answer delay. The floor is the same bytes sent with "
          "the same system calls on the same kind of pseudo-terminal, in the same run; for the C interface's call "
          "it is the C++ call that the C function wraps, turret SetPosition(2). In the row \"in turns\" the move and "
          "its floor take turns of 1,000 calls each on one terminal, so that both meet the same load: its ratio is "
          "the median, over the repetitions, of the median of a repetition's turns' ratios, and its times the "
          "medians of the calls' times the same way.\n")

    write("## Time per call\n")
    write("| Operation | Optiswap | cv | Floor | Floor time | cv | Ratio | Target | Heap allocations per call |")
    write("|---|---|---|---|---|---|---|---|---|")
    rows = [
        (f"Turret SetPosition(2), {TURRET_FRAME}", "TurretSetPosition", f"write(2) of {TURRET_FRAME}",
         "RawWrite/turret_frame", 1.10),
        ("C interface optiswap_set_position(turret, 2)", "CInterfaceTurretSetPosition",
         "the C++ call", "TurretSetPosition", 1.05),
        (f"Nosepiece Forward, {FORWARD_FRAME}", "NosepieceForward", f"write(2) of {FORWARD_FRAME}",
         "RawWrite/forward_frame", 1.15),
        (f"Nosepiece Backward, {BACKWARD_FRAME} twice", "NosepieceBackward", f"two write(2) of {BACKWARD_FRAME}",
         "RawWrite/backward_frame_twice", None),
        ("Nosepiece GetPosition, device answers at once", "NosepieceGetPosition",
         f"read, write(2) of {QUERY_FRAME}, poll, read", "RawPositionQuery", None),
    ]
    for label, name, floor_label, floor_name, ratio_target in rows:
        run, floor = runs[name], runs[floor_name]
        ratio = run["ns"] / floor["ns"]
        if ratio_target is not None:
            base = "C++ call" if name.startswith("CInterface") else "floor"
            target = f"≤ {ratio_target} × {base}: {verdict(ratio <= ratio_target)}"
        else:
            target = f"< 1 ms: {verdict(run['ns'] < 1e6)}" if name == "NosepieceGetPosition" else "—"
        write(f"| {label} | {duration(run['ns'])} | {run['cv']:.0%} | {floor_label} | {duration(floor['ns'])} | "
              f"{floor['cv']:.0%} | {ratio:.2f} | {target} | {allocations(run)} |")
        if name == "TurretSetPosition":
            turns = runs["TurretSetPositionInTurns"]
            write(f"| Turret SetPosition(2), in turns with its floor on one terminal | {duration(turns['move_ns'])} | | "
                  f"write(2) of {TURRET_FRAME}, in the same turns | {duration(turns['floor_ns'])} | | "
                  f"{turns['ratio']:.2f} | ≤ 1.1 × floor: {verdict(turns['ratio'] <= 1.10)} | |")
    get_position = runs["NosepieceGetPosition"]
    write(f"| Nosepiece GetPosition, beside a fixed pause | {duration(get_position['ns'])} | | a fixed 50 ms pause | "
          f"50 ms | | {get_position['ns'] / FIXED_PAUSE_NS:.4f} | — | |")
    plain = runs["PlainPositionQuery"]
    time_ratio = get_position["ns"] / plain["ns"]
    cpu_ratio = get_position["cpu_ns"] / plain["cpu_ns"]
    write(f"| Nosepiece GetPosition, beside the plainest exchange | {duration(get_position['ns'])} | "
          f"{get_position['cv']:.0%} | write(2) of {QUERY_FRAME}, blocking read | {duration(plain['ns'])} | "
          f"{plain['cv']:.0%} | {time_ratio:.2f} (CPU {cpu_ratio:.2f}) | "
          f"≤ 1.1 × in time: {verdict(time_ratio <= 1.1)}, ≤ 1.3 × in CPU: {verdict(cpu_ratio <= 1.3)} | |")
    connect = runs["NosepieceConnectDisconnect"]
    write(f"| Nosepiece Connect + Disconnect | {duration(connect['ns'])} | {connect['cv']:.0%} | | | | | "
          f"< 1 ms: {verdict(connect['ns'] < 1e6)} | {allocations(connect)} |")
    write("")
    write("Heap allocations count the calls of operator new, and of malloc, calloc and realloc, that the "
          "benchmark's thread, on which the controller works, makes in the timed loop, divided by the calls; the "
          "column shows the larger of the two counts. Connect allocates the open port's record, its kind, its place in the process's list of open ports and the changer's line memory; the target of no "
          "allocation applies to the operations after Connect.\n")

    write("## Against pyserial\n")
    write("pyserial's `serial.Serial(slave).write` of the same frame, timed by `bench/pyserial_write.py` on its own "
          "pseudo-terminal, whose master a child process drains.\n")
    write("| Frame | write(2) | pyserial | pyserial ÷ write(2) | Optiswap | pyserial ÷ Optiswap | Target |")
    write("|---|---|---|---|---|---|---|")
    for label, key, name in ((f"{TURRET_FRAME}, turret SetPosition", "turret_frame", "TurretSetPosition"),
                             (f"{FORWARD_FRAME}, nosepiece Forward", "forward_frame", "NosepieceForward")):
        raw, library, python = runs[f"RawWrite/{key}"]["ns"], runs[name]["ns"], pyserial[key]
        write(f"| {label} | {duration(raw)} | {duration(python)} | {python / raw:.2f} | {duration(library)} | "
              f"{python / library:.2f} | ≥ 2.5: {verdict(python / library >= 2.5)} |")
    write("")
    write("The Python package's `Nikon(...).forward()`, which sends the forward frame through ctypes and the C "
          "interface, against pyserial's `write` of that frame, timed by the same script in the same run, the two "
          "taking turns.\n")
    write("| Call | Time | pyserial `write` of " + FORWARD_FRAME + " | Ratio | Target |")
    write("|---|---|---|---|---|")
    forward, written = pyserial["python_forward"], pyserial["forward_frame"]
    write(f"| `optiswap.Nikon(...).forward()` | {duration(forward)} | {duration(written)} | {forward / written:.2f} | "
          f"≤ 0.7: {verdict(forward / written <= 0.7)} |")
    write("")

    wine = json.load(open(os.path.join(results, "wine.json")))
    wine_cases = wine["cases"]
    write("## Windows DLL under Wine\n")
    write(f"`bench/wine_bench.cpp`, built by the `windows` preset, run under Wine {wine['wine']} in the same run: "
          f"the median over {wine['repetitions']} repetitions, in random order, of the mean time per call over "
          f"{wine['calls']} calls. COM7 is a pseudo-terminal whose master `bench/drained_pty.py` drains; COM8 the "
          "nosepiece emulator of `tools/`, run natively, answering at once. The floor makes the same Win32 calls "
          "directly on the same port: for a write, a plain (not overlapped) `WriteFile` of the same frame; for "
          f"the position query, a plain `WriteFile` of {QUERY_FRAME} and one plain `ReadFile` of the whole answer "
          "that waits with a total time-out (`ReadTotalTimeoutConstant` 50 ms), and beside it the four calls the "
          "kit used to make, each with an overlapped wait (ClearCommError and a read of what is queued, the write "
          "of the query, then ClearCommError and ReadFile, with SetCommTimeouts around a ReadFile that waits for "
          "a first byte). CPU is the process's (GetProcessTimes) and its wineserver's (/proc stat) time over the "
          "same calls, in 10 ms clock ticks, per call.\n")
    write("| Operation | Optiswap | cv | CPU, process + server | Floor | Floor time | cv | CPU | Ratio, time | "
          "Ratio, CPU | Target |")
    write("|---|---|---|---|---|---|---|---|---|---|---|")
    wine_rows = [
        (f"Turret SetPosition(2), {TURRET_FRAME}", "TurretSetPosition", f"WriteFile of {TURRET_FRAME}",
         "RawWriteFile/turret_frame", 1.10, False),
        (f"Nosepiece Forward, {FORWARD_FRAME}", "NosepieceForward", f"WriteFile of {FORWARD_FRAME}",
         "RawWriteFile/forward_frame", 1.10, False),
        ("Nosepiece GetPosition, device answers at once", "NosepieceGetPosition",
         f"WriteFile of {QUERY_FRAME}, one waiting ReadFile", "PlainPositionQuery", 1.2, True),
        ("Nosepiece GetPosition, device answers at once", "NosepieceGetPosition",
         "the four calls with overlapped waits", "RawPositionQuery", None, False),
    ]

    def cpu(case):
        return case.get("process_cpu_ns", 0) + case.get("server_cpu_ns", 0)

    for label, name, floor_label, floor_name, ratio_target, in_cpu in wine_rows:
        run, floor = wine_cases[name], wine_cases[floor_name]
        ratio = run["ns"] / floor["ns"]
        cpu_ratio = cpu(run) / cpu(floor) if cpu(floor) else float("nan")
        if ratio_target is None:
            target = "—"
        elif in_cpu:
            target = (f"≤ {ratio_target} × floor in time: {verdict(ratio <= ratio_target)}, "
                      f"in CPU: {verdict(cpu_ratio <= ratio_target)}")
        else:
            target = f"≤ {ratio_target} × floor: {verdict(ratio <= ratio_target)}"
        write(f"| {label} | {duration(run['ns'])} | {run['cv']:.0%} | {duration(cpu(run))} | {floor_label} | "
              f"{duration(floor['ns'])} | {floor['cv']:.0%} | {duration(cpu(floor))} | {ratio:.2f} | "
              f"{cpu_ratio:.2f} | {target} |")
    write("")
    trace_calls = setup["wine_trace_calls"]
    write(f"Wine server requests per call: a `wineserver -f -d1` of its own traced every request while "
          f"`wine_bench loop` made {trace_calls} calls of one case; the loop's thread's requests between two "
          "marker requests, divided by the calls. Every request is a round trip to the server process.\n")
    write("| Case | Server requests per call | All |")
    write("|---|---|---|")
    for label, case in (("Turret SetPosition(2)", "TurretSetPosition"),
                        (f"WriteFile of {TURRET_FRAME}", "RawWriteFile/turret_frame"),
                        ("Nosepiece Forward", "NosepieceForward"),
                        (f"WriteFile of {FORWARD_FRAME}", "RawWriteFile/forward_frame"),
                        ("Nosepiece GetPosition", "NosepieceGetPosition"),
                        (f"WriteFile of {QUERY_FRAME}, one waiting ReadFile", "PlainPositionQuery"),
                        ("the four calls with overlapped waits", "RawPositionQuery")):
        path = os.path.join(results, "wine-server", case.replace("/", "_") + ".log")
        per_call = server_requests_per_call(path, trace_calls)
        calls = ", ".join(f"{name} {count_text(count)}" for name, count in per_call.items())
        write(f"| {label} | {calls} | {count_text(sum(per_call.values()))} |")
    write("")

    write("## Instructions per call\n")
    write(f"callgrind's count of user-space instructions over {callgrind_calls} calls from `bench/operation_loop`, "
          "divided by the calls; the kernel's share of a system call is not counted. The loop's own instructions "
          "are left out.\n")
    write("| Operation | In liboptiswap's own functions | In the C and C++ libraries below it | All | Time |")
    write("|---|---|---|---|---|")
    for label, operation, name in (("Turret SetPosition(2)", "set-position", "TurretSetPosition"),
                                   ("C interface optiswap_set_position(turret, 2)", "c-set-position",
                                    "CInterfaceTurretSetPosition"),
                                   ("Nosepiece Forward", "forward", "NosepieceForward")):
        costs = instructions_by_object(os.path.join(results, "callgrind", f"{operation}.out"))
        library = sum(cost for obj, cost in costs.items() if obj.startswith(LIBRARY_OBJECT)) / callgrind_calls
        below = sum(cost for obj, cost in costs.items()
                    if not obj.startswith((LIBRARY_OBJECT, LOOP_OBJECT))) / callgrind_calls
        write(f"| {label} | {library:.0f} | {below:.0f} | {library + below:.0f} | {duration(runs[name]['ns'])} |")
    write("")

    write("## System calls per call\n")
    write(f"`strace -f -ff` of `bench/operation_loop` making {strace_calls} calls: the system calls of the loop's "
          "thread between the start and the end of the loop, divided by the calls. The other thread is the "
          "pseudo-terminal's far end.\n")
    write("| Operation | System calls per call | Threads seen |")
    write("|---|---|---|")
    for label, operation in (("Turret SetPosition(2)", "set-position"), ("Nosepiece Forward", "forward"),
                             ("Nosepiece Backward", "backward"), ("Nosepiece GetPosition", "get-position"),
                             ("Nosepiece Connect + Disconnect", "connect-disconnect")):
        per_call, threads = syscalls_per_call(os.path.join(results, "strace", operation), strace_calls)
        calls = ", ".join(f"{name} {count_text(count)}" for name, count in per_call.items())
        write(f"| {label} | {calls} | {threads} |")
    write("")

    panel_section(results, write)
    panel_limits_section(results, write)
    panel_viewers_section(results, write)
    print("\n".join(out))


if __name__ == "__main__":
    main()
