"""The main module's conversion and channel-list methods: their argument
errors, their answers for unusable input, and the main road end to end:
every real sample file converted into a signal database and read back step
by step through OpenDataFile and GetNextRecord."""

import json
import os
import sqlite3
import sys

import pytest

from conftest import MARKER, require_testdata, run_tool, sample_files


def text_error(method, position):
    return f"in method '{method}', argument {position} of type 'char const *'"


# (method, arguments, message): each text position with a wrong type, the
# arguments before it valid.
TYPE_ERROR_ROWS = [
    ("CreateDatabase", (None, "{db}"), text_error("CreateDatabase", 1)),
    ("CreateDatabase", ("{mdf}", None), text_error("CreateDatabase", 2)),
    ("CreateDatabaseForSignals", (b"x.mf4", "{}", "{db}"), text_error("CreateDatabaseForSignals", 1)),
    ("CreateDatabaseForSignals", ("{mdf}", 7, "{db}"), text_error("CreateDatabaseForSignals", 2)),
    ("CreateDatabaseForSignals", ("{mdf}", "{}", 1.5), text_error("CreateDatabaseForSignals", 3)),
    ("GetChannels", (3, "{json}"), text_error("GetChannels", 1)),
    ("GetChannels", ("{mdf}", b"out.json"), text_error("GetChannels", 2)),
    ("GetChannelStatistics", ([], "{json}"), text_error("GetChannelStatistics", 1)),
    ("GetChannelStatistics", ("{mdf}", None), text_error("GetChannelStatistics", 2)),
]


@pytest.mark.parametrize("method, args, message", TYPE_ERROR_ROWS)
def test_wrong_argument_type_raises_and_creates_nothing(main_module, validation_mdf, method, args, message, tmp_path,
                                                        capfd):
    outputs = {"{db}": tmp_path / "out.db", "{json}": tmp_path / "out.json"}
    values = {"{mdf}": str(validation_mdf), **{k: str(v) for k, v in outputs.items()}}
    args = tuple(values.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(TypeError) as raised:
        getattr(main_module, method)(*args)
    assert str(raised.value) == message
    assert not any(p.exists() for p in outputs.values())
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("method, count", [("CreateDatabase", 1), ("CreateDatabaseForSignals", 2),
                                           ("GetChannels", 1), ("GetChannelStatistics", 1)])
def test_wrong_argument_count_raises_the_interpreters_type_error(main_module, method, count):
    with pytest.raises(TypeError):
        getattr(main_module, method)(*(["x"] * count))
    with pytest.raises(TypeError):
        getattr(main_module, method)(*(["x"] * (count + 2)))


@pytest.mark.parametrize("method, extra", [("CreateDatabase", ()), ("CreateDatabaseForSignals", ('{"Channels": []}',)),
                                           ("GetChannels", ()), ("GetChannelStatistics", ())])
def test_missing_mdf_file_answers_zero_with_its_lines(main_module, method, extra, tmp_path, capfd):
    missing = tmp_path / "missing.mf4"
    out = tmp_path / "out"
    assert getattr(main_module, method)(str(missing), *extra, str(out)) == 0
    assert capfd.readouterr().out == f"Could not open MDF file!\n{missing}\n"
    assert not out.exists()


def test_signal_filter_comes_between_the_two_paths(main_module, validation_mdf, tmp_path):
    """Only the filtered channel is stored: the second argument is the filter,
    the third the database path."""
    db = tmp_path / "filtered.db"
    signal_filter = json.dumps({"Channels": [{"name": "EngineSpeed", "message_name": "EngineData",
                                              "network_name": "HS CAN"}]})
    assert main_module.CreateDatabaseForSignals(str(validation_mdf), signal_filter, str(db)) == 1
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT Channels.Name, Messages.Name, Messages.Network FROM Channels "
                           "JOIN Messages ON Channels.MessageId = Messages.ID").fetchall()
    assert rows == [("EngineSpeed", "EngineData", "HS CAN")]


def test_default_database_path_replaces_the_extension(main_module, validation_mdf, tmp_path):
    copy = tmp_path / "trip.v1.mf4"
    copy.write_bytes(validation_mdf.read_bytes())
    assert main_module.CreateDatabase(str(copy), "") == 1
    assert (tmp_path / "trip.v1.db").is_file()


