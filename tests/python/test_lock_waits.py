"""A call that waits for another connection's database lock lets the other
Python threads run while it waits: a Python writer in the same process
finishes its transaction, and the call then answers as it does without the
lock, in about the writer's time rather than after the 60 s busy time-out.
Other calls into the module run meanwhile, the writer's own among them.

Each scenario runs in a forked child that is killed when it has not answered
within WATCHDOG_S: a wait that keeps the interpreter lock stalls every thread
of its process, the test's own included, for the whole time-out."""

import json
import multiprocessing
import shutil
import sqlite3
import threading
import time
import traceback

import pytest

from conftest import MAIN_MODULE, S

WRITER_WORK_S = 1.0
WATCHDOG_S = 30.0

SCRIPT = json.dumps({"Channels": [
    {"name": "EngineSpeed", "message_name": "EngineData", "network_name": "HS CAN"},
    {"name": "VehSpeed", "message_name": "ABS_1", "network_name": "HS CAN"},
]})


def in_child(function):
    """What function() answers, run in a forked child under the watchdog."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)

    def answer():
        try:
            send.send(("answered", function()))
        except BaseException:
            send.send(("raised", traceback.format_exc()))

    child = context.Process(target=answer)
    child.start()
    send.close()
    try:
        if not receive.poll(WATCHDOG_S):
            pytest.fail(f"no answer within {WATCHDOG_S} s: a wait kept the interpreter lock, or calls deadlocked")
        kind, value = receive.recv()
    finally:
        child.kill()
        child.join()
    if kind != "answered":
        pytest.fail(value)
    return value


class Writer:
    """A Python writer of the calling process: takes the write lock, does
    WRITER_WORK_S of pure Python work (a busy loop, which needs the
    interpreter lock throughout, where time.sleep would release it) and
    commits. Entering starts it and returns once it holds the lock."""

    def __init__(self, db, halfway_work=None):
        self.locked = threading.Event()
        self.halfway = threading.Event()
        self.committed_at = None
        self._halfway_work = halfway_work
        self._thread = threading.Thread(target=self._run, args=(str(db),))

    def _run(self, db):
        con = sqlite3.connect(db, isolation_level=None)
        con.execute("BEGIN EXCLUSIVE")
        self.locked.set()
        start = time.monotonic()
        while (now := time.monotonic()) < start + WRITER_WORK_S:
            if now >= start + WRITER_WORK_S / 2 and not self.halfway.is_set():
                self.halfway.set()
                if self._halfway_work is not None:
                    self._halfway_work()
        con.execute("COMMIT")
        self.committed_at = time.monotonic()
        con.close()

    def __enter__(self):
        self._thread.start()
        assert self.locked.wait(WATCHDOG_S)
        return self

    def __exit__(self, *exc):
        self._thread.join()


def read_all(module, db, script=SCRIPT):
    """The open's answer and every record as (time - start, values), or the
    open's answer alone when it failed."""
    start, values, stamps = module.OpenDataFile(str(db), script)
    if len(values) == 0:
        return start
    records = [(0.0, list(values))]
    while (t := module.GetNextRecord(values)) != 1.7976931348623157e308:
        records.append((t - start, list(values)))
    module.CloseDataFile(values)
    return start, records


def open_data_file(module, db, out):
    return read_all(module, db)


def validate_signals(module, db, out):
    path = out / "validated.json"
    result = module.ValidateSignals(str(db), SCRIPT, str(path))
    return result, path.read_text() if path.exists() else None


def output_hits(module, db, out):
    path = out / "hits.db"
    hits = json.dumps({"Channels": json.loads(SCRIPT)["Channels"],
                       "HitList": [{"FilenameAndPath": str(db),
                                    "Hits": [{"StartTime": 5, "EndTime": 25, "Description": "hit"}]}]})
    result = module.OutputHitsToFile(hits, str(out / "hits.db"))
    # The output starts when it was written: its records are compared from
    # its start on. A skipped data file leaves no records to compare.
    records = read_all(module, path, json.dumps({"Channels": [{"name": "EngineSpeed"}, {"name": "VehSpeed"}]}))
    return result, records[1] if isinstance(records, tuple) else records


# Each reading call, and what it answers when it reads the data.
READERS = [
    pytest.param(open_data_file, lambda answer: answer[0] == S and len(answer[1]) == 6, id="OpenDataFile"),
    pytest.param(validate_signals, lambda answer: answer[0] == 2 and "ABS_1" in answer[1], id="ValidateSignals"),
    pytest.param(output_hits, lambda answer: answer[0] == 0 and len(answer[1]) > 1, id="OutputHitsToFile"),
]


@pytest.mark.parametrize("reader, read_the_data", READERS)
def test_call_waiting_for_a_lock_lets_a_python_writer_finish(module, reader, read_the_data, seqdb, tmp_path):
    if reader is output_hits and module.__name__ != MAIN_MODULE:
        pytest.skip("hit extraction is a method of the main module only")
    db = tmp_path / "locked.db"
    shutil.copyfile(seqdb, db)

    def scenario():
        alone = reader(module, db, tmp_path)
        with Writer(db) as writer:
            called = time.monotonic()
            locked = reader(module, db, tmp_path)
            returned = time.monotonic()
        return alone, locked, called, returned, writer.committed_at

    alone, locked, called, returned, committed = in_child(scenario)
    assert read_the_data(alone), alone
    assert locked == alone
    assert called < committed <= returned, "the call waited for the writer, which finished meanwhile"
    assert returned - called < WATCHDOG_S / 2


# Who makes a second call while the first waits for the writer: another
# thread, or the writer itself inside its transaction.
@pytest.mark.parametrize("by_writer", [False, True], ids=["another thread", "the writer"])
def test_second_call_runs_while_the_first_waits_for_a_lock(module, by_writer, seqdb, tmp_path):
    locked_db = tmp_path / "locked.db"
    other_db = tmp_path / "other.db"
    shutil.copyfile(seqdb, locked_db)
    shutil.copyfile(seqdb, other_db)

    def scenario():
        expected = read_all(module, other_db)
        times = {}
        answers = {}
        first_calling = threading.Event()

        def first():
            first_calling.set()
            times["first called"] = time.monotonic()
            answers["first"] = module.OpenDataFile(str(locked_db), SCRIPT)[0]
            times["first returned"] = time.monotonic()

        def second():
            times["second called"] = time.monotonic()
            answers["second"] = read_all(module, other_db)
            times["second returned"] = time.monotonic()

        with Writer(locked_db, halfway_work=second if by_writer else None) as writer:
            first_thread = threading.Thread(target=first)
            first_thread.start()
            first_calling.wait()
            # By the writer's halfway mark the first call has waited about a
            # second for the lock: the second call comes in during that wait.
            writer.halfway.wait()
            if not by_writer:
                second_thread = threading.Thread(target=second)
                second_thread.start()
                second_thread.join()
            first_thread.join()
        return expected, answers, times, writer.committed_at

    expected, answers, times, committed = in_child(scenario)
    assert answers == {"first": S, "second": expected}
    assert times["first called"] < times["second called"] < times["second returned"] < committed
    assert committed <= times["first returned"]
