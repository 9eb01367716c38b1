"""Rules in files: the plain-data form of a rule tree, its JSON and YAML texts, what loading refuses, and a
user's own rule kind registered in one line."""
import datetime
import json
import os
import re

import pandas as pd
import pytest

from vostrel.common.rules import (And, Between, Column, Compare, IsIn, IsNull, Matches, Not, NotNull, Or, Rule,
                                  RuleFormatError, Unique, from_dict, register)
from vostrel.common.rules import serialization

yaml = pytest.importorskip("yaml")

DAY = datetime.date(2024, 1, 31)
NOON = datetime.datetime(2024, 1, 31, 12, 0, 0, 250)

# One of each kind, with every kind of value a rule takes, and the values that a careless encoding would
# turn into others: 1 and 1.0 and True, a date and its midnight, a text that reads as a date or a number.
RULES = [
    Compare("n", ">", 1),
    Compare("n", ">", 1.0),
    Compare("n", "==", -0.0),
    Compare("flag", "==", True),
    Compare("n", "<=", 2 ** 63 - 1),
    Compare("x", "<", 1e-300),
    Compare("day", ">=", DAY),
    Compare("at", "<", NOON),
    Compare("at", "<", pd.Timestamp("2024-01-31 06:30")),
    Compare("s", "==", "2024-01-31"),
    Compare("s", "!=", "1.0"),
    Compare("it's \"quoted\"", "==", "caf\u00e9 \U0001f600 line\nbreak"),
    # Line breaks to YAML, which would read back as spaces if written as they are.
    Compare("next\x85line", "==", "line\u2028separator\u2029paragraph"),
    Between("day", DAY, NOON),
    Between("s", "a", "m"),
    IsIn("n", [1, 2.5, 3]),
    IsIn("s", ["yes", "no", "null", "~"]),
    Matches("code", "[A-Z]{2}-(?:[0-9]+|x)*"),
    NotNull("df['x'] or __import__('os')"),
    And(Compare("a", ">", 0), Or(Not(NotNull("b")), IsIn("c", [True])), Not(Not(Matches("d", ".*")))),
    IsNull("gone"),
    Unique("id"),
    Unique("a", "b c"),
    Compare("max", ">=", Column("min")),
    Compare("s", "==", Column("2024-01-31")),  # a column named like a date stays a column
    Between("mid", Column("low"), DAY),
    Between("mid", 1, Column("high")),
]


@pytest.mark.parametrize("rule", RULES, ids=repr)
@pytest.mark.parametrize("form", ["dict", "json", "yaml"])
def test_round_trip_keeps_every_value_and_its_kind(rule, form):
    if form == "dict":
        back = from_dict(rule.to_dict())
    else:
        back = serialization.loads(serialization.dumps(rule, form), form)
    # The repr tells 1 from 1.0 and True, a date from a timestamp, a text from a number. A pandas
    # timestamp comes back as the datetime it equals: the format has one kind of timestamp.
    assert back == rule and repr(back) == repr(rule).replace("Timestamp('2024-01-31 06:30:00')",
                                                             "datetime.datetime(2024, 1, 31, 6, 30)")
    assert type(back) is type(rule)


def test_the_form_of_a_tree():
    # The format is a promise: this text must read the same in every later release.
    rule = And(Compare("temp_max", ">=", 0.5), Or(Between("date", DAY, NOON), Not(IsIn("weather", ["fog"]))),
               NotNull("wind"), Matches("code", "[A-Z]+"))
    assert rule.to_dict() == {
        "version": 1, "kind": "And", "rules": [
            {"kind": "Compare", "column": "temp_max", "op": ">=", "value": 0.5},
            {"kind": "Or", "rules": [
                {"kind": "Between", "column": "date", "low": {"date": "2024-01-31"},
                 "high": {"timestamp": "2024-01-31T12:00:00.000250"}},
                {"kind": "Not", "rule": {"kind": "IsIn", "column": "weather", "values": ["fog"]}}]},
            {"kind": "NotNull", "column": "wind"},
            {"kind": "Matches", "column": "code", "pattern": "[A-Z]+"}]}
    # Strict JSON: nothing json.dumps would have to invent.
    json.dumps(rule.to_dict(), allow_nan=False)


