"""Sequential reading from Python: the arrays OpenDataFile hands out are views
on the open data file's buffers, refreshed in place by every cursor call, and
stay safe to use after CloseDataFile and at interpreter exit."""

import contextlib
import json
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import MARKER, MODULE_DIR, S

M = MARKER

# EngineSpeed, Throttle, VehSpeed, DoorOpen, with patterns of every kind.
SCRIPT = json.dumps({"Channels": [
    {"name": "EngineSpeed", "message_name": "Engine*", "network_name": "HS CAN"},
    {"name": "Throttle"},
    {"name": "VehSpeed", "message_name": "ABS_?"},
    {"name": "DoorOpen", "network_name": "LS*"},
]})

# (answer of the step, values, time stamps) from the start to the end. DoorOpen
# has a single row (S+5), which shows from the start; its table has ended at
# the first step after it. Throttle is NULL at S+10.
START = ([800.0, 6.0, 0.0, 1.0], [S, S, S, S + 5])
STEPS = [
    (S + 10, [1500.0, M, 0.0, 1.0], [S + 10, S + 10, S, M]),
    (S + 15, [1500.0, M, 42.5, 1.0], [S + 10, S + 10, S + 15, M]),
    (S + 20, [1500.0, 8.0, 42.5, 1.0], [S + 20, S + 20, M, M]),
    (S + 25, [1500.0, 8.0, 42.5, 1.0], [S + 25, S + 25, M, M]),
    (S + 30, [1600.0, 8.0, 42.5, 1.0], [S + 30, S + 30, M, M]),
]


def address(array):
    return array.__array_interface__["data"][0]


@contextlib.contextmanager
def opened(module, db, script=SCRIPT):
    start, values, stamps = module.OpenDataFile(str(db), script)
    assert start == S, "fixture database did not open"
    try:
        yield values, stamps
    finally:
        module.CloseDataFile(values)


def test_open_hands_out_float64_views_on_the_open_file(module, seqdb):
    result = module.OpenDataFile(str(seqdb), SCRIPT)
    assert type(result) is list and len(result) == 3
    start, values, stamps = result
    try:
        assert type(start) is float and start == S
        for array in (values, stamps):
            assert isinstance(array, np.ndarray)
            assert array.dtype == np.float64 and array.shape == (4,)
            assert array.flags.c_contiguous and array.flags.aligned and array.flags.writeable
            assert not array.flags.owndata
        assert address(values) != address(stamps)
        assert (values.tolist(), stamps.tolist()) == START
    finally:
        assert module.CloseDataFile(values) == 1


def test_full_read_step_by_step_refreshes_the_arrays_in_place(module, seqdb):
    with opened(module, seqdb) as (values, stamps):
        before = (address(values), address(stamps))
        view = values[:]  # another array object on the same memory
        for step, (time, expected_values, expected_stamps) in enumerate(STEPS, 1):
            assert module.GetNextRecord(values) == time, f"step {step}"
            assert values.tolist() == expected_values, f"step {step}"
            assert stamps.tolist() == expected_stamps, f"step {step}"
            assert view.tolist() == expected_values, f"step {step}"
        assert (address(values), address(stamps)) == before
        # At the end: the marker, arrays untouched, and it stays at the end.
        for _ in range(2):
            assert module.GetNextRecord(values) == M
            assert (values.tolist(), stamps.tolist()) == (STEPS[-1][1], STEPS[-1][2])
        assert module.GetMeasurementTimeBounds(values) == [1, S, S + 30]
        assert module.SetCursorsToStart(values) == S
        assert (values.tolist(), stamps.tolist()) == START


