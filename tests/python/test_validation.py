"""ValidateSignals from both modules: alias scripts checked against a fixture
signal database, fixture MDF files of both versions and the real sample
files, with the channel script it writes."""

import json

import pytest

from conftest import mdf_channels, require_testdata, run_tool, sample_files, S

OUTPUT_KEYS = ["message_name", "name", "name_in_script", "network_name"]


def alias(name_in_script, *candidates):
    return {"name_in_script": name_in_script, "OptionalList": list(candidates)}


def script(*entries):
    return json.dumps({"Channels": list(entries)})


def read_output(path):
    """The written channel script's entries, checking the member order."""
    document = json.loads(path.read_text(), object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in document] == ["Channels"]
    entries = document[0][1]
    for entry in entries:
        assert [key for key, _ in entry] == OUTPUT_KEYS
    return [dict(entry) for entry in entries]


def entry(name_in_script, name, message, network):
    return {"message_name": message, "name": name, "name_in_script": name_in_script, "network_name": network}


def test_database_alias_script_resolves_and_output_opens(module, seqdb, tmp_path):
    out = tmp_path / "validated.json"
    aliases = script(
        alias("Speed", {"channel_name": "Missing"}, {"channel_name": "VehSpeed", "message_name": "ABS*"}),
        {"name": "EngineSpeed", "network_name": "HS CAN"},
        alias("Door", {"channel_name": "DoorOpen", "network_name": "HS CAN"}, {"channel_name": "DoorOpen"}),
    )
    assert module.ValidateSignals(str(seqdb), aliases, str(out)) == 3
    assert read_output(out) == [
        entry("Speed", "VehSpeed", "ABS_1", "HS CAN"),
        entry("EngineSpeed", "EngineSpeed", "EngineData", "HS CAN"),
        entry("Door", "DoorOpen", "Body", "LS CAN"),
    ]
    # The output is a channel script for the same database.
    assert module.GetNumChannels(str(out)) == 3
    start, values, stamps = module.OpenDataFile(str(seqdb), str(out))
    try:
        assert start == S
        assert values.tolist() == [0.0, 800.0, 1.0]
        assert stamps.tolist() == [S, S, S + 5]
    finally:
        assert module.CloseDataFile(values) == 1


@pytest.mark.parametrize(
    "aliases, expected, last_lines",
    [
        (script({"name": "EngineSpeed"}, alias("Gone", {"channel_name": "Missing"})), 0,
         ["Channel Gone was not found in file {db}", "File does not have enough signals for script {out}"]),
        (script(alias("Never")), 0,
         ["Channel Never was not found in file {db}", "File does not have enough signals for script {out}"]),
        ("no such alias script", -3, ["Could not open file no such alias script",
                                      "Invalid JSON file no such alias script"]),
        (script(1, "x", {"nom": "a"}), -3, ["Invalid JSON file {aliases}"]),
    ],
    ids=["missing-channel", "empty-candidate-list", "unreadable-script", "no-usable-entry"],
)
def test_database_failures_leave_an_existing_output_alone(module, seqdb, tmp_path, capfd, aliases, expected,
                                                          last_lines):
    out = tmp_path / "validated.json"
    out.write_text("previous")
    capfd.readouterr()
    assert module.ValidateSignals(str(seqdb), aliases, str(out)) == expected
    lines = capfd.readouterr().out.splitlines()
    assert lines[-len(last_lines):] == [line.format(db=seqdb, out=out, aliases=aliases) for line in last_lines]
    assert out.read_text() == "previous"


def test_output_that_cannot_be_created_gives_minus_three(module, seqdb, tmp_path, capfd):
    out = tmp_path / "missing-dir" / "validated.json"
    capfd.readouterr()
    assert module.ValidateSignals(str(seqdb), script({"name": "EngineSpeed"}), str(out)) == -3
    assert capfd.readouterr().out.splitlines() == ["Could not open output Json file!", str(out)]
    assert not out.parent.exists()


def test_output_naming_an_input_is_refused_and_changes_nothing(module, seqdb, tmp_path, capfd):
    db = tmp_path / "copy.db"
    db.write_bytes(seqdb.read_bytes())
    aliases = tmp_path / "aliases.json"
    aliases.write_text(script({"name": "EngineSpeed"}))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    capfd.readouterr()
    for output, what in [(db, "the data file"), (f"{tmp_path}/./copy.db", "the data file"),
                         (aliases, "the alias script")]:
        assert module.ValidateSignals(str(db), str(aliases), str(output)) == -3
        assert capfd.readouterr().out.splitlines() == [f"Output file is {what}!", str(output),
                                                       "Could not open output Json file!", str(output)]
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_mdf_alias_script_resolves_messages_from_comments(module, validation_mdf, tmp_path):
    out = tmp_path / "validated.json"
    aliases = script(
        alias("Speed", {"channel_name": "Missing"}, {"channel_name": "VehSpeed", "message_name": "ABS_1"}),
        {"name": "Temp", "message_name": "Group*"},
        alias("Engine", {"channel_name": "EngineSpeed", "network_name": "*CAN"}),
    )
    assert module.ValidateSignals(str(validation_mdf), aliases, str(out)) == 3
    assert read_output(out) == [
        entry("Speed", "VehSpeed", "ABS_1", "HS CAN"),
        entry("Temp", "Temp", "Group0002", ""),
        entry("Engine", "EngineSpeed", "EngineData", "HS CAN"),
    ]


