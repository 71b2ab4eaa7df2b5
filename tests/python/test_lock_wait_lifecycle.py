"""What happens to a call that sleeps waiting for another connection's
database lock when its process exits, forks or gets Ctrl-C, and what becomes
of an open data file whose arrays nobody holds any more.

Each scenario is a script run in its own interpreter under a watchdog: the
faults it guards against are an abort or a hang at exit, a forked child that
hangs on a lock inherited from its parent, a wait that outlasts Ctrl-C by up
to the whole 60 s busy time-out, a signal handler that cannot join a worker,
and a read lock kept for the life of the process."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import MAIN_MODULE, MARKER, MODULE_DIR, S, end_session

WATCHDOG_S = 30.0
# Long enough for a call to be asleep in its wait, well short of the wait.
SETTLE_S = 0.3
# A stopped wait answers within about a tenth of a second; anything under
# this bound is far from the 60 s it would otherwise last.
STOP_BOUND_S = 5.0

SCRIPT = json.dumps({"Channels": [
    {"name": "EngineSpeed", "message_name": "EngineData", "network_name": "HS CAN"},
    {"name": "VehSpeed", "message_name": "ABS_1", "network_name": "HS CAN"},
]})

# DB is the database a call waits for; OTHER, a copy nobody locks.
PRELUDE = """
import atexit, ctypes, json, multiprocessing, os, select, signal, sqlite3, subprocess, sys, threading, time

# Exit handlers registered before the module's import: they run after any
# the import registers, as a worker pool's stop registered early does.
EARLY_EXIT = []
atexit.register(lambda: [handler() for handler in EARLY_EXIT])

sys.path.insert(0, {module_dir!r})
import {module} as module
DB, OTHER, SCRIPT, SETTLE_S, S = {db!r}, {other!r}, {script!r}, {settle_s!r}, {start!r}
MARKER = 1.7976931348623157e308
HOLDER = '''
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
print("taking", flush=True)
con.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.read()
'''


class Holder:
    '''Another program taking BEGIN EXCLUSIVE on path, and holding it until
    this process (the other end of its input) has ended. Made once the
    program is about to take it: where a reader holds the database, it then
    keeps new readers out while it waits for that one.'''

    def __init__(self, path=DB):
        # Unbuffered, so that no line is read ahead of the select that waits for it.
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        assert self.said("taking", 10)

    def said(self, word, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return bool(ready) and self.process.stdout.readline().decode().strip() == word

    def has_it(self, timeout=10):
        return self.said("held", timeout)


def waiting(method, *args, daemon=True):
    '''method(*args) started on a new thread and given time to fall asleep in
    its wait. The thread runs no code of this script: a thread stranded in
    its wait must not keep this module's names (and their finalizers) alive.'''
    thread = threading.Thread(target=method, args=args, daemon=daemon)
    thread.start()
    time.sleep(SETTLE_S)
    return thread


def jump_waiting(values):
    '''A jump on the open data file behind values, asleep in its wait. The
    open file keeps a shared lock between calls: the holder waits for it,
    and gets the database once the jump lets it go.'''
    holder = Holder()
    time.sleep(SETTLE_S)
    waiting(module.JumpAfterTimestamp, values, 10.0)
    assert holder.has_it(), "the holder never got the database"


def kept_past_exit(arrays):
    '''arrays, with one reference more that is never given back: the file
    stays open when the interpreter has finalized, for the exit's clean-up.'''
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(arrays))
    return arrays


class CallAtFinalization:
    '''An open of path whose finalizer (run as the interpreter finalizes and
    clears this script's names) calls method on its arrays and writes what
    that answered.'''

    def __init__(self, path, method):
        self.write, self.method = os.write, method
        self.values = module.OpenDataFile(path, SCRIPT)[1]

    def __del__(self):
        self.write(1, b"finalizer: %r\\n" % self.method(self.values))


