"""Rules in files: a rule tree as plain data (`to_dict`), the tree back from it (`from_dict`), and JSON or
YAML text and files of either.

The form, version 1:

    {"version": 1, "kind": "And", "rules": [
        {"kind": "Compare", "column": "price", "op": ">", "value": 0},
        {"kind": "Between", "column": "day", "low": {"date": "2024-01-01"}, "high": {"date": "2024-12-31"}}]}

Each rule is an object whose "kind" names its class, and whose other fields are the class's constructor
parameters, named as the constructor names them, holding what `arguments()` answers; a rule's parameter
that takes any number of rules (And, Or) holds a list. Only the top level carries "version" (absent, it is
read as 1; a newer one is refused). Values are JSON's own where JSON has them (bool, int, float, str; a
float is always written with a point or an exponent, so 1 and 1.0 stay apart), and an object with one
tag where it has not: {"date": "2024-01-31"}, {"timestamp": "2024-01-31T12:00:00"}, with a UTC offset in
the text for an aware timestamp and its zone's name beside it where the zone has one
({"timestamp": "...+01:00", "zone": "Europe/Paris"}).

Loading builds only kinds registered here: the library's and those `register` adds (a user's own rule
class registers in one line, as a decorator). Every rule is built by calling its class, so the
constructor checks every value as it does in code; no text from a file is ever evaluated. A problem is a
RuleFormatError naming where in the data it is (`$.rules[1].value`).

A kind that is not a rule (a schema, say) joins by registering with functions of its own that turn it
into a dict and back (`register_kind`), under the same "kind" and "version".
"""
from __future__ import annotations

import datetime
import inspect
import json
import math
import os
import re
import sys
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, TypeVar

from vostrel.common.rules.base import GenericRule

VERSION = 1

T = TypeVar("T", bound=type)


class RuleFormatError(ValueError):
    """Data that is not a rule of the file format: an unknown kind, a field missing or unknown, a value of
    the wrong shape, or a value the rule's constructor refuses. `path` says where (`$` is the top)."""

    def __init__(self, path: str, message: str) -> None:
        self.path = path
        super().__init__("{}: {}".format(path, message))


# --- the kinds ------------------------------------------------------------------------------------------

class _Kind:
    """How one kind is written and read: its name, and the two functions."""

    def __init__(self, name: str, cls: type, dump: Callable[[Any, "_Writer"], Dict[str, Any]],
                 load: Callable[[Mapping[str, Any], "_Reader", str], Any]) -> None:
        self.name, self.cls, self.dump, self.load = name, cls, dump, load


_KINDS: Dict[str, _Kind] = {}
_NAMES: Dict[type, str] = {}


def register_kind(name: str, cls: type, dump: Callable[[Any, "_Writer"], Dict[str, Any]],
                  load: Callable[[Mapping[str, Any], "_Reader", str], Any]) -> None:
    """Registers `cls` under `name` with its own `dump(obj, writer)` (the fields besides "kind") and
    `load(fields, reader, path)`. A name holds one class, and a class one name: registering either again
    for another is a ValueError (the same pair again is allowed)."""
    if not isinstance(name, str) or not name.isidentifier():
        raise ValueError("a kind's name is an identifier, not {!r}".format(name))
    known = _KINDS.get(name)
    if known is not None and (known.cls.__module__, known.cls.__qualname__) == (cls.__module__, cls.__qualname__):
        # The same class defined again (a module reloaded, a notebook's cell run twice) replaces the old one.
        del _NAMES[known.cls]
    elif known is not None and known.cls is not cls:
        raise ValueError("the kind {!r} is already registered for {}.{}".format(
            name, known.cls.__module__, known.cls.__qualname__))
    if _NAMES.get(cls, name) != name:
        raise ValueError("{} is already registered as {!r}".format(cls.__qualname__, _NAMES[cls]))
    _KINDS[name] = _Kind(name, cls, dump, load)
    _NAMES[cls] = name


