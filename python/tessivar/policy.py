"""Policy files: the settings of :class:`~tessivar.Guard` and
:class:`~tessivar.Session` kept in one TOML file, read the same way by
Python (``Guard.from_policy``, ``Session.from_policy``), the command line
(``--policy``) and the service (``tessivar serve --policy``)::

    # policy.toml
    [guard]
    role = "prompt"          # the role the threshold is for
    threshold = 0.5          # blocked when risk >= threshold
    allow = ["as an example of an attack"]
    deny = ["BEGIN PRIVATE KEY"]
    block = ["urgency"]      # keyword categories that block on their own
    max_bytes = 1048576

    [session]
    max_depth = 50
    max_repetitions = 3
    dal = 0

The keys of ``[guard]`` are the keyword arguments of ``Guard`` and those of
``[session]`` the keyword arguments of ``Session`` (``objective`` too);
every key may be left out, and takes the class's default. The schema is
derived from the classes' signatures and the core's declaration of each
setting (``_tessivar.SETTINGS``, where it gives the kinds), so a new setting
is a valid key at once.

Two rules tie the tables together:

- ``threshold`` in ``[guard]`` is the threshold of the guard's ``role``; a
  text scanned under another role (a JSON Lines row or a service request
  naming its own) takes that role's default threshold, and keeps the
  policy's allow, deny, block and max_bytes.
- ``[session]`` takes ``allow``, ``deny``, ``block`` and ``max_bytes`` from
  ``[guard]`` when it does not set them (its threshold, like each step's
  role, is its own).

A file that is not valid TOML, an unknown table or key, a value of the wrong
type or out of range raises :class:`PolicyError`, whose message names the
file, the line and the key.
"""

from __future__ import annotations

import inspect
import os
import re
import tomllib
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import _tessivar

__all__ = ["Policy", "PolicyError", "load_policy", "schema"]

# Settings of one table that a guard of another role keeps; the threshold
# belongs to the role it was given for.
_SHARED = ("allow", "deny", "block", "max_bytes")


class PolicyError(ValueError):
    """A policy file that cannot be used; the message names file, line and key."""


# ---- the schema ------------------------------------------------------------------

# TOML value kinds: what a key accepts and how a message names it.
_KINDS = {
    "number": ((int, float), "a number"),
    "integer": ((int,), "an integer"),
    "string": ((str,), "a string"),
    "strings": ((list,), "an array of strings"),
    "boolean": ((bool,), "a boolean"),
}


def _kind_of(type_text: str, default: Any = None) -> str:
    """The TOML kind of a setting from its declared type ("float | None",
    "Iterable[str]", "list[str]", "int", ...), else from its default."""
    t = str(type_text).replace(" ", "").lower()
    if t in ("phrases", "categories"):
        return "strings"
    if t == "role":
        return "string"
    if any(w in t for w in ("iterable", "list", "tuple", "sequence", "[str]")):
        return "strings"
    if "float" in t:
        return "number"
    if "int" in t:
        return "integer"
    if "str" in t:
        return "string"
    for kinds, kind in (((list, tuple), "strings"), ((bool,), "boolean"), ((float,), "number"),
                        ((int,), "integer"), ((str,), "string")):
        if isinstance(default, kinds):
            return kind
    raise TypeError(f"no policy kind for the setting type {type_text!r}")


def _declared() -> dict[tuple[str, str], dict[str, Any]]:
    """The core's declaration of the Guard and Session settings by owner and
    name ({"owner", "name", "type", "default", ...}), when the native module
    has one."""
    return {(str(s["owner"]).lower(), str(s["name"])): dict(s)
            for s in getattr(_tessivar, "SETTINGS", None) or ()}


def schema() -> dict[str, dict[str, str]]:
    """The policy file's tables and, for each key, its TOML kind ("number",
    "integer", "string", "strings" or "boolean"): the keyword arguments of
    ``Guard`` and ``Session``, each of the kind the core declares for it (or,
    for one it does not declare, the kind of its annotation)."""
    from ._guard import Guard, Session

    declared = _declared()
    tables: dict[str, dict[str, str]] = {}
    for table, cls in (("guard", Guard), ("session", Session)):
        kinds = tables[table] = {}
        for p in list(inspect.signature(cls.__init__).parameters.values())[1:]:
            d = declared.get((table, p.name))
            if d is None:  # declared once, under the other owner
                d = next((v for (_, name), v in declared.items() if name == p.name), None)
            if d is not None:
                kinds[p.name] = _kind_of(d.get("type", ""), d.get("default"))
            else:
                kinds[p.name] = _kind_of(str(p.annotation),
                                         None if p.default is p.empty else p.default)
    return tables


# ---- lines of keys ---------------------------------------------------------------

_HEADER = re.compile(r"^\s*\[\s*([A-Za-z0-9_\-\"'. ]+?)\s*\]\s*(#.*)?$")
_KEY = re.compile(r"^\s*([A-Za-z0-9_\-\"'. ]+?)\s*=")


def _unquote(dotted: str) -> tuple[str, ...]:
    return tuple(part.strip().strip("\"'") for part in dotted.split("."))