class SlowTeardown:
    '''Keeps the interpreter lock for a few sleeps of a wait when the
    interpreter finalizes (and clears this module's names), so that a waiting
    thread wakes meanwhile. It keeps its own clock: time is gone by then.'''

    def __init__(self):
        self.clock = time.monotonic

    def __del__(self):
        end = self.clock() + 0.3
        while self.clock() < end:
            pass
"""


def run_scenario(body, tmp_path, seqdb, interrupt_after=None):
    """Runs PRELUDE + body as a script; with interrupt_after, SIGINT goes to
    it SETTLE_S after it has printed that line. Answers the finished process.
    The script runs in a session of its own, so that whatever it forked that
    still runs at the end is killed with it."""
    db = tmp_path / "locked.db"
    other = tmp_path / "other.db"
    shutil.copyfile(seqdb, db)
    shutil.copyfile(seqdb, other)
    source = PRELUDE.format(module_dir=str(MODULE_DIR), module=MAIN_MODULE, db=str(db), other=str(other),
                            script=SCRIPT, settle_s=SETTLE_S, start=S) + textwrap.dedent(body)
    path = tmp_path / "scenario.py"
    path.write_text(source)
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "w") as out, open(err_path, "w") as err:
        process = subprocess.Popen([sys.executable, str(path)], stdout=out, stderr=err, start_new_session=True)
    deadline = time.monotonic() + WATCHDOG_S
    try:
        if interrupt_after is not None:
            while interrupt_after not in out_path.read_text().splitlines() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(SETTLE_S)
            process.send_signal(signal.SIGINT)
        process.wait(timeout=max(deadline - time.monotonic(), 0.1))
    except subprocess.TimeoutExpired:
        pytest.fail(f"no end within {WATCHDOG_S} s\nstdout:\n{out_path.read_text()}\nstderr:\n{err_path.read_text()}")
    finally:
        end_session(process)
        process.wait()
    return subprocess.CompletedProcess(process.args, process.returncode, out_path.read_text(), err_path.read_text())


# Each ends with the script's own status, 7; the text its output (standard
# output, then standard error) must hold follows the script.
EXIT_SCENARIOS = {
    "daemon thread's open waits while the main thread ends": ("""
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        sys.exit(7)
    """, ""),
    # The exit's clean-up must neither close nor wait for the file in a call.
    "daemon thread's jump on an open file waits while the main thread ends": ("""
        values = module.OpenDataFile(DB, SCRIPT)[1]
        jump_waiting(values)
        sys.exit(7)
    """, ""),
    # The clean-up closes that file while the waiting call's thread is
    # stranded, or about to be.
    "file left open for the exit's clean-up while another call waits": ("""
        kept_past_exit(module.OpenDataFile(OTHER, SCRIPT))
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        sys.exit(7)
    """, ""),
    # The waiting call is stranded once the interpreter finalizes, without
    # the module: a finalizer's call on another file is made.
    "finalizer closing its file at exit while another call waits": ("""
        reader = CallAtFinalization(OTHER, module.CloseDataFile)
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        sys.exit(7)
    """, "finalizer: 1"),
    # Its file's connection belongs to the stranded jump: a finalizer's step
    # on it answers at once rather than wait for it with the interpreter lock.
    "finalizer stepping the file whose jump waits at exit": ("""
        walker = CallAtFinalization(DB, module.GetNextRecord)
        jump_waiting(walker.values)
        sys.exit(7)
    """, "finalizer: 1.7976931348623157e+308"),
    "Ctrl-C while the exit waits for a non-daemon thread that waits": ("""
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT, daemon=False)
        print("exiting", flush=True)
        sys.exit(7)
    """, "KeyboardInterrupt"),
    # A worker pool's stop: it lets the lock go and joins the worker, whose
    # call must take the interpreter lock back and finish.
    "exit handler lets a worker's lock go and joins it": ("""
        holder = sqlite3.connect(DB, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        answers = []
        worker = waiting(lambda: answers.append(module.OpenDataFile(DB, SCRIPT)[0] == S))

        def stop_worker():
            holder.execute("COMMIT")
            worker.join()
            print("worker answered", answers, flush=True)

        EARLY_EXIT.append(stop_worker)
        sys.exit(7)
    """, "worker answered [True]"),
    "exit handler calls the module while another call waits": ("""
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        EARLY_EXIT.append(lambda: print("handler opened", module.OpenDataFile(OTHER, SCRIPT)[0] == S, flush=True))
        sys.exit(7)
    """, "handler opened True"),
}


@pytest.mark.parametrize("name", EXIT_SCENARIOS)
def test_exit_during_a_wait_ends_with_the_scripts_own_status(name, seqdb, tmp_path):
    body, says = EXIT_SCENARIOS[name]
    done = run_scenario("teardown = SlowTeardown()\n" + textwrap.dedent(body), tmp_path, seqdb,
                        interrupt_after="exiting" if name.startswith("Ctrl-C") else None)
    assert done.returncode == 7, done.stdout + done.stderr
    assert "FATAL" not in done.stderr
    assert says in done.stdout + done.stderr, done.stdout + done.stderr


def test_call_on_a_file_waits_for_the_call_of_another_thread_in_it(seqdb, tmp_path):
    """A step on a file whose jump (on another thread) sleeps in a wait waits
    for the jump to end, and then answers as it does without the wait."""
    body = """
        def jump_and_step(values):
            return [module.JumpAfterTimestamp(values, 10.0), module.GetNextRecord(values)]

        alone = jump_and_step(module.OpenDataFile(OTHER, SCRIPT)[1])
        values = module.OpenDataFile(DB, SCRIPT)[1]
        holder = Holder()
        time.sleep(SETTLE_S)
        jumped = []
        jumper = waiting(lambda: jumped.append(module.JumpAfterTimestamp(values, 10.0)))
        assert holder.has_it()
        # The holder lets the database go once its input is closed.
        threading.Timer(1.0, holder.process.stdin.close).start()
        stepped = module.GetNextRecord(values)
        jumper.join()
        print(json.dumps({"alone": alone, "waited": jumped + [stepped]}), flush=True)
    """
    done = run_scenario(textwrap.dedent(body), tmp_path, seqdb)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["waited"] == seen["alone"]
    assert seen["alone"][1] != MARKER


# Each forks while another thread's call sleeps in a wait for a lock (its
# file's connection in use, the interpreter lock let go), and ends with the
# child's verdict (3: the child hung).
FORK_SCENARIOS = {
    "os.fork during an open's wait": """
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        verdict = lambda: module.GetNumChannels(SCRIPT) == 2 and module.OpenDataFile(OTHER, SCRIPT)[0] == S
        forked_verdict(verdict)
    """,
    "multiprocessing pool forked during an open's wait": """
        assert Holder().has_it()
        waiting(module.OpenDataFile, DB, SCRIPT)
        with multiprocessing.get_context("fork").Pool(1) as pool:
            try:
                answer = pool.apply_async(module.OpenDataFile, (OTHER, SCRIPT)).get(timeout=10)
            except multiprocessing.TimeoutError:
                os._exit(3)
        os._exit(0 if answer[0] == S and len(answer[1]) == 2 else 1)
    """,
    # The file of the call that the fork stranded is no longer registered in
    # the child, and its exit does not close it.
    "os.fork during a jump's wait on an open file": """
        values = module.OpenDataFile(DB, SCRIPT)[1]
        jump_waiting(values)
        verdict = lambda: (module.JumpAfterTimestamp(values, 10.0) == MARKER
                           and module.CloseDataFile(values) == 0
                           and module.OpenDataFile(OTHER, SCRIPT)[0] == S)
        forked_verdict(verdict)
    """,
}

FORKED_VERDICT = """
def forked_verdict(verdict):
    '''Forks; the child exits (through its interpreter's own exit) with 0
    when verdict() holds; the parent exits with the child's status, or 3
    when the child has not ended within 15 s.'''
    pid = os.fork()
    if pid == 0:
        sys.exit(0 if verdict() else 1)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            os._exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os._exit(3)
"""


@pytest.mark.parametrize("name", FORK_SCENARIOS)
def test_child_forked_during_a_wait_can_call_the_module(name, seqdb, tmp_path):
    done = run_scenario(FORKED_VERDICT + textwrap.dedent(FORK_SCENARIOS[name]), tmp_path, seqdb)
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}\n{done.stderr}"


STOPPED = """
def database_free():
    '''Whether another program could take the database for writing now.'''
    con = sqlite3.connect(DB, timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN EXCLUSIVE")
        con.execute("COMMIT")
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        con.close()


def stopped(call):
    '''Runs call on this (the main) thread with SIGINT SETTLE_S into it;
    answers what it raised and how long after the signal.'''
    threading.Timer(SETTLE_S, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
        raised = None
    except BaseException as error:
        raised = type(error).__name__
    return {"raised": raised, "after_signal_s": time.monotonic() - start - SETTLE_S}


def locked_in_main(path=DB):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN EXCLUSIVE")
    return con
"""

# Each prints one JSON line: stopped()'s answer and what else it saw.
SIGNAL_SCENARIOS = {
    "open waiting for a lock held throughout": """
        holder = locked_in_main()
        seen = stopped(lambda: module.OpenDataFile(DB, SCRIPT))
        holder.execute("COMMIT")
        seen["database free"] = database_free()
    """,
    # The handler lets the lock go before it raises: the wait's next try
    # gets the database and the open succeeds, yet the caller never sees it.
    "open whose lock is let go by the handler": """
        holder = locked_in_main()

        def let_go_and_raise(*_):
            holder.execute("COMMIT")
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, let_go_and_raise)
        seen = stopped(lambda: module.OpenDataFile(DB, SCRIPT))
        seen["database free"] = database_free()
    """,
    "jump waiting on an open file": """
        values = module.OpenDataFile(DB, SCRIPT)[1]
        holder = Holder()
        time.sleep(SETTLE_S)
        seen = stopped(lambda: module.JumpAfterTimestamp(values, 10.0))
        seen["holder got the database"] = holder.has_it()
    """,
    # Once the first wait is stopped the extraction ends: the second file is
    # not read, and nothing is written, not even a temporary file.
    "hit extraction over two locked databases": """
        holders = [locked_in_main(DB), locked_in_main(OTHER)]
        hits = json.dumps({"Channels": json.loads(SCRIPT)["Channels"],
                           "HitList": [{"FilenameAndPath": path, "Hits": [{"StartTime": 5, "EndTime": 25}]}
                                       for path in (DB, OTHER)]})
        folder = os.path.dirname(DB)
        before = set(os.listdir(folder))
        seen = stopped(lambda: module.OutputHitsToFile(hits, os.path.join(folder, "hits.db")))
        seen["files written"] = sorted(set(os.listdir(folder)) - before)
    """,
    # A graceful shutdown: the handler stops a worker that calls the module
    # and joins it. The handler's own call waits without the module, so the
    # worker's calls go on and it ends at once.
    "handler joining a worker that calls the module": """
        holder = locked_in_main()
        stop = threading.Event()

        def work():
            while not stop.is_set():
                module.GetNumChannels(SCRIPT)

        worker = threading.Thread(target=work)
        worker.start()
        joined = []

        def join_and_raise(*_):
            stop.set()
            worker.join(timeout=10)
            joined.append(not worker.is_alive())
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, join_and_raise)
        seen = stopped(lambda: module.OpenDataFile(DB, SCRIPT))
        seen["worker joined"] = joined
    """,
    # The file's connection belongs to the jump asleep in it: the step waits
    # for that call to end, and stops without being made.
    "step on a file whose jump of another thread waits for a lock": """
        values = module.OpenDataFile(DB, SCRIPT)[1]
        jump_waiting(values)
        seen = stopped(lambda: module.GetNextRecord(values))
    """,
    # A handler runs inside the call it interrupts: a call it makes into the
    # same module cannot wait for the module, which that call holds.
    "handler calling the module it interrupts": """
        holder = locked_in_main()
        nested = []

        def call_and_raise(*_):
            try:
                nested.append(module.GetNumChannels(SCRIPT))
            except RuntimeError:
                nested.append("RuntimeError")
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, call_and_raise)
        seen = stopped(lambda: module.OpenDataFile(DB, SCRIPT))
        seen["nested"] = nested
    """,
}

# What each scenario sees besides the KeyboardInterrupt within the bound:
# the databases whose wait ends as a failed read (its line, once), and its
# own observations.
SIGNAL_EXPECTED = {
    "open waiting for a lock held throughout": (["locked.db"], {"database free": True}),
    "open whose lock is let go by the handler": ([], {"database free": True}),
    "jump waiting on an open file": (["locked.db"], {"holder got the database": True}),
    "hit extraction over two locked databases": (["locked.db"], {"files written": []}),
    "handler joining a worker that calls the module": (["locked.db"], {"worker joined": [True]}),
    "step on a file whose jump of another thread waits for a lock": ([], {}),
    "handler calling the module it interrupts": (["locked.db"], {"nested": ["RuntimeError"]}),
}


@pytest.mark.parametrize("name", SIGNAL_SCENARIOS)
def test_ctrl_c_stops_a_wait_and_raises(name, seqdb, tmp_path):
    body = STOPPED + textwrap.dedent(SIGNAL_SCENARIOS[name]) + "\nprint(json.dumps(seen), flush=True)\nos._exit(0)\n"
    done = run_scenario(body, tmp_path, seqdb)
    assert done.returncode == 0, done.stderr
    *lines, last = done.stdout.splitlines()
    seen = json.loads(last)
    assert seen.pop("raised") == "KeyboardInterrupt", done.stdout
    assert seen.pop("after_signal_s") < STOP_BOUND_S
    busy_files, observations = SIGNAL_EXPECTED[name]
    assert [line for line in lines if line.startswith("SQLITE_BUSY")] == [
        f"SQLITE_BUSY error from: {tmp_path / file} (database is locked)" for file in busy_files]
    assert seen == observations


# Each leaves an open of DB behind in some way; then the script says whether
# another program could write the database. An open data file keeps a read
# of its database between calls, so only a closed one lets a writer in.
ARRAYS_SCENARIOS = {
    "arrays kept": ("""
        kept = module.OpenDataFile(DB, SCRIPT)
    """, False),
    "a view of the value array kept": ("""
        view = module.OpenDataFile(DB, SCRIPT)[1][:1]
    """, False),
    "arrays dropped without CloseDataFile": ("""
        module.OpenDataFile(DB, SCRIPT)
    """, True),
    "arrays dropped after CloseDataFile": ("""
        values = module.OpenDataFile(DB, SCRIPT)[1]
        assert module.CloseDataFile(values) == 1
        del values
    """, True),
    # Python raises after the call has returned: the caller never gets the
    # arrays, as after a signal handler that raised just then.
    "open interrupted after it returned": ("""
        def interrupt(frame, event, arg):
            if event == "c_return" and arg is module.OpenDataFile:
                raise KeyboardInterrupt

        sys.setprofile(interrupt)
        try:
            module.OpenDataFile(DB, SCRIPT)
        except KeyboardInterrupt:
            pass
        sys.setprofile(None)
    """, True),
}


@pytest.mark.parametrize("name", ARRAYS_SCENARIOS)
def test_file_whose_arrays_nobody_holds_is_closed(name, seqdb, tmp_path):
    body, free = ARRAYS_SCENARIOS[name]
    done = run_scenario(STOPPED + textwrap.dedent(body) + "\nprint(json.dumps(database_free()), flush=True)\n",
                        tmp_path, seqdb)
    assert done.returncode == 0, done.stderr
    # No line either ("Could not find data file!" for a file already closed).
    assert done.stdout.splitlines() == [json.dumps(free)]