def test_rows_sharing_a_time_pass_in_one_step_after_start_and_jumps(module, seqdb, tmp_path):
    # EngineData gets an earlier row (all signals NULL) at S and at S+20: the
    # later rows are the fixture's own, so every answer stays the same.
    db = tmp_path / "shared.db"
    shutil.copyfile(seqdb, db)
    with contextlib.closing(sqlite3.connect(db)) as conn:
        table = conn.execute("SELECT DataTableName FROM Messages WHERE Name = 'EngineData'").fetchone()[0]
        conn.execute(f"UPDATE {table} SET rowid = rowid * 10")
        conn.execute(f"INSERT INTO {table} (rowid, TIME_VAL) VALUES (5, ?), (25, ?)", (S, S + 20))
        conn.commit()
    with opened(module, db) as (values, stamps):
        assert (values.tolist(), stamps.tolist()) == START
        for time, expected_values, expected_stamps in STEPS:
            assert module.GetNextRecord(values) == time
            assert (values.tolist(), stamps.tolist()) == (expected_values, expected_stamps)
        assert module.GetNextRecord(values) == M
        assert module.JumpBeforeTimestamp(values, S + 22) == S + 20
        assert values.tolist()[:2] == [1500.0, 8.0]
        assert module.GetNextRecord(values) == S + 25
        assert module.SetActiveMask(values, "1100") == 1  # DoorOpen ended before S+16
        assert module.JumpAfterTimestamp(values, S + 16) == S + 20
        assert values.tolist()[:2] == [1500.0, 8.0]
        assert module.GetNextRecord(values) == S + 25


def test_changed_and_valid_steps(module, seqdb):
    with opened(module, seqdb) as (values, stamps):
        # Throttle is NULL at S+10 and S+15: the first record with every value is S+20.
        assert module.GetNextValidRecord(values) == S + 20
        # S+25 repeats S+20's values; time stamps are not compared.
        assert module.GetNextChangedRecord(values) == S + 30
        assert values.tolist() == STEPS[-1][1]
        assert module.GetNextChangedRecord(values) == M


def test_jumps_choose_the_time_base_and_take_ints(module, seqdb):
    with opened(module, seqdb) as (values, stamps):
        # A time before the start is relative to it; an int is a number too.
        for t in (12, 12.0):
            assert module.JumpBeforeTimestamp(values, t) == 10.0
            assert values.tolist() == [1500.0, M, 0.0, 1.0]
            assert stamps.tolist() == [10.0, 10.0, 0.0, 5.0]
        assert module.GetNextRecord(values) == 15.0  # the relative base holds for steps
        assert stamps.tolist() == [10.0, 10.0, 15.0, M]
        # SetCursorsToStart answers absolute, the array keeps the relative base.
        assert module.SetCursorsToStart(values) == S
        assert stamps.tolist() == [0.0, 0.0, 0.0, 5.0]
        # Only EngineData active: the first of its records at or after S+21.
        assert module.SetActiveMask(values, "1100") == 1
        assert module.JumpAfterTimestamp(values, np.float64(S + 21)) == S + 25
        assert values.tolist() == [1500.0, 8.0, 42.5, 1.0]
        assert stamps.tolist() == [S + 25, S + 25, S + 15, S + 5]
        assert module.GetMeasurementTimeBounds(values) == [1, S, S + 30]


def test_a_message_without_rows_moves_nobody_in_jumps_and_steps(module, seqdb):
    # IdleRequest's message was never recorded: its slot holds the marker as
    # value and time stamp, and the others read exactly as without it.
    script = json.dumps({"Channels": json.loads(SCRIPT)["Channels"] + [{"name": "IdleRequest"}]})
    with opened(module, seqdb, script) as (values, stamps):
        assert (values.tolist(), stamps.tolist()) == (START[0] + [M], START[1] + [M])
        assert module.JumpBeforeTimestamp(values, S + 12) == S + 10
        assert values.tolist() == STEPS[0][1] + [M]
        assert stamps.tolist() == [S + 10, S + 10, S, S + 5, M]
        for time, expected_values, expected_stamps in STEPS[1:]:
            assert module.GetNextRecord(values) == time
            assert (values.tolist(), stamps.tolist()) == (expected_values + [M], expected_stamps + [M])
        assert module.GetNextRecord(values) == M
        # Active: EngineData and the empty message, which never wins.
        assert module.SetActiveMask(values, "11001") == 1
        assert module.JumpAfterTimestamp(values, S + 21) == S + 25
        assert values.tolist() == [1500.0, 8.0, 42.5, 1.0, M]
        assert stamps.tolist() == [S + 25, S + 25, S + 15, S + 5, M]
        assert module.GetNextRecord(values) == S + 30
        assert module.SetCursorsToStart(values) == S
        assert (values.tolist(), stamps.tolist()) == (START[0] + [M], START[1] + [M])