@pytest.mark.parametrize(
    "entries",
    [
        [{"name": "VehSpeed", "message_name": "*"}],       # two channels match one entry
        [{"name": "Temp", "network_name": "HS CAN"}],      # Temp has no network
        [{"name": "time"}],                                # time channels are never assigned
        [{"name": "EngineSpeed"}, {"name": "Missing"}],
    ],
    ids=["ambiguous", "network-mismatch", "time-channel", "missing"],
)
def test_mdf_without_one_match_per_entry_gives_zero_and_writes_nothing(module, validation_mdf, tmp_path, capfd,
                                                                       entries):
    out = tmp_path / "validated.json"
    capfd.readouterr()
    assert module.ValidateSignals(str(validation_mdf), script(*entries), str(out)) == 0
    assert capfd.readouterr().out == ""
    assert not out.exists()


def test_mdf_virtual_master_is_the_groups_master_not_a_channel(module, tmp_path, capfd):
    """tlb_fixture_tool's "virtual" file: a virtual master t, VehSpeed
    (ABS_1 | HS CAN) and a virtual data channel Index."""
    path = tmp_path / "virtual.mf4"
    run_tool("virtual", path)
    assert [(name, is_time) for name, _, _, is_time in mdf_channels(path)] == [
        (b"t", True), (b"VehSpeed", False), (b"Index", False)]
    out = tmp_path / "validated.json"
    aliases = script({"name": "VehSpeed"}, alias("Row", {"channel_name": "t"}, {"channel_name": "Index"}))
    assert module.ValidateSignals(str(path), aliases, str(out)) == 2
    assert read_output(out) == [
        entry("VehSpeed", "VehSpeed", "ABS_1", "HS CAN"),
        entry("Row", "Index", "Group0001", ""),
    ]
    master = tmp_path / "master.json"
    capfd.readouterr()
    assert module.ValidateSignals(str(path), script({"name": "t"}), str(master)) == 0
    assert not master.exists()


# --- the real sample files --------------------------------------------------


def test_sample_files_are_present():
    require_testdata()
    assert sample_files(), "no MDF files under the sample directory"


def expected_origin(comment, group):
    """Message and network as validation derives them from a channel comment."""
    if " | " in comment:
        message, network = comment.split(" | ", 1)
        return message, network
    return f"Group{group:04d}", ""


def checkable_channels(path, limit=6):
    """Up to limit channels whose name identifies one non-time channel of the
    file, with name and comment in UTF-8, spread over the file."""
    channels = [c for c in mdf_channels(path, numbers_only=True) if not c[3]]
    names = [name for name, _, _, _ in channels]
    chosen = []
    for name, comment, group, _ in channels:
        if not name or b"\0" in name or b"\0" in comment or names.count(name) != 1:
            continue
        try:
            chosen.append((name.decode("utf-8"), comment.decode("utf-8"), group))
        except UnicodeDecodeError:
            continue
    step = max(1, len(chosen) // limit)
    return chosen[::step][:limit]


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.name))
def test_real_mdf_file_validates_its_own_channels(main_module, reader_module, path, tmp_path, capfd):
    require_testdata()
    chosen = checkable_channels(path)
    if not chosen:
        # A file whose channels all hold texts or bytes offers nothing to
        # validate, as its database stores none of them.
        others = [c for c in mdf_channels(path) if not c[3]]
        assert others, f"{path}: no channel at all"
        name = others[0][0].decode("utf-8", "replace")
        out = tmp_path / "none.json"
        assert main_module.ValidateSignals(str(path), script({"name": name}), str(out)) == 0, str(path)
        assert not out.exists()
        capfd.readouterr()
        return
    aliases = script(*[
        alias(f"sig{i}", {"channel_name": name + "\u00a7absent"}, {"channel_name": name})
        for i, (name, _, _) in enumerate(chosen)
    ])
    expected = [entry(f"sig{i}", name, *expected_origin(comment, group))
                for i, (name, comment, group) in enumerate(chosen)]
    for module in (main_module, reader_module):
        out = tmp_path / f"{module.__name__}.json"
        assert module.ValidateSignals(str(path), aliases, str(out)) == len(chosen), f"{path} ({module.__name__})"
        assert read_output(out) == expected, f"{path} ({module.__name__})"
    # One more entry the file lacks: nothing is written.
    missing = tmp_path / "missing.json"
    with_missing = script(*json.loads(aliases)["Channels"], {"name": "\u00a7NoSuchChannel"})
    assert main_module.ValidateSignals(str(path), with_missing, str(missing)) == 0, str(path)
    assert not missing.exists()
    capfd.readouterr()