def _fields(cls: type) -> Tuple[List[inspect.Parameter], Optional[inspect.Parameter]]:
    """The constructor's positional parameters and its *args parameter, if any; TypeError for a constructor
    a file cannot call (keyword-only parameters without defaults, or one that takes no names)."""
    try:
        signature = inspect.signature(cls)
    except (TypeError, ValueError):
        raise TypeError("{}'s constructor shows no signature, so a file cannot name its arguments"
                        .format(cls.__qualname__)) from None
    positional: List[inspect.Parameter] = []
    rest = None
    for p in signature.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            positional.append(p)
        elif p.kind == p.VAR_POSITIONAL:
            rest = p
        elif p.kind == p.KEYWORD_ONLY and p.default is p.empty:
            raise TypeError("{}'s constructor has the keyword-only parameter {!r}, which arguments() cannot "
                            "give".format(cls.__qualname__, p.name))
    for p in positional + ([rest] if rest else []):
        if p.name in ("kind", "version"):
            raise TypeError("{}'s constructor has a parameter named {!r}, which the file format keeps for "
                            "itself".format(cls.__qualname__, p.name))
    return positional, rest


def _rule_dump(rule: Any, writer: "_Writer") -> Dict[str, Any]:
    arguments = getattr(rule, "arguments", None)
    if arguments is None:
        raise TypeError("{!r} has no arguments() to write".format(rule))
    args = tuple(arguments())
    positional, rest = _fields(type(rule))
    if len(args) > len(positional) and rest is None:
        raise TypeError("{!r}: arguments() gives {} values, its constructor takes {}".format(
            rule, len(args), len(positional)))
    fields: Dict[str, Any] = {}
    for p, value in zip(positional, args):
        fields[p.name] = writer.value(value, p.name)
    if rest is not None:
        fields[rest.name] = [writer.value(v, "{}[{}]".format(rest.name, i))
                             for i, v in enumerate(args[len(positional):])]
    return fields


def _rule_load(cls: type) -> Callable[[Mapping[str, Any], "_Reader", str], Any]:
    def load(fields: Mapping[str, Any], reader: "_Reader", path: str) -> Any:
        positional, rest = _fields(cls)
        names = [p.name for p in positional] + ([rest.name] if rest else [])
        unknown = [k for k in fields if k not in names]
        if unknown:
            raise RuleFormatError(path, "{} has no field {}: its fields are {}".format(
                cls.__name__, ", ".join(repr(k) for k in unknown), ", ".join(repr(n) for n in names) or "none"))
        # Fields left out take their defaults, up to the last one given.
        given = [i for i, p in enumerate(positional) if p.name in fields]
        last = len(positional) if rest is not None and rest.name in fields else (given[-1] + 1 if given else 0)
        args: List[Any] = []
        for i, p in enumerate(positional):
            if p.name in fields:
                args.append(reader.value(fields[p.name], path + "." + p.name))
            elif p.default is p.empty:
                raise RuleFormatError(path, "{} needs the field {!r}".format(cls.__name__, p.name))
            elif i < last:
                args.append(p.default)
        if rest is not None and rest.name in fields:
            items, where = fields[rest.name], path + "." + rest.name
            if not isinstance(items, list):
                raise RuleFormatError(where, "a list, not {}".format(_shape(items)))
            args += [reader.value(v, "{}[{}]".format(where, i)) for i, v in enumerate(items)]
        try:
            return cls(*args)
        except (TypeError, ValueError) as e:
            raise RuleFormatError(path, "{}: {}".format(cls.__name__, e)) from e
    return load


def register(cls: Optional[T] = None, *, name: Optional[str] = None) -> Any:
    """Registers a rule class, so that files may name it: under its class name, or `name`.

        @register
        class Positive(Rule): ...

    The class's constructor parameters are the fields of its entries, and `arguments()` gives their values
    in the same order. Answers the class, so that it serves as a decorator, with or without `name=`."""
    def add(c: T) -> T:
        if not (isinstance(c, type) and issubclass(c, GenericRule)):
            raise TypeError("register takes a rule class, not {!r}".format(c))
        _library()
        _fields(c)  # refuses a constructor a file cannot call, now rather than when a file is read
        register_kind(c.__name__ if name is None else name, c, _rule_dump, _rule_load(c))
        return c

    return add if cls is None else add(cls)


_LIBRARY: List[type] = []


