#!/usr/bin/env python3
"""Writes the fuzzers' own seed inputs into a folder given on the command line:
archives/ holds small keyed archives, one shape each, in binary and XML form (every
platform class's encoded form, placeholders, inline scalars, a cycle, a shared object,
inline containers and nesting); sysversion/ holds version files. scripts/fuzz copies them
into the work corpora with the project's examples and ../shared/fixtures."""
import os
import plistlib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from plistforms import as_xml  # noqa: E402

UID = plistlib.UID


class Archive:
    def __init__(self):
        self.objects = ["$null"]
        self.classes = {}

    def add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def cls(self, name, *supers):
        if name not in self.classes:
            self.classes[name] = self.add(
                {"$classname": name, "$classes": [name, *supers, "NSObject"]})
        return self.classes[name]

    def obj(self, name, fields, *supers):
        return self.add({"$class": self.cls(name, *supers), **fields})

    def top(self, root):
        return {"$archiver": "NSKeyedArchiver", "$version": 100000,
                "$top": {"root": root}, "$objects": self.objects}


def shapes():
    a = Archive()
    s = a.add("hello")
    arr = a.obj("NSArray", {"NS.objects": [s, UID(0)]})
    yield "array", a.top(arr)

    a = Archive()
    k, v = a.add("key"), a.add(42)
    d = a.obj("NSMutableDictionary", {"NS.keys": [k], "NS.objects": [v]}, "NSDictionary")
    yield "dictionary", a.top(d)

    a = Archive()
    e1, e2 = a.add("x"), a.add(3.5)
    st = a.obj("NSSet", {"NS.objects": [e1, e2]})
    os_ = a.obj("NSOrderedSet", {"NS.object.0": e1, "NS.object.1": e2})
    yield "sets", a.top(a.obj("Pair", {"set": st, "ordered": os_}))

    a = Archive()
    fields = {
        "string": a.obj("NSMutableString", {"NS.string": "text"}, "NSString"),
        "bytes": a.obj("NSString", {"NS.bytes": "caf\u00e9".encode()}),
        "data": a.obj("NSData", {"NS.data": b"\x00\x01\x02"}),
        "date": a.obj("NSDate", {"NS.time": 1.5e8}),
        "null": a.obj("NSNull", {}),
        "uuid": a.obj("NSUUID", {"NS.uuidbytes": bytes(range(16))}),
        "url": a.obj("NSURL", {"NS.base": UID(0), "NS.relative": a.add("file:///tmp")}),
    }
    yield "values", a.top(a.obj("Values", fields))

    a = Archive()
    yield "inline-scalars", a.top(a.obj("Scalars", {
        "i": -7, "u": 2**64 - 1, "r": 0.1, "b": True, "d": b"raw", "s": "\ud7ff\u00e9",
        "list": [1, "two", UID(0)], "map": {"k": 1}}))

    a = Archive()
    node = a.add(None)
    a.objects[node.data] = {"$class": a.cls("Ring"), "next": node, "name": "ring"}
    yield "cycle", a.top(node)

    a = Archive()
    shared = a.obj("Shared", {"n": 1})
    yield "shared", a.top(a.obj("Parent", {"left": shared, "right": shared}))

    a = Archive()
    inner = UID(0)
    for depth in range(40):
        inner = a.obj("Level%d" % (depth % 3), {"child": inner})
    yield "chain", a.top(inner)

    a = Archive()
    yield "bare-root", a.top(a.add("just a string"))


def sysversion_seeds():
    yield "plain", (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                    b'\t<key>ProductName</key>\n\t<string>macOS</string>\n'
                    b'\t<key>ProductVersion</key>\n\t<string>14.2.1</string>\n</dict>\n</plist>\n')
    yield "no-value", b"<key>ProductVersion</key>"
    yield "long-line", b"<key>ProductVersion</key>" + b" " * 300 + b"\n\t<string>1" + b"2" * 300


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "archives"), exist_ok=True)
    os.makedirs(os.path.join(out, "sysversion"), exist_ok=True)
    for name, archive in shapes():
        forms = ((".bin.plist", plistlib.FMT_BINARY, archive),
                 (".xml.plist", plistlib.FMT_XML, as_xml(archive)))
        for suffix, fmt, value in forms:
            with open(os.path.join(out, "archives", name + suffix), "wb") as f:
                f.write(plistlib.dumps(value, fmt=fmt, sort_keys=False))
    for name, text in sysversion_seeds():
        with open(os.path.join(out, "sysversion", name), "wb") as f:
            f.write(text)


if __name__ == "__main__":
    main()