@pytest.mark.parametrize("mask", ["101", "11111", "11x1", ""])
def test_bad_mask_is_refused(module, seqdb, mask):
    with opened(module, seqdb) as (values, _):
        assert module.SetActiveMask(values, mask) == 0


@pytest.mark.parametrize(
    "make, reaches_file",
    [
        (lambda v, t: v, True),
        (lambda v, t: v[:], True),
        (lambda v, t: v.view(), True),
        (lambda v, t: np.frombuffer(v, dtype=np.float64), True),
        (lambda v, t: v.copy(), False),
        (lambda v, t: v.tolist(), False),
        (lambda v, t: v[1:], False),
        (lambda v, t: t, False),
        (lambda v, t: v.astype(np.float32), False),
    ],
    ids=["values", "slice", "view", "readonly-buffer", "copy", "list", "offset-slice", "time-stamps", "float32"],
)
def test_only_the_value_array_memory_reaches_the_open_file(module, seqdb, make, reaches_file):
    with opened(module, seqdb) as (values, stamps):
        answer = module.GetNextRecord(make(values, stamps))
        assert answer == (S + 10 if reaches_file else M)
        assert values.tolist() == (STEPS[0][1] if reaches_file else START[0])


def test_script_file_and_inline_text_open_alike(module, seqdb, tmp_path):
    script_file = tmp_path / "script.json"
    script_file.write_text(SCRIPT)
    with opened(module, seqdb, str(script_file)) as (values, stamps):
        assert (values.tolist(), stamps.tolist()) == START


@pytest.mark.parametrize(
    "db, script, expected, lines",
    [
        ("{db}", "no such script", -3.0,
         ["Could not open file no such script", "Invalid JSON file no such script"]),
        ("{db}", '{"Channels": [{"name": "EngineSpeed"}, {"name": "Missing"}]}', 0.0,
         ["Channel Missing was not found in file {db}", "File does not have enough signals for script {script}"]),
        ("{dir}/missing.db", SCRIPT, 0.0, ["File does not have enough signals for script {script}"]),
        # VehSpeed lies in two messages: the row count equals the script's.
        ("{db}", '{"Channels": [{"name": "Missing"}, {"name": "VehSpeed"}]}', 0.0,
         ["Channel Missing was not found in file {db}", "File does not have enough signals for script {script}"]),
    ],
    ids=["unreadable-script", "missing-channel", "missing-database", "missing-balanced-by-found-twice"],
)
def test_failed_open_returns_the_code_and_two_empty_arrays(module, seqdb, tmp_path, capfd, db, script, expected,
                                                           lines):
    db = db.format(db=seqdb, dir=tmp_path)
    capfd.readouterr()
    result = module.OpenDataFile(db, script)
    assert result[0] == expected and type(result[0]) is float
    for array in result[1:]:
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.shape == (0,)
    assert capfd.readouterr().out.splitlines() == [line.format(db=db, script=script) for line in lines]
    assert module.GetNextRecord(result[1]) == M


def test_two_open_files_step_independently_and_close_separately(module, seqdb, capfd):
    first = module.OpenDataFile(str(seqdb), SCRIPT)
    second = module.OpenDataFile(str(seqdb), SCRIPT)
    assert address(first[1]) != address(second[1])
    assert module.GetNextRecord(first[1]) == S + 10
    assert module.GetNextRecord(first[1]) == S + 15
    assert module.GetNextRecord(second[1]) == S + 10
    assert second[1].tolist() == STEPS[0][1]
    capfd.readouterr()
    assert module.CloseDataFile(first[1]) == 1
    assert module.CloseDataFile(first[1]) == 0
    assert capfd.readouterr().out == "Could not find data file!\n"
    assert module.GetNextRecord(second[1]) == S + 15
    assert module.CloseDataFile(second[1]) == 1


