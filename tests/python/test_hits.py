"""Hit extraction from Python: OutputHitsToFile with its argument errors and
result codes, an MDF output whose channels are listed back, and a signal
database output read back step by step."""

import json

import pytest

from conftest import MARKER, mdf_channels


def text_error(position):
    return f"in method 'OutputHitsToFile', argument {position} of type 'char const *'"


def hit_list(db, hits, channels=None):
    channels = channels or [{"name": "EngineSpeed", "message_name": "EngineData", "network_name": "HS CAN"},
                            {"name": "VehSpeed", "message_name": "ABS_1", "network_name": "HS CAN"}]
    return json.dumps({"Channels": channels,
                       "HitList": [{"FilenameAndPath": str(db),
                                    "Hits": [{"StartTime": s, "EndTime": e, "Description": "event"} for s, e in hits]}]})


@pytest.mark.parametrize("args, message", [((None, "{out}"), text_error(1)), ((b"{}", "{out}"), text_error(1)),
                                           (("{}", 3), text_error(2)), (("{}", None), text_error(2))])
def test_wrong_argument_type_raises_and_writes_nothing(main_module, args, message, tmp_path, capfd):
    out = tmp_path / "hits.mf4"
    args = tuple(str(out) if a == "{out}" else a for a in args)
    with pytest.raises(TypeError) as raised:
        main_module.OutputHitsToFile(*args)
    assert str(raised.value) == message
    assert not out.exists()
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("count", [1, 3])
def test_wrong_argument_count_raises_the_interpreters_type_error(main_module, count):
    with pytest.raises(TypeError):
        main_module.OutputHitsToFile(*(["x"] * count))


def test_hit_list_that_is_neither_file_nor_json_answers_minus_three(main_module, tmp_path, capfd):
    missing = tmp_path / "missing.qhf"
    assert main_module.OutputHitsToFile(str(missing), str(tmp_path / "hits.mf4")) == -3
    assert capfd.readouterr().out == f"Could not open file {missing}\nInvalid QHF file {missing}\n"
    assert list(tmp_path.iterdir()) == []


def test_unwritable_output_answers_minus_four(main_module, seqdb, tmp_path, capfd):
    out = tmp_path / "missing-folder" / "hits.mf4"
    assert main_module.OutputHitsToFile(hit_list(seqdb, [(10, 25)]), str(out)) == -4
    assert capfd.readouterr().out == f"Could not write hit output file {out}\n"


def test_output_naming_an_input_answers_minus_four_and_changes_nothing(main_module, seqdb, tmp_path, capfd):
    db = tmp_path / "copy.db"
    db.write_bytes(seqdb.read_bytes())
    hits = tmp_path / "hits.qhf"
    hits.write_text(hit_list(db, [(10, 25)]))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    for output, what in [(db, "a listed signal database"), (hits, "the hit list")]:
        assert main_module.OutputHitsToFile(str(hits), str(output)) == -4
        assert capfd.readouterr().out == f"Output file is {what}!\n{output}\n"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_mdf_output_has_a_group_per_time_vector(main_module, seqdb, tmp_path, capfd):
    out = tmp_path / "hits.mf4"
    assert main_module.OutputHitsToFile(hit_list(seqdb, [(10, 25)]), str(out)) == 0
    assert capfd.readouterr().out == ""
    assert mdf_channels(out) == [(b"time", b"", 1, True), (b"EngineSpeed", b"EngineData | HS CAN", 1, False),
                                 (b"time", b"", 2, True), (b"VehSpeed", b"ABS_1 | HS CAN", 2, False)]


def test_database_output_reads_back_step_by_step(main_module, seqdb, tmp_path):
    """The hit 10 to 25 s: EngineData records at 10, 20 and 25 s, ABS_1 at
    15 s, and every channel's value at the start; the output's time line
    begins at 0."""
    out = tmp_path / "hits.db"
    assert main_module.OutputHitsToFile(hit_list(seqdb, [(10, 25)]), str(out)) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hits.db"]
    script = json.dumps({"Channels": [{"name": "EngineSpeed"}, {"name": "VehSpeed"}]})
    start, values, stamps = main_module.OpenDataFile(str(out), script)
    assert len(values) == 2, "output database did not open"
    try:
        seen = [(0.0, list(values))]
        while (t := main_module.GetNextRecord(values)) != MARKER:
            seen.append((t - start, list(values)))
    finally:
        assert main_module.CloseDataFile(values) == 1
    expected = [(0.0, [1500.0, 0.0]), (5.0, [1500.0, 42.5]), (10.0, [1500.0, 42.5]), (15.0, [1500.0, 42.5])]
    assert [v for _, v in seen] == [v for _, v in expected]
    assert [t for t, _ in seen] == pytest.approx([t for t, _ in expected], abs=1e-6)