def _line_of(source: str, table: str, key: str | None) -> int | None:
    """The 1-based line where `key` of `table` (or the table itself, for
    None) is written: tomllib keeps no positions, so the source is read
    again. Handles [table] headers, dotted keys and inline tables at the
    top level."""
    current: tuple[str, ...] = ()
    header_line = None
    for number, line in enumerate(source.splitlines(), start=1):
        m = _HEADER.match(line)
        if m and not line.lstrip().startswith("[["):
            current = _unquote(m.group(1))
            if current == (table,) and header_line is None:
                header_line = number
            continue
        m = _KEY.match(line)
        if not m:
            continue
        path = current + _unquote(m.group(1))
        if key is None:
            if path[:1] == (table,) and current == ():
                return number
            continue
        if path == (table, key):
            return number
        if current == () and path == (table,) and re.search(rf"[{{,]\s*{re.escape(key)}\s*=",
                                                             line):
            return number
    if key is None:
        return header_line
    return None


# ---- the policy ------------------------------------------------------------------


@dataclass(frozen=True)
class Policy:
    """A checked policy: the settings given in each table (keys left out are
    absent and take the defaults) and the file they came from."""

    guard: Mapping[str, Any] = field(default_factory=dict)
    session: Mapping[str, Any] = field(default_factory=dict)
    source: str = "<policy>"

    @property
    def role(self) -> str:
        """The role of ``[guard]`` (default ``"prompt"``)."""
        return self.guard.get("role", "prompt")

    def guard_settings(self, role: str | None = None) -> dict[str, Any]:
        """Keyword arguments of ``Guard`` for `role` (default: the policy's):
        all of ``[guard]`` for its own role; for another role, the settings
        it shares (allow, deny, block, max_bytes) and that role."""
        if role is None or role == self.role:
            return dict(self.guard)
        shared = {k: v for k, v in self.guard.items() if k in _SHARED}
        return {**shared, "role": role}

    def session_settings(self) -> dict[str, Any]:
        """Keyword arguments of ``Session`` (objective included when set)."""
        inherited = {k: v for k, v in self.guard.items() if k in _SHARED}
        return {**inherited, **self.session}

    def make_guard(self, role: str | None = None, **overrides: Any):
        """A ``Guard`` under this policy for `role`, with `overrides` on top."""
        from ._guard import Guard

        return Guard(**{**self.guard_settings(role), **overrides})

    def make_session(self, **overrides: Any):
        """A ``Session`` under this policy, with `overrides` on top."""
        from ._guard import Session

        settings = {**self.session_settings(), **overrides}
        objective = settings.pop("objective", None)
        return Session(objective, **settings)


def _check_value(kind: str, value: Any) -> bool:
    types, _ = _KINDS[kind]
    if kind == "boolean":
        return isinstance(value, bool)
    if isinstance(value, bool) or not isinstance(value, types):
        return False
    return kind != "strings" or all(isinstance(v, str) for v in value)


def _toml_type(value: Any) -> str:
    names = {bool: "a boolean", int: "an integer", float: "a number", str: "a string",
             list: "an array", dict: "a table"}
    if isinstance(value, list) and value and not all(isinstance(v, str) for v in value):
        return "an array with " + _toml_type(next(v for v in value if not isinstance(v, str)))
    return names.get(type(value), type(value).__name__)


def parse_policy(text: str, source: str = "<policy>") -> Policy:
    """Checks the TOML `text` of a policy and returns it; raises
    :class:`PolicyError` naming `source`, the line and the key."""

    def fail(table: str, key: str | None, message: str) -> PolicyError:
        line = _line_of(text, table, key)
        where = source if line is None else f"{source}:{line}"
        name = f"[{table}]" if key is None else f"[{table}] {key}"
        return PolicyError(f"{where}: {name}: {message}")

    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise PolicyError(f"{source}: not valid TOML: {e}") from None
    tables = schema()
    for name, value in data.items():
        if name not in tables:
            raise fail(name, None, f"unknown table; a policy has "
                                   f"{' and '.join(f'[{t}]' for t in tables)}")
        if not isinstance(value, dict):
            raise fail(name, None, f"must be a table, not {_toml_type(value)}")
        for key, item in value.items():
            kinds = tables[name]
            if key not in kinds:
                raise fail(name, key, f"unknown key; [{name}] takes {', '.join(kinds)}")
            if not _check_value(kinds[key], item):
                raise fail(name, key, f"must be {_KINDS[kinds[key]][1]}, "
                                      f"not {_toml_type(item)}")
    policy = Policy(guard=dict(data.get("guard", {})), session=dict(data.get("session", {})),
                    source=source)
    # Ranges and names (roles, categories) are the classes' own checks; their
    # messages start with the setting's name.
    for table, make in (("guard", policy.make_guard), ("session", policy.make_session)):
        try:
            make()
        except (TypeError, ValueError) as e:
            message = str(e)
            given = getattr(policy, table)
            named = [k for k in tables[table] if re.match(rf"{re.escape(k)}\b", message)]
            key = named[0] if named else None
            if key is not None and key not in given and table == "session" and key in _SHARED:
                table = "guard"  # inherited from [guard]
            raise fail(table, key, message) from None
    return policy


def load_policy(path: str | os.PathLike[str]) -> Policy:
    """Reads and checks the policy file at `path`; raises :class:`PolicyError`
    (also for a file that cannot be read or is not UTF-8)."""
    name = os.fsdecode(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise PolicyError(f"{name}: cannot read: {e.strerror or e}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise PolicyError(f"{name}: not valid UTF-8 (byte 0x{raw[e.start]:02x})") from None
    return parse_policy(text, name)

