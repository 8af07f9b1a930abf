#!/usr/bin/env python3
"""Writes the benchmark workloads: large keyed archives of the shape an application's
document takes, in binary (bplist00) or XML form.

Each archive holds a chain of records whose classes arcsift does not have (`BenchRecord`,
`BenchRecord1`, ...), so every class becomes a placeholder. A record carries an integer, a
real, a boolean and a data payload inline, and references a name string, an NSDate, an
NSArray of tag strings, an NSDictionary of attributes and the record before it. The root
is an NSArray of every record in increasing order, so when the unarchiver reaches record i
its previous record is decoded already and nesting stays a few levels deep, however long
the chain.

Objects are numbered the way the keyed archiver numbers them: an object gets its number
when encoding reaches it, its children follow it, and a class description is written when
its class is first met. Strings that stand for the same object (tag words, attribute keys)
are one object. The binary writer stores each distinct string, number and data value once,
so every key string is written once, as the platform's archiver does.

A second shape, `Record` (W5), stores every object value by reference, as the platform's
archiver does when a class encodes its values as objects: a record holds an integer and a
real inline and references a name string, an NSDate, its 32 bytes of data, an NSArray of
three tag strings, an NSDictionary of two attributes and the record before it. Its strings
come from small vocabularies (64 names, tags and attribute values), so the archiver writes
each once: nearly every object of the file is a record, a date, a data or a container.

Usage:
  generate.py DIR [NAME ...]      the standard workloads (all when none is named), into DIR
  generate.py --list              the standard workloads and their parameters
  generate.py --records N [--shape bench|record] [--classes K] [--introduce early|late]
              [--payload BYTES] [--xml] -o PATH     one archive of your own
"""
import argparse
import os
import plistlib
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from plistforms import as_xml  # noqa: E402

UID = plistlib.UID

VOCABULARY = 64  # distinct names, tags and attribute values of the second shape
TAG_WORDS = ["draft", "shared", "archived", "starred", "urgent", "personal", "work", "travel"]
ATTRIBUTE_KEYS = ["colour", "size", "owner", "origin", "format", "licence"]

# name: (records, classes, introduce, payload bytes, xml, what[, shape]).
# The payloads make W1 about 90 MB and W2 about 43 MB.
WORKLOADS = {
    "W1": (200_000, 1, "early", 32, False, "200,000 records, one missing class, binary"),
    "W2": (20_000, 1, "early", 96, True, "20,000 records, one missing class, XML"),
    "W3": (200_000, 100, "late", 32, False,
           "200,000 records, 100 missing classes, 99 of them first met in the last records"),
    "W5": (400_000, 1, "early", 32, False,
           "400,000 records of the second shape (every value by reference), binary", "record"),
    "M1": (20_000, 4, "early", 32, False, "micro-benchmark input: 20,000 records, binary"),
    "M2": (2_000, 4, "early", 96, True, "micro-benchmark input: 2,000 records, XML"),
    "S1": (20, 3, "early", 32, False, "a small call: 20 records, about 6 KB, binary"),
    "S2": (200, 3, "early", 32, False, "a small call: 200 records, about 57 KB, binary"),
}


def shape_of(name):
    return WORKLOADS[name][6] if len(WORKLOADS[name]) > 6 else "bench"


def file_name(name):
    return name + (".xml.plist" if WORKLOADS[name][4] else ".bplist")


def class_names(count, base="BenchRecord"):
    return [base] + ["%s%d" % (base, k) for k in range(1, count)]


def class_of_record(index, records, classes, introduce):
    """Which class record `index` has. `early`: the classes take turns from the first
    record on. `late`: every record is a BenchRecord except the last classes - 1, which
    bring in one new class each, so that each restart decodes nearly the whole archive."""
    if classes <= 1:
        return 0
    if introduce == "early":
        return index % classes
    first_late = records - (classes - 1)
    return 0 if index < first_late else index - first_late + 1


class Archiver:
    """Numbers objects in encoding order and writes class descriptions on first use."""

    def __init__(self):
        self.objects = ["$null"]
        self.class_uids = {}
        self.shared = {}

    def reserve(self):
        self.objects.append(None)
        return len(self.objects) - 1

    def add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def shared_string(self, text):
        """One object for every use of the same string, as for a constant."""
        uid = self.shared.get(text)
        if uid is None:
            uid = self.shared[text] = self.add(text)
        return uid

    def class_uid(self, name):
        uid = self.class_uids.get(name)
        if uid is None:
            uid = self.class_uids[name] = self.add(
                {"$classname": name, "$classes": [name, "NSObject"]})
        return uid

    def encode_object(self, class_name, fields):
        """An object whose fields are produced by `fields()` after it has its number."""
        number = self.reserve()
        body = fields()
        self.objects[number] = {"$class": self.class_uid(class_name), **body}
        return UID(number)


def archive_of_records(archiver, records, names, classes, introduce, record_fields):
    """The archive of an NSArray root of `records` records, each of the class that
    class_of_record names and with the fields that `record_fields(index, previous)` makes
    (`previous`: the record before it, UID 0 for the first)."""
    record_uids = []

    def root_fields():
        previous = UID(0)
        for index in range(records):
            name = names[class_of_record(index, records, classes, introduce)]
            previous = archiver.encode_object(name, record_fields(index, previous))
            record_uids.append(previous)
        return {"NS.objects": record_uids}

    root = archiver.encode_object("NSArray", root_fields)
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
            "$objects": archiver.objects}


