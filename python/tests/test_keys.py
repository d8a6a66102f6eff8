"""The client's key names and codes are the server's key table."""

import os
import pathlib
import re

import pytest

from pandel import keys

# One row a line in server/keys.h: {code, "name", press, ...},
ROW = re.compile(r'^ *\{(\d+), "([^"]+)", ')


def key_table():
    given = os.environ.get("PANDEL_KEY_TABLE")
    path = pathlib.Path(given) if given else (
        pathlib.Path(__file__).resolve().parents[2] / "server" / "keys.h")
    if not path.is_file():
        pytest.skip("no server/keys.h beside these tests (an installed copy)")
    rows = [ROW.match(line) for line in path.read_text().splitlines()]
    table = {m.group(2): int(m.group(1)) for m in rows if m}
    assert table, "no key rows in %s" % path
    return table


def test_names_and_codes_are_the_key_table():
    assert keys.NAMES == key_table()


def test_a_key_by_name_or_code():
    table = key_table()
    for name, code in table.items():
        assert keys.code(name) == code
        assert keys.code(name.upper()) == code
        assert keys.code(code) == code
    with pytest.raises(ValueError):
        keys.code("fcn")