def test_hand_written_files_read_as_meant():
    # No version: the current one. YAML's own dates and timestamps, unquoted, are values like any other.
    assert from_dict({"kind": "NotNull", "column": "a"}) == NotNull("a")
    text = "kind: Between\ncolumn: day\nlow: 2024-01-01\nhigh: 2024-01-31 12:00:00\n"
    assert repr(serialization.loads(text, "yaml")) == repr(
        Between("day", datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 31, 12)))


def test_files_by_suffix(tmp_path):
    rule = And(Compare("a", ">", 1), NotNull("b"))
    for name in ("rules.json", "rules.yaml", "rules.YML"):
        path = str(tmp_path / name)
        serialization.dump(rule, path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        assert text.startswith("{") == name.endswith(".json")
        assert serialization.load(path) == rule


def bad(data):
    with pytest.raises(RuleFormatError) as info:
        from_dict(data)
    return str(info.value)


COMPARE = {"kind": "Compare", "column": "a", "op": ">"}


@pytest.mark.parametrize("data, message", [
    ([COMPARE], "$: a rule is an object with a \"kind\", not a list"),
    ({"column": "a"}, "$: a rule needs a \"kind\""),
    ({"kind": "compare"}, "$.kind: unknown kind 'compare': the kinds are And, "),
    ({"kind": ["Compare"]}, "$.kind: a kind's name, not a list"),
    ({"kind": "GenericRule"}, "$.kind: unknown kind 'GenericRule'"),
    ({"kind": "Rule"}, "$.kind: unknown kind 'Rule'"),
    (COMPARE, "$: Compare needs the field 'value'"),
    (dict(COMPARE, value=1, values=[2]), "$: Compare has no field 'values': its fields are 'column', 'op', "
                                         "'value'"),
    (dict(COMPARE, op="=>", value=1), "$: Compare: unknown comparison '=>'"),
    (dict(COMPARE, value=float("nan")), "$: Compare: nan is a missing value"),
    (dict(COMPARE, value=float("inf")), "$: Compare: inf is not a finite number"),
    (dict(COMPARE, value=None), "$: Compare: None is a missing value"),
    (dict(COMPARE, value=2 ** 64), "$: Compare: 18446744073709551616 is outside the 64-bit integer range"),
    (dict(COMPARE, value=[1]), "$: Compare: cannot compare a column with list"),
    (dict(COMPARE, value={"date": "2024-1-31"}), "$.value.date: '2024-1-31' is not an ISO 8601 date"),
    (dict(COMPARE, value={"date": 20240131}), "$.value.date: an ISO 8601 text, not int (20240131)"),
    (dict(COMPARE, value={"timestamp": "noon"}), "$.value.timestamp: 'noon' is not an ISO 8601 timestamp"),
    # Forms that only some Pythons read are refused on all.
    (dict(COMPARE, value={"timestamp": "20240131T120000"}), "$.value.timestamp: '20240131T120000' is not an ISO "
                                                             "8601 timestamp"),
    (dict(COMPARE, value={"timestamp": "2024-01-31T12:00:00.5"}), "$.value.timestamp: '2024-01-31T12:00:00.5' is "
                                                                   "not an ISO 8601 timestamp"),
    (dict(COMPARE, value={"date": "2024-01-31", "zone": "UTC"}), "$.value: a date has no field 'zone'"),
    (dict(COMPARE, value={"timestamp": "2024-01-31T12:00:00", "zone": "UTC"}),
     "$.value: a zone needs the UTC offset in the timestamp's text"),
    (dict(COMPARE, value={"when": "2024-01-31"}), "$.value: an object here is a rule (with \"kind\"), a date"),
    (dict(COMPARE, value={"kind": "NotNull", "column": "b"}), "$: Compare: cannot compare a column with NotNull"),
    (dict(COMPARE, value={"kind": "Column", "name": ""}), "$.value.name: Column: a column name must not be empty"),
    (dict(COMPARE, value={"kind": "Column", "column": "b"}), "$.value: a Column has the one field 'name', not "
                                                             "'column'"),
    ({"kind": "Unique", "columns": []}, "$: Unique: Unique needs at least one column"),
    ({"kind": "Unique", "columns": "ab"}, "$.columns: a list, not str ('ab')"),
    ({"kind": "And", "rules": {"kind": "NotNull"}}, "$.rules: a list, not an object"),
    ({"kind": "And", "rules": []}, "$: And: And needs at least one rule"),
    ({"kind": "And", "rules": [{"kind": "NotNull", "column": "a"}, 3]}, "$: And: And combines rules, not int"),
    ({"kind": "Or", "rules": [{"kind": "Not", "rule": {"kind": "Matches", "column": "a", "pattern": "^a"}}]},
     "$.rules[0].rule: Matches: "),
    ({"kind": "Not", "rule": {"kind": "NotNull", "column": ""}}, "$.rule: NotNull: a column name must not be "
                                                                 "empty"),
    ({"kind": "Not", "rule": {"kind": "NotNull", "column": 1}}, "$.rule: NotNull: a column name must be a str"),
    ({"kind": "Not", "rule": {"version": 1, "kind": "NotNull", "column": "a"}},
     "$.rule: only the top level carries \"version\""),
    ({"version": 2, "kind": "NotNull", "column": "a"}, "$.version: written in version 2 of the format; this "
                                                        "release reads up to 1"),
    ({"version": "1", "kind": "NotNull", "column": "a"}, "$.version: an integer, not str ('1')"),
    ({"version": True, "kind": "NotNull", "column": "a"}, "$.version: an integer, not bool (True)"),
    ({"version": 0, "kind": "NotNull", "column": "a"}, "$.version: versions start at 1, not 0"),
    (dict(COMPARE, value=datetime.time(12)), "$.value: time (datetime.time(12, 0)) is not a value of the format"),
])
def test_what_loading_refuses(data, message):
    assert bad(data).startswith(message)


@pytest.mark.parametrize("text, form, message", [
    ('{"kind": "NotNull", "column": "a", "column": "b"}', "json", "$: the field 'column' is given twice"),
    ("kind: NotNull\ncolumn: a\ncolumn: b\n", "yaml", "$: the field 'column' is given twice"),
    ('{"kind": "NotNull", ', "json", "$: not JSON: Expecting property name"),
    ("kind: [NotNull\n", "yaml", "$: not YAML: "),
    ('{"kind": "Compare", "column": "a", "op": ">", "value": NaN}', "json", "$: Compare: nan is a missing value"),
    ('{"kind": "Compare", "column": "a", "op": ">", "value": -Infinity}', "json",
     "$: Compare: -inf is not a finite number"),
    # No tag of YAML's builds an object: the safe loader alone reads the file.
    ("!!python/object/apply:os.system ['echo owned']", "yaml", "$: not YAML: could not determine a constructor"),
    ("kind: NotNull\ncolumn: !!python/name:os.system\n", "yaml", "$: not YAML: could not determine a constructor"),
])
def test_what_reading_text_refuses(text, form, message):
    with pytest.raises(RuleFormatError) as info:
        serialization.loads(text, form)
    assert str(info.value).startswith(message)


def test_yaml_aliases_cannot_blow_up():
    # Nine levels of nine aliases each: 387 million rules from a text of a few hundred characters.
    parts = ["&a0 {kind: NotNull, column: x}"]
    for i in range(1, 10):
        parts.append("&a{} {{kind: And, rules: [{}]}}".format(i, ", ".join(["*a{}".format(i - 1)] * 9)))
    with pytest.raises(RuleFormatError, match=re.escape("more than 1000000 values")):
        serialization.loads("kind: And\nrules: [{}]\n".format(", ".join(parts)), "yaml")


def test_text_from_a_file_is_never_evaluated(tmp_path):
    # Names and patterns that would run code if they reached eval unquoted stay plain text.
    marker = tmp_path / "ran"
    code = "__import__('pathlib').Path({!r}).touch()".format(str(marker))
    rule = from_dict({"kind": "And", "rules": [
        {"kind": "NotNull", "column": code},
        {"kind": "Compare", "column": "a", "op": "==", "value": code},
        {"kind": "IsIn", "column": "a", "values": [code]}]})
    frame = pd.DataFrame({code: [1.0, None], "a": ["x", code]})
    assert rule.report(frame).failing == 2
    assert not marker.exists()


# --- a user's own kind --------------------------------------------------------------------------------

@register
class Positive(Rule):
    """A rule of a user's own, with a default among its parameters."""

    def __init__(self, column, strict=True):
        super().__init__()
        if not isinstance(column, str):
            raise TypeError("Positive takes a column name")
        self.column, self.strict = column, strict

    def arguments(self):
        return (self.column, self.strict)

    def get_children(self):
        return ()

    def pandas_holds(self, df_name):
        return "({}[{!r}] {} 0)".format(df_name, self.column, ">" if self.strict else ">=")

    def pandas_fails(self, df_name):
        return "({}[{!r}] {} 0)".format(df_name, self.column, "<=" if self.strict else "<")

    def to_sql(self, dialect="duckdb"):
        return '"{}" {} 0'.format(self.column, ">" if self.strict else ">=")


def test_a_registered_rule_of_ones_own():
    rule = And(Positive("a", False), Not(Positive("b")))
    data = rule.to_dict()
    assert data["rules"][0] == {"kind": "Positive", "column": "a", "strict": False}
    assert repr(from_dict(json.loads(json.dumps(data)))) == repr(rule)
    # The default of a field left out, and the constructor's own check.
    assert from_dict({"kind": "Positive", "column": "b"}).strict is True
    assert bad({"kind": "Positive", "column": 3}) == "$: Positive: Positive takes a column name"


def test_registration_refuses_what_a_file_could_not_name():
    class Unregistered(Positive):
        pass

    with pytest.raises(TypeError, match=re.escape("Unregistered is not registered, so a file cannot name it: "
                                                  "decorate the class with @vostrel.common.rules.register")):
        Not(Unregistered("a")).to_dict()
    with pytest.raises(ValueError, match=re.escape("the kind 'Compare' is already registered for "
                                                   "vostrel.common.rules.library.Compare")):
        register(Unregistered, name="Compare")
    with pytest.raises(TypeError, match="register takes a rule class, not 3"):
        register(3)
    with pytest.raises(TypeError, match="register takes a rule class"):
        register(dict)

    class KeywordOnly(Positive):
        def __init__(self, column, *, scale):
            super().__init__(column)

    with pytest.raises(TypeError, match="keyword-only parameter 'scale'"):
        register(KeywordOnly)
    # Under a name of its own, and back.
    register(Unregistered, name="Mine")
    assert Unregistered("a").to_dict() == {"version": 1, "kind": "Mine", "column": "a", "strict": True}
    assert type(from_dict({"kind": "Mine", "column": "a"})) is Unregistered
    with pytest.raises(ValueError, match="is already registered as 'Mine'"):
        register(Unregistered, name="Other")


def test_a_class_defined_again_replaces_its_old_self():
    first = type("Again", (Positive,), {"__module__": __name__})
    second = type("Again", (Positive,), {"__module__": __name__})
    register(first)
    register(second)
    assert type(from_dict({"kind": "Again", "column": "a"})) is second


class At(Rule):
    """A user's rule that keeps its timestamp as given: the format's aware timestamps."""

    def __init__(self, when):
        super().__init__()
        self.when = when

    def arguments(self):
        return (self.when,)

    def get_children(self):
        return ()

    def pandas_holds(self, df_name):
        return "True"

    pandas_fails = pandas_holds

    def to_sql(self, dialect="duckdb"):
        return "TRUE"


register(At)


def zones():
    yield datetime.timezone(datetime.timedelta(hours=-5, minutes=-30)), None
    try:
        import zoneinfo
        yield zoneinfo.ZoneInfo("Europe/Paris"), "Europe/Paris"
    except Exception:  # before 3.9, or no zone database
        pass


@pytest.mark.parametrize("zone, name", list(zones()))
def test_aware_timestamps_keep_their_zone(zone, name):
    when = datetime.datetime(2024, 7, 1, 9, 30, tzinfo=zone)
    data = At(when).to_dict()
    assert data["when"] == dict({"timestamp": when.isoformat()}, **({"zone": name} if name else {}))
    back = from_dict(json.loads(json.dumps(data))).when
    assert back == when and back.utcoffset() == when.utcoffset()
    if name:
        assert getattr(back.tzinfo, "key", None) == name
        with pytest.raises(RuleFormatError, match=re.escape("is not 3:00:00 in the zone 'Europe/Paris'")):
            from_dict({"kind": "At", "when": {"timestamp": "2024-07-01T09:30:00+03:00", "zone": name}})
        assert bad({"kind": "At", "when": {"timestamp": "2024-07-01T09:30:00+02:00", "zone": "Mars/Olympus"}}) \
            == "$.when.zone: unknown time zone 'Mars/Olympus'"


def test_the_library_refuses_aware_timestamps_from_a_file_as_in_code():
    assert bad({"kind": "Compare", "column": "t", "op": ">", "value": {"timestamp": "2024-01-31T00:00:00Z"}}) \
        .startswith("$: Compare: datetime.datetime(2024, 1, 31, 0, 0, tzinfo=datetime.timezone.utc) has a time "
                    "zone")


# --- generated trees ----------------------------------------------------------------------------------------

def generated_trees():
    from hypothesis import strategies as st

    # Texts as the rules take them (no NUL, no lone surrogate), YAML's look-alikes of other types among them.
    texts = st.one_of(st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=8),
                      st.sampled_from(["yes", "No", "on", "null", "~", "", "0x1F", "1_000", ".inf", "1e3", "0o7",
                                       "2024-01-31", "12:30:00", "- a", "a: b", "&x", "*x", "!!str", "#"]))
    columns = texts.filter(bool)
    numbers = st.one_of(st.integers(-2 ** 63, 2 ** 63 - 1), st.floats(allow_nan=False, allow_infinity=False))
    days = st.dates(datetime.date(1677, 9, 22), datetime.date(2262, 4, 10))
    # A naive timestamp's fold changes nothing but its repr.
    moments = st.datetimes(datetime.datetime(1677, 9, 22), datetime.datetime(2262, 4, 10)).map(
        lambda t: t.replace(fold=0))
    values = st.one_of(numbers, texts, st.booleans(), days, moments)
    ops = st.sampled_from(["==", "!=", "<", "<=", ">", ">="])
    leaves = st.one_of(
        st.builds(Compare, columns, ops, values),
        st.builds(NotNull, columns),
        st.builds(lambda c, a, b: Between(c, min(a, b), max(a, b)), columns, numbers, numbers),
        st.builds(IsIn, columns, st.lists(texts, min_size=1, max_size=4)),
        st.builds(Matches, columns, st.sampled_from(["a.*", "[0-9]{2,}", "(?:x|y)+"])),
    )
    return st.recursive(leaves, lambda parts: st.one_of(
        st.builds(lambda rs: And(*rs), st.lists(parts, min_size=1, max_size=3)),
        st.builds(lambda rs: Or(*rs), st.lists(parts, min_size=1, max_size=3)),
        st.builds(Not, parts)), max_leaves=8)


# Generated cases take long under the collector's pressure, and reach the same code as the tables above.
@pytest.mark.skipif(os.environ.get("VOSTREL_GC_PRESSURE") == "1", reason="generated cases stay out of the "
                                                                         "pressure run")
def test_generated_trees_round_trip():
    from hypothesis import given, settings

    @settings(max_examples=300, deadline=None, database=None)
    @given(generated_trees())
    def check(rule):
        for form in ("json", "yaml"):
            back = serialization.loads(serialization.dumps(rule, form), form)
            assert repr(back) == repr(rule), form

    check()
