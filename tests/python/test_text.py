"""Text and numbers from Python under the locale a user's script sets with
locale.setlocale(locale.LC_ALL, ""): non-ASCII names under C.UTF-8 reach the
database as UTF-8 and name the same channels again; under a comma-decimal
locale the conversion still writes its numbers. Each case runs in a child
interpreter, since the locale is process-wide."""

import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import MAIN_MODULE, MODULE_DIR, run_tool

# The texts of tlb_fixture_tool's "texts" file (mdffix::TextsFile).
SPEED, SPEED_UNIT, CHASSIS, CHASSIS_NET = "Geschw_ü", "°C", "Fahrwerk_ä", "Netz_ö"
VELOCITY, VELOCITY_MSG, VELOCITY_NET = "速度", "速度報文", "网络"
STATES = [("Aus_ä", 0.0), ("開", 1.0)]

# Runs in the child: converts the MDF file; with "all", also lists its
# channels, opens the database by the listed names and validates an alias
# script, every script written by json.dumps with its default "\u" escapes.
# Prints the answers.
CHILD = r"""
import json, locale, sys
module_dir, mdf, db, work, steps = sys.argv[1:6]
sys.path.insert(0, module_dir)
locale.setlocale(locale.LC_ALL, "")
import _TandrelInterface as tlb

answers = {"decimal_point": locale.localeconv()["decimal_point"]}
answers["create"] = tlb.CreateDatabase(mdf, db)
if steps != "all":
    print(json.dumps(answers))
    sys.exit(0)
answers["channels"] = tlb.GetChannels(mdf, work + "/channels.json")
with open(work + "/channels.json", "rb") as f:
    listed = json.loads(f.read().decode("utf-8"))["Channels"]
answers["listed"] = listed
script = json.dumps({"Channels": listed})
assert script.isascii()
opened = tlb.OpenDataFile(db, script)
answers["opened"] = [opened[0], opened[1].tolist()] if isinstance(opened, list) else opened
if isinstance(opened, list):
    tlb.CloseDataFile(opened[1])
aliases = json.dumps({"Channels": [
    {"name_in_script": "a", "OptionalList": [{"channel_name": listed[0]["name"], "network_name": "Netz_*"}]},
    {"name_in_script": "b", "OptionalList": [{"channel_name": listed[1]["name"],
                                              "message_name": listed[1]["message_name"]}]}]})
answers["validated"] = [tlb.ValidateSignals(path, aliases, work + "/validated.json") for path in (mdf, db)]
with open(work + "/validated.json", "rb") as f:
    answers["validated_names"] = [c["name"] for c in json.loads(f.read().decode("utf-8"))["Channels"]]
print(json.dumps(answers))
"""


def run_child(tmp_path, mdf, db, env, steps="all"):
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    child_env.update(env)
    done = subprocess.run([sys.executable, "-c", CHILD, str(MODULE_DIR), str(mdf), str(db), str(tmp_path), steps],
                          capture_output=True, env=child_env)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    # Diagnostic lines of the library may come before the answers.
    return json.loads(done.stdout.decode("utf-8").splitlines()[-1])


def stored(db, sql):
    with sqlite3.connect(db) as con:
        con.text_factory = bytes
        return con.execute(sql).fetchall()


def utf8(*texts):
    return tuple(t.encode("utf-8") if isinstance(t, str) else t for t in texts)


@pytest.mark.parametrize("version", [3, 4])
def test_non_ascii_names_round_trip_under_a_utf8_locale(main_module, version, tmp_path):
    mdf = tmp_path / ("texts.mdf" if version == 3 else "texts.mf4")
    db = tmp_path / "texts.db"
    run_tool("texts", version, mdf)
    answers = run_child(tmp_path, mdf, db, {"LC_ALL": "C.UTF-8"})

    assert answers["create"] == 1 and answers["channels"] == 1
    assert stored(db, "SELECT Name, Network FROM Messages ORDER BY ID") == [
        utf8(CHASSIS, CHASSIS_NET), utf8(VELOCITY_MSG, VELOCITY_NET)]
    assert stored(db, "SELECT Name, Units, Network FROM Channels WHERE ID > 0 ORDER BY ID") == [
        utf8(SPEED, SPEED_UNIT, CHASSIS_NET), utf8(VELOCITY, "", VELOCITY_NET)]
    assert stored(db, "SELECT StateText, NumVal FROM ChannelStates ORDER BY NumVal") == [utf8(*s) for s in STATES]

    assert answers["listed"] == [
        {"message_name": CHASSIS, "name": SPEED, "network_name": CHASSIS_NET},
        {"message_name": VELOCITY_MSG, "name": VELOCITY, "network_name": VELOCITY_NET}]
    start, values = answers["opened"]
    assert start != 0.0 and values == [10.0, 0.0]
    assert answers["validated"] == [2, 2]
    assert answers["validated_names"] == [SPEED, VELOCITY]


def comma_locale_env(tmp_path):
    """Environment of a child under de_DE.UTF-8: the installed locale, or
    one built with localedef into tmp_path (Debian package locales)."""
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if "de_DE.utf8" in listed:
        return {"LC_ALL": "de_DE.UTF-8"}
    locpath = tmp_path / "locales"
    locpath.mkdir()
    try:
        # Exit status 1 means warnings only; the child's locale check decides.
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locpath / "de_DE.UTF-8")],
                       capture_output=True)
    except FileNotFoundError:
        pass
    if not (locpath / "de_DE.UTF-8").is_dir():
        if os.environ.get("CI") == "true":
            pytest.fail("no comma-decimal locale: install the Debian package locales")
        pytest.skip("no comma-decimal locale could be had")
    return {"LC_ALL": "de_DE.UTF-8", "LOCPATH": str(locpath)}


def test_conversion_under_a_comma_decimal_locale_writes_its_numbers(main_module, validation_mdf, tmp_path):
    db = tmp_path / "comma.db"
    answers = run_child(tmp_path, validation_mdf, db, comma_locale_env(tmp_path), steps="create")
    assert answers["decimal_point"] == ","
    assert answers["create"] == 1
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT Network, TotalMessages, MinTime, MaxTime, Rate FROM Network_Statistics").fetchall()
        expected = con.execute("SELECT Network, SUM(MessageCount), MIN(MinTime), MAX(MaxTime) FROM Messages "
                               "WHERE Network <> '' GROUP BY Network").fetchall()
    # Records at 0, 0.1 and 0.2 s; the numbers with six digits after the point.
    assert [r[:2] for r in rows] == [e[:2] for e in expected] and rows
    for (_, total, min_time, max_time, rate), (_, _, first, last) in zip(rows, expected):
        assert min_time == first and max_time == round(last, 6)
        assert last == pytest.approx(first + 0.2, abs=1e-6)
        assert rate == round(total / (last - first), 6)
