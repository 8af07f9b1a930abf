#!/usr/bin/env python3
"""Runs arcsift-json once over every archive of the shared corpus (../shared/fixtures/real and
gnustep) and checks each line of its JSON Lines output against the file itself:

- the line parses as JSON, with no object holding a key twice;
- the file's status is the one arcsift has for it (the corpus's expected status), and a
  failure carries arcsift's message; except that a file arcsift fails on only for its
  handling of class names (a name its restart cannot register) decodes, with a placeholder
  of that name;
- every $top key is present, in file order, with the mapping's escape for keys starting
  with '$';
- every class name that arcsift's tree shows as a placeholder with keys appears as a $class;
- every "$data" decodes from base64 to bytes that the file stores (or that a property list
  stored in it stores);
- every data value holding a keyed archive has a "$plist" with that archive's $top keys.

  tests/json_corpus_check.py PATH-TO-arcsift-json

Exits 77 (skipped) when the corpus is absent.
"""
import base64
import json
import os
import plistlib
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.normpath(os.path.join(ROOT, "..", "shared", "fixtures"))
SKIPPED = 77


def no_repeated_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("an object holds a key twice: %r" % keys)
    return dict(pairs)


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def escaped(key):
    return "$" + key if key.startswith("$") else key


# The classes that decode as themselves; every other archived class is a placeholder.
PLATFORM = {"NSArray", "NSMutableArray", "NSDictionary", "NSMutableDictionary",
            "NSSet", "NSMutableSet", "NSOrderedSet", "NSMutableOrderedSet", "NSString",
            "NSMutableString", "NSData", "NSMutableData", "NSDate", "NSNull", "NSURL", "NSUUID"}


def uncrackable(name):
    """True for a class name that arcsift's restart cannot turn into a placeholder: it reads
    the name back out of the failure's text (so not the empty name, one holding ')' or one
    beginning with white space), and the registry holds its own classes already."""
    return name == "" or ")" in name or name[:1].isspace() or \
        name in ("NSObject", "Delvix", "CrackedUnarchiver")


def placeholder_names(tree, class_names):
    """Class names of the placeholders with keys in arcsift's tree: a line whose next line
    stands two spaces deeper and names an archived class that is not a platform one. (The
    tree alone cannot tell such a line from a string followed by a dictionary in an array.)"""
    lines = tree.split("\n")
    names = set()
    indent = lambda line: len(line) - len(line.lstrip(" "))
    for line, following in zip(lines, lines[1:]):
        if line.strip() and following.strip() and indent(following) == indent(line) + 2:
            names.add(line.strip())
    return names & (class_names - PLATFORM)


def archived_class_names(value):
    """The $classname of every class description in a keyed archive's $objects."""
    names = set()
    if isinstance(value, dict) and isinstance(value.get("$objects"), list):
        for item in value["$objects"]:
            if isinstance(item, dict) and isinstance(item.get("$classname"), str):
                names.add(item["$classname"])
    return names


def stored_bytes(value, found, depth=0):
    """Every bytes value of a plistlib value, and of property lists stored in them."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, bytes):
            found.add(item)
            if depth < 8:
                try:
                    stored_bytes(plistlib.loads(item), found, depth + 1)
                except Exception:
                    pass
        elif isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)


def keyed_top(data):
    """The $top keys of `data` when it is a keyed archive, else None."""
    try:
        value = plistlib.loads(data)
    except Exception:
        return None
    if isinstance(value, dict) and isinstance(value.get("$objects"), list) and \
            isinstance(value.get("$top"), dict):
        return list(value["$top"].keys())
    return None


def walk_json(value):
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            yield item
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    files = []
    for folder in ("real", "gnustep"):
        directory = os.path.join(FIXTURES, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and name != "SOURCES.tsv":
                files.append((folder, name, path))
    if not files:
        print("skipped: no corpus at " + FIXTURES)
        return SKIPPED

    run = subprocess.run([program] + [path for _, _, path in files], capture_output=True)
    lines = run.stdout.decode("utf-8").split("\n")
    if lines[-1] != "" or len(lines) - 1 != len(files):
        print("expected %d lines, got %d" % (len(files), len(lines) - 1))
        return 1
    failures = []
    statuses = []
    nested_seen = 0
    checked_classes = set()
    for (folder, name, path), line in zip(files, lines):
        where = folder + "/" + name
        fail = lambda text: failures.append(where + ": " + text)
        try:
            record = json.loads(line, object_pairs_hook=no_repeated_keys,
                                parse_constant=reject_constant)
        except ValueError as error:
            fail("invalid JSON: %s" % error)
            continue
        if record.get("file") != path:
            fail("names %r" % record.get("file"))
        expected_base = os.path.join(FIXTURES, "expected", folder + "--" + name)
        with open(expected_base + ".status") as status_file:
            expected_status = int(status_file.read().strip())
        with open(expected_base + ".out", "rb") as tree_file:
            tree = tree_file.read().decode("utf-8", errors="replace")
        if "error" in record:
            status = record["error"]["status"]
            statuses.append(status)
            if status != expected_status:
                fail("status %d, arcsift's is %d: %s" % (status, expected_status,
                                                          record["error"]["message"]))
            continue
        statuses.append(0)
        document = record["value"]
        with open(path, "rb") as archive:
            raw = archive.read()
        try:
            loaded = plistlib.loads(raw)
        except Exception:
            loaded = None  # a file plistlib cannot read: its classes and bytes go unchecked
        classes = {item["$class"] for item in walk_json(document) if "$class" in item}
        if expected_status != 0:
            names = {name for name in archived_class_names(loaded) if uncrackable(name)}
            if expected_status != 1 or not classes & names:
                fail("decodes, where arcsift exits %d" % expected_status)
            continue
        top = keyed_top(raw)
        if top is not None:
            if not isinstance(document, dict) or list(document.keys()) != \
                    list(dict.fromkeys(escaped(key) for key in top)):
                fail("top-level keys %r, the file's $top has %r" % (
                    list(document.keys()) if isinstance(document, dict) else document, top))
        missing = placeholder_names(tree, archived_class_names(loaded)) - classes
        if missing:
            fail("classes that arcsift shows and the JSON lacks: %r" % sorted(missing))
        checked_classes.update(classes)
        stored = None
        if loaded is not None:
            stored = set()
            stored_bytes(loaded, stored)
        for item in walk_json(document):
            if "$data" not in item or not isinstance(item["$data"], str):
                continue
            data = base64.b64decode(item["$data"], validate=True)
            if stored is not None and data not in stored:
                fail("a $data value (%d bytes) that the file does not store" % len(data))
            inner = keyed_top(data)
            if inner is not None:
                nested_seen += 1
                plist = item.get("$plist")
                if not isinstance(plist, dict) or list(plist.keys()) != \
                        list(dict.fromkeys(escaped(key) for key in inner)):
                    fail("a nested archive without its objects: %r" % (plist,))
    if run.returncode != max(statuses):
        failures.append("exit status %d, the files' highest is %d" % (run.returncode,
                                                                      max(statuses)))
    if nested_seen == 0:
        failures.append("no archive nested in data was met: the corpus has some")
    for failure in failures:
        print(failure)
    print("%d files, %d placeholder classes, %d nested archives, %d failures" % (
        len(files), len(checked_classes), nested_seen, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
