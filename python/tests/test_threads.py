"""One changer shared by many threads: no crash, and each thread's outcome its own."""
import os
import threading

import optiswap

THREADS = 8
ROUNDS = 20
# Quick moves and answers, so that the threads meet often.
EMULATED = "emulate:nikon?move-ms=1&answer-ms=1"


def run_threads(work):
    """Runs work(t) on THREADS threads at once; the exceptions they raised, by thread."""
    failures = {}
    start = threading.Barrier(THREADS)

    def run(t):
        start.wait()
        try:
            work(t)
        except Exception as error:  # noqa: BLE001 - the test reports what any thread raised
            failures[t] = error

    threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def test_threads_share_one_nosepiece():
    with optiswap.Nikon(port=EMULATED) as nosepiece:
        reported = []

        def work(t):
            for round in range(ROUNDS):
                nosepiece.set_position((t + round) % 6)
                reported.append(nosepiece.get_position())
                nosepiece.forward(wait=False)
                nosepiece.backward(wait=False)
                nosepiece.wait_for_move()

        assert run_threads(work) == {}
        assert len(reported) == THREADS * ROUNDS
        assert set(reported) <= set(range(1, 7))


def test_each_thread_is_told_of_its_own_moves():
    # Half the threads make moves the nosepiece refuses (its positions are 1
    # to 6: set_position(8) sends cRDC9; told it has 9, the package sends it),
    # the others moves it makes.
    with optiswap.Nikon(port=EMULATED, positions=9) as nosepiece:
        outcomes = [[] for _ in range(THREADS)]

        def work(t):
            for round in range(ROUNDS):
                try:
                    nosepiece.set_position(8 if t % 2 else round % 6)
                    outcomes[t].append("moved")
                except optiswap.RefusedError as error:
                    outcomes[t].append((error.operation, error.device_error))

        assert run_threads(work) == {}
        for t in range(THREADS):
            expected = ("set_position", 2) if t % 2 else "moved"
            assert outcomes[t] == [expected] * ROUNDS, t


def test_busy_is_read_while_another_thread_waits_for_its_move(line):
    with optiswap.Nikon(port=line.port) as nosepiece:
        mover = threading.Thread(target=nosepiece.move, args=(2,))
        mover.start()
        assert line.read(6) == b"cRDC2\r"  # sent: the mover now waits, holding the changer
        assert nosepiece.busy
        os.write(line.master, b"oRDC\r\n")
        mover.join()
        assert not nosepiece.busy