def test_default_database_path_stays_in_the_mdf_files_folder(main_module, validation_mdf, tmp_path):
    """A dot in a folder name is no extension: the database goes beside the
    MDF file, and a file named like the folder is left alone."""
    folder = tmp_path / "run.1"
    folder.mkdir()
    meas = folder / "meas"
    meas.write_bytes(validation_mdf.read_bytes())
    unrelated = tmp_path / "run.db"
    unrelated.write_bytes(b"someone else's file")
    assert main_module.CreateDatabase(str(meas), "") == 1
    assert unrelated.read_bytes() == b"someone else's file"
    with sqlite3.connect(folder / "meas.db") as con:
        assert con.execute("SELECT COUNT(*) FROM Messages").fetchone()[0] > 0


def output_calls(mdf, out):
    """Each method that writes an output, called with that output path."""
    return [("CreateDatabase", (str(mdf), str(out))),
            ("CreateDatabaseForSignals", (str(mdf), '{"Channels": []}', str(out))),
            ("GetChannels", (str(mdf), str(out))),
            ("GetChannelStatistics", (str(mdf), str(out)))]


def test_an_output_naming_the_mdf_file_is_refused(main_module, validation_mdf, tmp_path, capfd):
    mdf = tmp_path / "meas.mf4"
    mdf.write_bytes(validation_mdf.read_bytes())
    (tmp_path / "hard.db").hardlink_to(mdf)
    original = mdf.read_bytes()
    for out in (mdf, tmp_path / "." / "meas.mf4", tmp_path / "hard.db"):
        for method, args in output_calls(mdf, out):
            assert getattr(main_module, method)(*args) == 0, (method, out)
            assert capfd.readouterr().out == f"Output file is the MDF file!\n{out}\n", (method, out)
            assert mdf.read_bytes() == original, (method, out)


def run_with_file_size_limit(limit, call):
    """call() in a forked child whose files may not grow past limit bytes, as
    on a full disk; answers its result and what it printed (through a pipe,
    which the limit does not cut short)."""
    import resource
    import signal
    sys.stdout.flush()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        code = 255
        try:
            os.close(read_end)
            os.dup2(write_end, 1)
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            code = call()
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        printed = pipe.read().decode()
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status)
    return os.WEXITSTATUS(status), printed


@pytest.mark.parametrize("method, limit, message", [
    ("CreateDatabase", 8192, "Could not write database!"),
    ("CreateDatabaseForSignals", 8192, "Could not write database!"),
    ("GetChannels", 64, "Could not write Json file!"),
    ("GetChannelStatistics", 256, "Could not write Json file!")])
def test_an_output_that_fails_midway_leaves_the_old_file(main_module, validation_mdf, tmp_path, method, limit,
                                                         message):
    out = tmp_path / "out"
    out.write_bytes(b"previous")
    args = dict(output_calls(validation_mdf, out))[method]
    result, printed = run_with_file_size_limit(limit, lambda: getattr(main_module, method)(*args))
    assert result == 0
    assert printed.endswith(f"{message}\n{out}\n"), printed
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    # Without the limit the same call succeeds and replaces the old file.
    assert getattr(main_module, method)(*args) == 1
    assert out.read_bytes() != b"previous"


def test_channel_list_and_statistics_are_json_documents(main_module, validation_mdf, tmp_path):
    channels, stats = tmp_path / "channels.json", tmp_path / "stats.json"
    assert main_module.GetChannels(str(validation_mdf), str(channels)) == 1
    assert main_module.GetChannelStatistics(str(validation_mdf), str(stats)) == 1
    listed = json.loads(channels.read_text())["Channels"]
    assert {c["name"] for c in listed} >= {"VehSpeed", "EngineSpeed", "Temp"}
    for entry in json.loads(stats.read_text())["Channels"]:
        assert entry["min_time"] <= entry["max_time"]
        assert entry["num_records"] >= 0


