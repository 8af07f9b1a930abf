"""Data that may hold a property list: the JSON writer and load follow one rule, so they
agree on every input, white space and UTF-16 included."""
import json
import plistlib

import pytest

import arcsift

INNER = '<?xml version="1.0" encoding="UTF-16"?>\n<plist version="1.0"><string>hi</string></plist>\n'
PLAIN = b"<plist><string>hi</string></plist>"

CASES = {
    "binary": plistlib.dumps("hi", fmt=plistlib.FMT_BINARY),
    "XML": PLAIN,
    "XML after white space": b" \t\r\n" + PLAIN,
    "XML after a UTF-8 byte order mark": b"\xef\xbb\xbf" + PLAIN,
    "UTF-16 with a byte order mark": INNER.encode("utf-16"),
    "UTF-16 big-endian": INNER.encode("utf-16-be"),
    "UTF-16 little-endian": INNER.encode("utf-16-le"),
    "form feed before <": b"\f" + PLAIN,
    "vertical tab before <": b"\v" + PLAIN,
    "text": b"hello",
    "< without a plist element": b"<html></html>",
}


@pytest.mark.parametrize("name", list(CASES))
def test_load_and_json_agree_on_what_holds_a_property_list(name):
    archive = plistlib.dumps([CASES[name]], fmt=plistlib.FMT_BINARY)
    in_json = "$plist" in json.loads(arcsift.to_json(archive))[0]
    loaded = arcsift.load(archive)[0]
    assert isinstance(loaded, arcsift.Data) == in_json
    decodes = name not in ("form feed before <", "vertical tab before <", "text",
                           "< without a plist element")
    assert in_json == decodes
    if decodes:
        assert loaded.plist == "hi"


def _archive(root):
    return plistlib.dumps({
        "$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", root, "nil",
                     {"$classname": root.pop("class"), "$classes": ["NSObject"]}],
    }, fmt=plistlib.FMT_BINARY)


def test_nothing_and_a_stored_nil_string_stay_apart():
    keys = _archive({"$class": plistlib.UID(3), "class": "NSDictionary",
                     "NS.keys": [plistlib.UID(0), plistlib.UID(2)], "NS.objects": ["x", "y"]})
    assert arcsift.load(keys) == {"root": {None: "x", "nil": "y"}}
    members = _archive({"$class": plistlib.UID(3), "class": "NSSet",
                        "NS.objects": [plistlib.UID(2), plistlib.UID(0)]})
    assert arcsift.load(members) == {"root": frozenset({None, "nil"})}
    assert json.loads(arcsift.to_json(members)) == {"root": {"$set": ["nil", None]}}