def _library() -> None:
    # The library's rules, registered once, on first use of the format.
    if _LIBRARY:
        return
    from vostrel.common.rules import library

    _LIBRARY.append(library.Rule)
    for cls in (library.Compare, library.Between, library.NotNull, library.IsNull, library.IsIn, library.Matches,
                library.Unique, library.And, library.Or, library.Not):
        register(cls)
    register_kind("Column", library.Column, _column_dump, _column_load)
    # Kinds that are not rules register themselves when imported.
    from vostrel.common.rules import schema  # noqa: F401


def _column_dump(column: Any, writer: "_Writer") -> Dict[str, Any]:
    return {"name": column.name}


def _column_load(fields: Mapping[str, Any], reader: "_Reader", path: str) -> Any:
    from vostrel.common.rules.library import Column

    if set(fields) != {"name"}:
        raise RuleFormatError(path, "a Column has the one field 'name', not {}".format(
            ", ".join(repr(k) for k in fields) or "none"))
    try:
        return Column(fields["name"])
    except (TypeError, ValueError) as e:
        raise RuleFormatError(path + ".name", "Column: {}".format(e)) from e


# --- values ---------------------------------------------------------------------------------------------

def _shape(value: object) -> str:
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list"
    if value is None:
        return "null"
    return "{} ({!r})".format(type(value).__name__, value)


def _zone_name(tz: datetime.tzinfo) -> Optional[str]:
    # zoneinfo's zones carry `key`, pytz's and dateutil's a name of their own.
    for attribute in ("key", "zone"):
        name = getattr(tz, attribute, None)
        if isinstance(name, str):
            return name
    return None


def _zone(name: str, path: str) -> datetime.tzinfo:
    if sys.version_info >= (3, 9):
        import zoneinfo

        try:
            return zoneinfo.ZoneInfo(name)
        except (ValueError, LookupError, OSError):
            raise RuleFormatError(path, "unknown time zone {!r}".format(name)) from None
    # Before 3.9, pandas' own dependency knows the zones.
    import dateutil.tz  # type: ignore[import-untyped,unused-ignore]

    zone: Optional[datetime.tzinfo] = dateutil.tz.gettz(name)
    if zone is None:
        raise RuleFormatError(path, "unknown time zone {!r}".format(name))
    return zone


class _Writer:
    """Turns a rule's arguments into plain data."""

    def value(self, value: Any, path: str) -> Any:
        if isinstance(value, GenericRule):
            return to_dict(value, _top=False)
        if isinstance(value, (list, tuple)):
            return [self.value(v, "{}[{}]".format(path, i)) for i, v in enumerate(value)]
        if value is None or isinstance(value, (bool, int, str)):
            return value
        if isinstance(value, float):
            if not math.isfinite(value):
                raise ValueError("{}: {!r} has no place in the format".format(path, value))
            return value
        if isinstance(value, datetime.datetime):
            written: Dict[str, Any] = {"timestamp": datetime.datetime.isoformat(value)}
            if value.tzinfo is not None:
                zone = _zone_name(value.tzinfo)
                if zone is not None:
                    written["zone"] = zone
            return written
        if isinstance(value, datetime.date):
            return {"date": value.isoformat()}
        kind = _NAMES.get(type(value))
        if kind is not None:
            return to_dict(value, _top=False)
        raise TypeError("{}: {} ({!r}) has no form in the file format".format(path, type(value).__name__, value))


_TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}(?:[T ]\d{2}(?::\d{2}(?::\d{2}(?:\.\d{3}(?:\d{3})?)?)?)?"
                        r"(?:[+-]\d{2}:\d{2}(?::\d{2}(?:\.\d{6})?)?)?)?\Z")

# Past this many values a file is refused: YAML's aliases can make a short text a tree of billions.
MAX_VALUES = 1000000


def _check_size(data: Any) -> None:
    """RuleFormatError past MAX_VALUES values, counted before anything is built."""
    count, stack = 0, [data]
    while stack:
        item = stack.pop()
        count += 1
        if count > MAX_VALUES:
            raise RuleFormatError("$", "more than {} values: not a rule file".format(MAX_VALUES))
        if isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)