def test_text_formulas_are_named_and_their_raw_values_kept(main_module, tmp_path, capfd):
    """tlb_fixture_tool's "formula" file: a virtual master t with X*X/100 and
    Druck_\u00fc with the formula \u221aX. Neither is evaluated: the times
    are the record indices, the values raw, and the conversion and the
    statistics say so once for each, in UTF-8; the channel list says
    nothing."""
    mdf, db = tmp_path / "formula.mf4", tmp_path / "formula.db"
    run_tool("formula", mdf)
    lines = ("Channel group 1: master channel t has a formula (\"X*X/100\") that is not evaluated; "
             "its raw values are stored as the group's times\n"
             "Channel group 1: channel Druck_\u00fc has a formula (\"\u221aX\") that is not evaluated; "
             "its raw values are stored\n")
    capfd.readouterr()
    assert main_module.CreateDatabase(str(mdf), str(db)) == 1
    assert capfd.readouterr().out == lines
    assert main_module.GetChannelStatistics(str(mdf), str(tmp_path / "stats.json")) == 1
    assert capfd.readouterr().out == lines
    assert main_module.GetChannels(str(mdf), str(tmp_path / "channels.json")) == 1
    assert capfd.readouterr().out == ""

    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT TIME_VAL - (SELECT MIN(TIME_VAL) FROM MessageData0001), Signal1 "
                           "FROM MessageData0001 ORDER BY rowid").fetchall()
        assert rows == [(0.0, 0), (1.0, 10), (2.0, 20), (3.0, 30)]
    stats = json.loads((tmp_path / "stats.json").read_text(encoding="utf-8"))["Channels"]
    assert [(e["name"], e["max_time"], e["max"]) for e in stats] == [("Druck_\u00fc", 3, 30)]


def glob_literal(text):
    """A message or network name as a glob pattern that matches only itself."""
    return "".join("\\" + ch if ch in "*?[]\\" else ch for ch in text)


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: p.name)
def test_sample_file_converts_and_reads_back_step_by_step(main_module, path, tmp_path, capfd):
    """Each message of the converted file is opened with a script of (up to)
    three of its signals and stepped to the end: the open shows the first
    time stamp, then one step per further distinct time stamp, each showing
    that row's time and physical values."""
    require_testdata()
    db = tmp_path / "sample.db"
    assert main_module.CreateDatabase(str(path), str(db)) == 1, capfd.readouterr().out
    with sqlite3.connect(db) as con:
        messages = con.execute("SELECT ID, Name, Network, MessageCount, DataTableName FROM Messages").fetchall()
        assert messages, "no message converted"
        checked = readable = 0
        for message_id, name, network, count, table in messages:
            signals = con.execute("SELECT Name, MessageChannel, Slope, Offset FROM Channels WHERE MessageId = ? "
                                  "AND MessageChannel <= 500 ORDER BY MessageChannel LIMIT 3",
                                  (message_id,)).fetchall()
            assert con.execute(f'SELECT COUNT(*) FROM "{table}"').fetchone()[0] == count
            if not signals or count == 0:
                continue
            readable += 1
            # Names repeated within a message would resolve ambiguously.
            names = [s[0] for s in signals]
            if len(set(names)) != len(names):
                continue
            columns = ", ".join(f"Signal{s[1]}" for s in signals)
            rows = con.execute(f'SELECT TIME_VAL, {columns} FROM "{table}" ORDER BY rowid').fetchall()
            script = json.dumps({"Channels": [{"name": s[0], "message_name": glob_literal(name),
                                               "network_name": glob_literal(network)} for s in signals]})
            start, values, stamps = main_module.OpenDataFile(str(db), script)
            # A name may also exist in another message of the same name and
            # network; such files cannot be told apart by a script.
            if start == 0.0 and len(values) == 0:
                continue
            assert len(values) == len(signals)
            try:
                distinct = [r for i, r in enumerate(rows) if i == 0 or r[0] != rows[i - 1][0]]
                # The last row of a repeated time stamp is the one shown.
                last_of = {r[0]: r for r in rows}
                # The open file already shows the first time stamp's row.
                for i, row in enumerate(distinct):
                    if i > 0:
                        assert main_module.GetNextRecord(values) == row[0], f"{name} step {i}"
                    last = last_of[row[0]]
                    for k, (_, _, slope, offset) in enumerate(signals):
                        if last[1 + k] is None:
                            continue
                        # Unsigned 64-bit values above 2**63 - 1 are stored as their digits.
                        cell = last[1 + k]
                        expected = slope * (int(cell) if isinstance(cell, str) else cell) + offset
                        assert values[k] == pytest.approx(expected, rel=1e-12, abs=1e-12), f"{name} step {i}"
                        assert stamps[k] == row[0]
                assert main_module.GetNextRecord(values) == MARKER
            finally:
                assert main_module.CloseDataFile(values) == 1
            checked += 1
    # Files whose only data channels hold strings or byte arrays store no
    # signal to read back.
    assert checked > 0 or readable == 0, "no message could be read back"