def tags_and_attributes(archiver, index, first_tag, attribute_value):
    """A record's three tags (`first_tag()` then two shared words) and its dictionary of
    two attributes, each value `attribute_value(key)`: what both shapes hold."""
    tags = archiver.encode_object("NSArray", lambda: {"NS.objects": [
        first_tag(),
        archiver.shared_string(TAG_WORDS[index % len(TAG_WORDS)]),
        archiver.shared_string(TAG_WORDS[(index * 3 + 1) % len(TAG_WORDS)]),
    ]})
    keys = [ATTRIBUTE_KEYS[index % len(ATTRIBUTE_KEYS)],
            ATTRIBUTE_KEYS[(index + 1) % len(ATTRIBUTE_KEYS)]]
    attributes = archiver.encode_object("NSDictionary", lambda: {
        "NS.keys": [archiver.shared_string(key) for key in keys],
        "NS.objects": [attribute_value(key) for key in keys],
    })
    return tags, attributes


def build(records, classes, introduce, payload, seed=2001):
    archiver = Archiver()
    names = class_names(classes)
    generator = random.Random(seed)

    def record_fields(index, previous):
        def fields():
            created = archiver.encode_object(
                "NSDate", lambda: {"NS.time": 700_000_000.0 + index * 61.25})
            tags, attributes = tags_and_attributes(
                archiver, index, lambda: archiver.add("tag-%06d" % index),
                lambda key: archiver.add("%s %d" % (key, index)))
            return {
                "identifier": 1_000_000_007 * index + 17,
                "name": archiver.add("Record %06d" % index),
                "score": index / 7.0,
                "enabled": index % 3 == 0,
                "created": created,
                "payload": generator.randbytes(payload),
                "tags": tags,
                "attributes": attributes,
                "previous": previous,
            }
        return fields

    return archive_of_records(archiver, records, names, classes, introduce, record_fields)


def build_records(records, classes, introduce, payload, seed=2001):
    """The second shape: each `Record` references its name, date, data, tags, attributes
    and the record before it, and holds an integer and a real inline."""
    archiver = Archiver()
    names = class_names(classes, "Record")
    generator = random.Random(seed)

    def record_fields(index, previous):
        def fields():
            name = archiver.shared_string("Record %d" % (index % VOCABULARY))
            when = archiver.encode_object(
                "NSDate", lambda: {"NS.time": 700_000_000.0 + index * 61.25})
            digest = archiver.add(generator.randbytes(payload))
            tags, attributes = tags_and_attributes(
                archiver, index,
                lambda: archiver.shared_string("tag-%d" % (index % VOCABULARY)),
                lambda key: archiver.shared_string("%s %d" % (key, index % VOCABULARY)))
            return {
                "name": name,
                "count": 1_000_000_007 * index + 17,
                "ratio": index / 7.0,
                "when": when,
                "digest": digest,
                "tags": tags,
                "attributes": attributes,
                "previous": previous,
            }
        return fields

    return archive_of_records(archiver, records, names, classes, introduce, record_fields)


SHAPES = {"bench": build, "record": build_records}


def write(path, records, classes, introduce, payload, xml, shape="bench"):
    archive = SHAPES[shape](records, classes, introduce, payload)
    temporary = path + ".partial"
    with open(temporary, "wb") as out:
        if xml:
            plistlib.dump(as_xml(archive), out, fmt=plistlib.FMT_XML, sort_keys=False)
        else:
            plistlib.dump(archive, out, fmt=plistlib.FMT_BINARY, sort_keys=False)
    os.replace(temporary, path)
    return len(archive["$objects"])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", nargs="?", help="folder for the standard workloads")
    parser.add_argument("names", nargs="*", help="standard workloads to write (default: all)")
    parser.add_argument("--list", action="store_true", help="list the standard workloads")
    parser.add_argument("--records", type=int)
    parser.add_argument("--classes", type=int, default=1)
    parser.add_argument("--introduce", choices=["early", "late"], default="early")
    parser.add_argument("--payload", type=int, default=32, help="bytes of data per record")
    parser.add_argument("--xml", action="store_true")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="bench",
                        help="bench: the records of W1; record: every value by reference (W5)")
    parser.add_argument("-o", "--output")
    args = parser.parse_args(argv)

    if args.list:
        for name, (records, classes, introduce, payload, xml, what, *_) in WORKLOADS.items():
            print("%-3s %-16s %s" % (name, file_name(name), what))
        return 0
    if args.records is not None:
        if not args.output or args.records < 1 or args.classes < 1 or args.payload < 0:
            parser.error("--records needs -o PATH, and counts of at least 1")
        if args.classes > args.records:
            parser.error("--classes cannot exceed --records")
        write(args.output, args.records, args.classes, args.introduce, args.payload, args.xml,
              args.shape)
        return 0
    if not args.dir:
        parser.error("name a folder, or --records with -o")
    unknown = [name for name in args.names if name not in WORKLOADS]
    if unknown:
        parser.error("no such workload: " + ", ".join(unknown))
    os.makedirs(args.dir, exist_ok=True)
    for name in args.names or list(WORKLOADS):
        records, classes, introduce, payload, xml = WORKLOADS[name][:5]
        path = os.path.join(args.dir, file_name(name))
        started = time.monotonic()
        objects = write(path, records, classes, introduce, payload, xml, shape_of(name))
        print("%s: %s, %d objects, %.1f MB, %.0f s" % (
            name, path, objects, os.path.getsize(path) / 1e6, time.monotonic() - started),
            file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