class _Reader:
    """Turns plain data back into values and rules."""

    def value(self, data: Any, path: str) -> Any:
        if isinstance(data, dict):
            if "kind" in data:
                return self.entry(data, path)
            if "date" in data or "timestamp" in data:
                return self.time(data, path)
            raise RuleFormatError(path, "an object here is a rule (with \"kind\"), a date ({{\"date\": "
                                        "\"2024-01-31\"}}) or a timestamp ({{\"timestamp\": ...}}), not one with "
                                        "the fields {}".format(", ".join(repr(k) for k in data) or "none"))
        if isinstance(data, list):
            return [self.value(v, "{}[{}]".format(path, i)) for i, v in enumerate(data)]
        # YAML reads an unquoted date or timestamp as one; the constructor checks it as any other.
        if data is None or isinstance(data, (bool, int, float, str, datetime.date)):
            return data
        raise RuleFormatError(path, "{} is not a value of the format".format(_shape(data)))

    def time(self, data: Mapping[str, Any], path: str) -> Any:
        tag = "timestamp" if "timestamp" in data else "date"
        allowed = {"timestamp", "zone"} if tag == "timestamp" else {"date"}
        extra = [k for k in data if k not in allowed]
        if extra:
            raise RuleFormatError(path, "a {} has no field {}".format(tag, ", ".join(repr(k) for k in extra)))
        text = data[tag]
        if not isinstance(text, str):
            raise RuleFormatError(path + "." + tag, "an ISO 8601 text, not {}".format(_shape(text)))
        try:
            if tag == "date":
                if len(text) != 10:
                    raise ValueError(text)
                return datetime.date.fromisoformat(text)
            # A trailing Z for UTC, which datetime reads only from 3.11 on.
            iso = text[:-1] + "+00:00" if text.endswith("Z") else text
            # What every supported Python reads alike (3.11 reads more forms, 3.7 only these).
            if not _TIMESTAMP.match(iso):
                raise ValueError(text)
            value = datetime.datetime.fromisoformat(iso)
        except ValueError:
            raise RuleFormatError(path + "." + tag, "{!r} is not an ISO 8601 {} ({})".format(
                text, tag, "2024-01-31" if tag == "date" else "2024-01-31T12:00:00")) from None
        zone = data.get("zone")
        if zone is None:
            return value
        if not isinstance(zone, str):
            raise RuleFormatError(path + ".zone", "a zone's name, not {}".format(_shape(zone)))
        if value.tzinfo is None:
            raise RuleFormatError(path, "a zone needs the UTC offset in the timestamp's text")
        local = value.astimezone(_zone(zone, path + ".zone"))
        if local.utcoffset() != value.utcoffset():
            raise RuleFormatError(path, "{!r} is not {} in the zone {!r}".format(text, value.utcoffset(), zone))
        return local

    def entry(self, data: Mapping[str, Any], path: str) -> Any:
        kind = data["kind"]
        if not isinstance(kind, str):
            raise RuleFormatError(path + ".kind", "a kind's name, not {}".format(_shape(kind)))
        known = _KINDS.get(kind)
        if known is None:
            raise RuleFormatError(path + ".kind", "unknown kind {!r}: the kinds are {} (a class of your own "
                                                  "joins them with vostrel.common.rules.register)".format(
                                                      kind, ", ".join(sorted(_KINDS))))
        if "version" in data and path != "$":
            raise RuleFormatError(path, "only the top level carries \"version\"")
        fields = {k: v for k, v in data.items() if k not in ("kind", "version")}
        return known.load(fields, self, path)


# --- the entry points -----------------------------------------------------------------------------------

def to_dict(rule: Any, *, _top: bool = True) -> Dict[str, Any]:
    """The rule tree as plain data that json.dumps and yaml.safe_dump write as they are: {"version": 1,
    "kind": ..., fields}. TypeError for a rule of a kind not registered (see `register`)."""
    _library()
    name = _NAMES.get(type(rule))
    if name is None:
        raise TypeError("{} is not registered, so a file cannot name it: decorate the class with "
                        "@vostrel.common.rules.register".format(type(rule).__qualname__))
    data: Dict[str, Any] = {"version": VERSION} if _top else {}
    data["kind"] = name
    data.update(_KINDS[name].dump(rule, _Writer()))
    return data