def test_arrays_after_close_keep_live_memory(module, seqdb):
    _, values, stamps = module.OpenDataFile(str(seqdb), SCRIPT)
    assert module.GetNextRecord(values) == S + 10
    assert module.CloseDataFile(values) == 1
    # Reading shows the last state, writing works, and nothing is registered.
    assert (values.tolist(), stamps.tolist()) == (STEPS[0][1], STEPS[0][2])
    values[:] = 7.0
    stamps[0] = -1.0
    assert values.tolist() == [7.0] * 4 and stamps[0] == -1.0
    assert module.GetNextRecord(values) == M
    assert module.SetCursorsToStart(values) == M
    assert module.GetMeasurementTimeBounds(values) == [0, 0.0, 0.0]
    assert values.tolist() == [7.0] * 4
    # The buffers outlive every Python reference but one.
    view = values[:2]
    del values, stamps
    assert view.tolist() == [7.0, 7.0]


def test_live_old_array_address_never_becomes_a_new_handle(module, seqdb):
    kept = []
    for _ in range(40):
        _, values, stamps = module.OpenDataFile(str(seqdb), SCRIPT)
        assert address(values) not in {address(old) for old in kept}
        assert module.CloseDataFile(values) == 1
        kept.append(values)
    # An old array stays unregistered even while new files are open.
    _, values, _ = module.OpenDataFile(str(seqdb), SCRIPT)
    try:
        assert all(module.GetNextRecord(old) == M for old in kept)
        assert values.tolist() == START[0]
    finally:
        module.CloseDataFile(values)


@pytest.mark.parametrize(
    "ending",
    [
        "",                                          # file left open, arrays alive
        "m.CloseDataFile(values)",                   # closed, arrays alive
        "cycle = [values, stamps]; cycle.append(cycle)",  # arrays in a cycle
        "m.CloseDataFile(values); del values; import gc; gc.collect(); print(stamps.sum() > 0)",
    ],
    ids=["open", "closed", "cycle", "closed-one-dropped"],
)
def test_interpreter_exit_with_arrays_alive_is_clean(module, seqdb, ending):
    program = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(MODULE_DIR)!r})
        import {module.__name__} as m
        start, values, stamps = m.OpenDataFile({str(seqdb)!r}, {SCRIPT!r})
        assert start == {S!r}
        m.GetNextRecord(values)
        {{ending}}
        print("done", values.sum() if 'values' in dir() else "")
        """
    ).replace("{ending}", ending)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "done" in done.stdout


def refcount_delta(objects, call, times=1000):
    def counts():
        return [sys.getrefcount(o) for o in objects]

    before = counts()
    for _ in range(times):
        call()
    return [after - b for after, b in zip(counts(), before)]


def test_array_methods_keep_reference_counts(module, seqdb):
    with opened(module, seqdb) as (values, stamps):
        mask = "1111"
        calls = [
            lambda: module.GetNextRecord(values),
            lambda: module.GetNextChangedRecord(values),
            lambda: module.GetNextValidRecord(values),
            lambda: module.SetCursorsToStart(values),
            lambda: module.JumpBeforeTimestamp(values, 12.0),
            lambda: module.JumpAfterTimestamp(values, 12),
            lambda: module.SetActiveMask(values, mask),
            lambda: module.GetMeasurementTimeBounds(values),
            lambda: module.GetNextRecord(stamps),
            lambda: module.GetNextRecord([1.0, 2.0]),
        ]
        for call in calls:
            assert refcount_delta([values, stamps, mask], call) == [0, 0, 0]


def test_open_and_close_keep_reference_counts_and_release_everything(module, seqdb):
    db, script = str(seqdb), SCRIPT

    def cycle():
        _, values, _ = module.OpenDataFile(db, script)
        module.CloseDataFile(values)

    assert refcount_delta([db, script], cycle, times=300) == [0, 0]
    blocks = sys.getallocatedblocks()
    for _ in range(300):
        cycle()
        module.OpenDataFile(db, "no such script")
        module.GetMeasurementTimeBounds([1.0])
    # Leaked arrays, capsules, lists or floats would add blocks on every call.
    assert sys.getallocatedblocks() - blocks < 100
