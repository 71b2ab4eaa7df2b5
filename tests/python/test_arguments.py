"""Argument conversion of the methods both modules share: the TypeError of
every text and number argument, the array conversion and its dimension
check, and the answers for arrays that belong to no open data file."""

import numpy as np
import pytest

from conftest import MARKER


class Text(str):
    """A str subclass, which is accepted like a str."""


def text_error(method, position):
    return f"in method '{method}', argument {position} of type 'char const *'"


def number_error(method):
    return f"in method '{method}', argument 3 of type 'double'"


def dims_error(given):
    return f"Array must have 1 dimensions.  Given array has {given} dimensions"


SCRIPT = '{"Channels": [{"name": "a"}, {"name": "b"}]}'
ARRAY = np.zeros(2)  # belongs to no open data file

# (method, arguments, message): one row per text or number argument position,
# with a wrong type of a few kinds; everything before it is valid.
TYPE_ERROR_ROWS = [
    ("GetNumChannels", (b"script",), text_error("GetNumChannels", 1)),
    ("GetNumChannels", (None,), text_error("GetNumChannels", 1)),
    ("ValidateSignals", (5, "alias", "{out}"), text_error("ValidateSignals", 1)),
    ("ValidateSignals", ("data.db", 5, "{out}"), text_error("ValidateSignals", 2)),
    ("ValidateSignals", ("data.db", SCRIPT, b"{out}"), text_error("ValidateSignals", 3)),
    ("OpenDataFile", (None, SCRIPT), text_error("OpenDataFile", 1)),
    ("OpenDataFile", ("data.db", b"script"), text_error("OpenDataFile", 2)),
    ("SetActiveMask", (ARRAY, 11), text_error("SetActiveMask", 3)),
    ("SetActiveMask", (ARRAY, b"11"), text_error("SetActiveMask", 3)),
    ("JumpBeforeTimestamp", (ARRAY, None), number_error("JumpBeforeTimestamp")),
    ("JumpBeforeTimestamp", (ARRAY, "5"), number_error("JumpBeforeTimestamp")),
    ("JumpAfterTimestamp", (ARRAY, None), number_error("JumpAfterTimestamp")),
    ("JumpAfterTimestamp", (ARRAY, 10**400), number_error("JumpAfterTimestamp")),
    ("JumpAfterTimestamp", (ARRAY, np.int64(5)), number_error("JumpAfterTimestamp")),
]


@pytest.mark.parametrize("method, args, message", TYPE_ERROR_ROWS)
def test_wrong_argument_type_raises_its_type_error_and_calls_nothing(module, method, args, message, tmp_path,
                                                                     capfd):
    out = tmp_path / "out.json"
    placeholders = {"{out}": str(out), b"{out}": bytes(out)}
    args = tuple(placeholders.get(a, a) if isinstance(a, (str, bytes)) else a for a in args)
    with pytest.raises(TypeError) as raised:
        getattr(module, method)(*args)
    assert str(raised.value) == message
    assert not out.exists()
    assert capfd.readouterr().out == ""  # no C function ran, so no diagnostic line


ARRAY_METHODS = [
    "GetMeasurementTimeBounds", "SetActiveMask", "JumpBeforeTimestamp", "JumpAfterTimestamp", "GetNextRecord",
    "GetNextChangedRecord", "GetNextValidRecord", "SetCursorsToStart", "CloseDataFile",
]

# Arguments after the array, valid, for the methods that take more.
EXTRA_ARGS = {"SetActiveMask": ("1",), "JumpBeforeTimestamp": (5.0,), "JumpAfterTimestamp": (5.0,)}


@pytest.mark.parametrize("method", ARRAY_METHODS)
@pytest.mark.parametrize(
    "array, given",
    [(5.0, 0), (None, 0), (np.zeros((2, 2)), 2), ([[[1.0]]], 3)],
    ids=["float", "None", "2d-array", "3d-list"],
)
def test_array_of_other_than_one_dimension_raises_type_error(module, method, array, given):
    with pytest.raises(TypeError) as raised:
        getattr(module, method)(array, *EXTRA_ARGS.get(method, ()))
    assert str(raised.value) == dims_error(given)