def from_dict(data: Any) -> Any:
    """The rule (or other registered kind) that `data` describes, as `to_dict` writes it: every rule built
    by its constructor, which checks the values. RuleFormatError when the data is not of the format."""
    _library()
    if not isinstance(data, dict):
        raise RuleFormatError("$", "a rule is an object with a \"kind\", not {}".format(_shape(data)))
    version = data.get("version", VERSION)
    if isinstance(version, bool) or not isinstance(version, int):
        raise RuleFormatError("$.version", "an integer, not {}".format(_shape(version)))
    if version > VERSION:
        raise RuleFormatError("$.version", "written in version {} of the format; this release reads up to {}"
                                           .format(version, VERSION))
    if version < 1:
        raise RuleFormatError("$.version", "versions start at 1, not {}".format(version))
    if "kind" not in data:
        raise RuleFormatError("$", "a rule needs a \"kind\"")
    _check_size(data)
    return _Reader().entry(data, "$")


FORMATS = ("json", "yaml")


def format_of(path: str) -> str:
    """"yaml" for a .yaml or .yml file, else "json"."""
    return "yaml" if os.path.splitext(path)[1].lower() in (".yaml", ".yml") else "json"


def _unique_keys(pairs: Sequence[Tuple[str, Any]]) -> Dict[str, Any]:
    data: Dict[str, Any] = {}
    for key, value in pairs:
        if key in data:
            raise RuleFormatError("$", "the field {!r} is given twice in one object".format(key))
        data[key] = value
    return data


def _yaml() -> Any:
    try:
        import yaml  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise RuleFormatError("$", "reading or writing YAML needs PyYAML: pip install "
                                   "'vostrel-rules-base[yaml]'") from None
    return yaml


def _yaml_loader(yaml: Any) -> Any:
    base = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

    class Loader(base):  # type: ignore[misc,valid-type]
        pass

    def mapping(loader: Any, node: Any) -> Dict[Any, Any]:
        loader.flatten_mapping(node)
        pairs = [(loader.construct_object(k, deep=True), loader.construct_object(v, deep=True))
                 for k, v in node.value]
        return _unique_keys(pairs)

    Loader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)
    return Loader


def loads(text: str, format: str = "json") -> Any:
    """The rule that the JSON or YAML `text` describes (see from_dict). A text that is not JSON (or YAML)
    is a RuleFormatError too."""
    if format == "yaml":
        yaml = _yaml()
        try:
            data = yaml.load(text, Loader=_yaml_loader(yaml))
        except yaml.YAMLError as e:
            raise RuleFormatError("$", "not YAML: {}".format(" ".join(str(e).split()))) from None
    elif format == "json":
        try:
            data = json.loads(text, object_pairs_hook=_unique_keys)
        except ValueError as e:
            if isinstance(e, RuleFormatError):
                raise
            raise RuleFormatError("$", "not JSON: {}".format(e)) from None
    else:
        raise ValueError("format is one of {}, not {!r}".format(", ".join(FORMATS), format))
    return from_dict(data)


def dumps(rule: Any, format: str = "json") -> str:
    """The rule as JSON (indented, strict: no NaN) or YAML text."""
    data = to_dict(rule)
    if format == "yaml":
        yaml = _yaml()
        text: str = yaml.safe_dump(data, sort_keys=False, allow_unicode=True)
        if yaml.safe_load(text) != data:
            # Some characters (NEL, the line and paragraph separators) are line breaks to YAML, and read
            # back as spaces when written as they are: escaped, every text reads back as written.
            text = yaml.safe_dump(data, sort_keys=False, allow_unicode=False)
        return text
    if format == "json":
        return json.dumps(data, indent=2, allow_nan=False, ensure_ascii=False) + "\n"
    raise ValueError("format is one of {}, not {!r}".format(", ".join(FORMATS), format))


def load(path: str, format: Optional[str] = None) -> Any:
    """The rule in the file at `path`, JSON or YAML by its suffix unless `format` says."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return loads(text, format or format_of(path))


def dump(rule: Any, path: str, format: Optional[str] = None) -> None:
    """Writes the rule to the file at `path`, JSON or YAML by its suffix unless `format` says."""
    text = dumps(rule, format or format_of(path))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


__all__ = ["VERSION", "RuleFormatError", "register", "register_kind", "to_dict", "from_dict", "loads", "dumps",
           "load", "dump", "format_of", "FORMATS"]