@pytest.mark.parametrize("method", ["SetActiveMask", "JumpAfterTimestamp"])
def test_array_is_converted_before_the_argument_after_it(module, method):
    with pytest.raises(TypeError) as raised:
        getattr(module, method)(5.0, object())
    assert str(raised.value) == dims_error(0)


@pytest.mark.parametrize("array", ["abc", [1.0, "x"], [1.0, [2.0, 3.0]]], ids=["text", "mixed-list", "ragged"])
def test_array_numpy_cannot_convert_raises_numpys_exception(module, array):
    with pytest.raises(ValueError):
        module.GetNextRecord(array)


# Answers for arrays that belong to no open data file, with the diagnostic
# line where the C function prints one.
UNREGISTERED_ANSWERS = [
    ("GetMeasurementTimeBounds", (), [0, 0.0, 0.0], ""),
    ("SetActiveMask", ("11",), 0, ""),
    ("JumpBeforeTimestamp", (5.0,), MARKER, ""),
    ("JumpAfterTimestamp", (5,), MARKER, ""),
    ("GetNextRecord", (), MARKER, ""),
    ("GetNextChangedRecord", (), MARKER, ""),
    ("GetNextValidRecord", (), MARKER, ""),
    ("SetCursorsToStart", (), MARKER, ""),
    ("CloseDataFile", (), 0, "Could not find data file!\n"),
]


@pytest.mark.parametrize("method, extra, expected, printed", UNREGISTERED_ANSWERS)
@pytest.mark.parametrize(
    "array",
    [[1.0, 2.0], np.zeros(2), np.zeros(2, dtype=np.int32), np.zeros(0), np.zeros(4)[::2]],
    ids=["list", "array", "int-array", "empty", "strided"],
)
def test_unregistered_array_gets_the_c_answer_without_exception(module, method, extra, expected, printed, array,
                                                               capfd):
    result = getattr(module, method)(array, *extra)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, list):
        assert [type(x) for x in result] == [int, float, float]
    assert capfd.readouterr().out == printed


def test_results_are_python_int_and_float(module):
    assert type(module.GetNumChannels(SCRIPT)) is int
    assert type(module.GetNextRecord(ARRAY)) is float
    assert type(module.CloseDataFile(ARRAY)) is int


@pytest.mark.parametrize(
    "script, count",
    [
        (SCRIPT, 2),
        (Text(SCRIPT), 2),                                   # str subclass
        (SCRIPT + "\0" + '{"Channels": []}', 2),             # cut at the NUL
        ('{"Channels": [{"name": "Geschwindigkeit \u00e4\u20ac"}]}', 1),  # UTF-8 beyond ASCII
        ('{"Channels": [1, "x", {"nom": "a"}]}', 0),
    ],
    ids=["str", "str-subclass", "embedded-nul", "non-ascii", "no-usable-entry"],
)
def test_text_arguments_reach_c_as_utf8_up_to_the_first_nul(module, script, count):
    assert module.GetNumChannels(script) == count


def test_text_that_cannot_be_encoded_raises_and_calls_nothing(module, tmp_path, capfd):
    out = tmp_path / "out.json"
    with pytest.raises(UnicodeEncodeError):
        module.ValidateSignals("data\ud800.db", SCRIPT, str(out))
    with pytest.raises(UnicodeEncodeError):
        module.OpenDataFile("data.db", "\udcff")
    assert not out.exists()
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "method, args",
    [("GetNumChannels", ()), ("GetNumChannels", (SCRIPT, SCRIPT)), ("OpenDataFile", ("a.db",)),
     ("ValidateSignals", ("a", "b")), ("GetNextRecord", ()), ("JumpAfterTimestamp", (ARRAY,))],
)
def test_wrong_number_of_arguments_raises_the_interpreters_type_error(module, method, args):
    with pytest.raises(TypeError, match=method):
        getattr(module, method)(*args)


def test_keyword_arguments_are_refused(module):
    with pytest.raises(TypeError, match="keyword"):
        module.GetNumChannels(script=SCRIPT)
