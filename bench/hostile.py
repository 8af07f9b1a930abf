#!/usr/bin/env python3
"""Writes binary keyed archives in which few bytes of the file stand for many values, to
measure what decoding them costs (peak memory, time) against the file's size.

Each shape is a `bplist00` file written object by object, so that references are as short
as the object count allows (one byte below 256 objects) and one object may be named from
many places, which an archiver never does; but one, `nested-xml-arrays`, is XML: the
nesting that costs the XML reader most per byte.

Usage:
  hostile.py --list                  the shapes
  hostile.py SHAPE COUNT -o PATH     one file: COUNT is the number of repeats
"""
import argparse
import struct
import sys


class Writer:
    """Objects in order; containers name their members by number."""

    def __init__(self):
        self.objects = []
        self.offsets = {}  # object number -> the number whose bytes it shares
        self.last = None  # the object laid out last, after every other

    def add(self, raw):
        self.objects.append(raw)
        return len(self.objects) - 1

    def next(self):
        return len(self.objects)

    @staticmethod
    def count(marker, count):
        if count < 15:
            return bytes([marker << 4 | count])
        for size, code in ((1, 0), (2, 1), (4, 2), (8, 3)):
            if count < 1 << (8 * size):
                return bytes([marker << 4 | 15, 0x10 | code]) + count.to_bytes(size, "big")
        raise ValueError(count)

    def ascii(self, text):
        data = text.encode("ascii")
        return self.add(self.count(0x5, len(data)) + data)

    def integer(self, value):
        return self.add(b"\x13" + struct.pack(">q", value))

    def unsigned(self, value):
        """An integer of 16 bytes, as writers store those above 2^63 - 1."""
        return self.add(b"\x14" + value.to_bytes(16, "big"))

    def data(self, raw):
        return self.add(self.count(0x4, len(raw)) + raw)

    def uid(self, value):
        size = max(1, (value.bit_length() + 7) // 8)
        return self.add(bytes([0x80 | (size - 1)]) + value.to_bytes(size, "big"))

    def container(self, marker, refs):
        return self.add(("container", marker, list(refs)))

    def array(self, refs):
        return self.container(0xA, refs)

    def set(self, refs):
        return self.container(0xC, refs)

    def dictionary(self, pairs):
        pairs = list(pairs)
        return self.add(("dictionary", [k for k, _ in pairs], [v for _, v in pairs]))

    def alias(self, of):
        """An object whose offset-table entry names the bytes of object `of`."""
        number = self.add(b"")
        self.offsets[number] = of
        return number

    def build(self):
        n = len(self.objects)
        ref_size = next(s for s in range(1, 9) if n <= 1 << (8 * s))

        def refs(numbers):
            return b"".join(r.to_bytes(ref_size, "big") for r in numbers)

        out = bytearray(b"bplist00")
        offsets = [0] * n
        order = [i for i in range(n) if i != self.last]
        if self.last is not None:
            order.append(self.last)
        for number in order:
            raw = self.objects[number]
            if number in self.offsets:
                continue
            offsets[number] = len(out)
            if isinstance(raw, tuple) and raw[0] == "container":
                out += self.count(raw[1], len(raw[2])) + refs(raw[2])
            elif isinstance(raw, tuple):
                out += self.count(0xD, len(raw[1])) + refs(raw[1]) + refs(raw[2])
            else:
                out += raw
        for number, of in self.offsets.items():
            offsets[number] = offsets[of]
        table = len(out)
        offset_size = next(s for s in range(1, 9) if max(offsets) < 1 << (8 * s))
        out += b"".join(o.to_bytes(offset_size, "big") for o in offsets)
        out += bytes(6) + bytes([offset_size, ref_size])
        out += struct.pack(">QQQ", n, n - 1, table)
        return bytes(out)


class Archive:
    """$objects starts with "$null"; build() adds $objects, $top {root: ROOT} and the top."""

    def __init__(self):
        self.w = Writer()
        self.stored = [self.w.ascii("$null")]

    def store(self, ref):
        self.stored.append(ref)
        return len(self.stored) - 1

    def class_description(self, name):
        name_ref = self.w.ascii(name)
        classes = self.w.array([name_ref, self.w.ascii("NSObject")])
        return self.store(self.w.dictionary([(self.w.ascii("$classname"), name_ref),
                                             (self.w.ascii("$classes"), classes)]))

    def build(self, root):
        objects = self.w.array(self.stored)
        top = self.w.dictionary([(self.w.ascii("root"), root)])
        self.w.dictionary([(self.w.ascii("$objects"), objects), (self.w.ascii("$top"), top)])
        return self.w.build()


def array_of_one_string(n):
    a = Archive()
    text = a.w.ascii("shared")
    return a.build(a.w.array([text] * n))


def set_of_one_string(n):
    a = Archive()
    text = a.w.ascii("shared")
    return a.build(a.w.set([text] * n))


def dictionary_of_one_key(n):
    a = Archive()
    key, value = a.w.ascii("key"), a.w.ascii("value")
    return a.build(a.w.dictionary([(key, value)] * n))


def dictionary_of_one_value(n):
    # Distinct keys (each an integer of its own) whose values are one string.
    a = Archive()
    value = a.w.ascii("value")
    keys = [a.w.integer(i) for i in range(n)]
    return a.build(a.w.dictionary([(k, value) for k in keys]))


def array_of_one_empty_array(n):
    a = Archive()
    inner = a.w.array([])
    return a.build(a.w.array([inner] * n))


def placeholder_of_one_key(n):
    # A stored object of a missing class whose encoded form holds one key n times.
    a = Archive()
    cls = a.class_description("Repeater")
    key, value, class_key = a.w.ascii("k"), a.w.ascii("v"), a.w.ascii("$class")
    form = a.w.dictionary([(class_key, a.w.uid(cls))] + [(key, value)] * n)
    return a.build(a.w.uid(a.store(form)))


def dictionary_object_of_one_key(n):
    # An NSDictionary whose NS.keys and NS.objects each hold n references to one string.
    a = Archive()
    cls = a.class_description("NSDictionary")
    key, value = a.w.ascii("key"), a.w.ascii("value")
    form = a.w.dictionary([(a.w.ascii("$class"), a.w.uid(cls)),
                           (a.w.ascii("NS.keys"), a.w.array([key] * n)),
                           (a.w.ascii("NS.objects"), a.w.array([value] * n))])
    return a.build(a.w.uid(a.store(form)))


def aliased_strings(n):
    # n offset-table entries that name one string's bytes, listed in an inline array.
    a = Archive()
    text = a.w.ascii("shared")
    aliases = [a.w.alias(text) for _ in range(n)]
    # Laid out last, the large array leaves every offset small: one byte each.
    root = a.w.array(aliases)
    a.w.last = root
    return a.build(root)


def data_keys_same_ends(n):
    # Distinct data keys of 200 bytes that differ only in the middle, one value.
    a = Archive()
    value = a.w.ascii("value")
    ends = bytes(64)
    keys = [a.w.data(ends + i.to_bytes(72, "big") + ends) for i in range(n)]
    return a.build(a.w.dictionary([(k, value) for k in keys]))


def urls_one_relative(n):
    # An NSSet of n URLs of one relative string whose bases are n distinct URLs.
    a = Archive()
    url_class = a.class_description("NSURL")
    class_key, relative_key, base_key = (a.w.ascii(k) for k in ("$class", "NS.relative", "NS.base"))
    relative = a.store(a.w.ascii("a"))

    def url(relative_uid, base_uid):
        pairs = [(class_key, a.w.uid(url_class)), (relative_key, a.w.uid(relative_uid))]
        if base_uid is not None:
            pairs.append((base_key, a.w.uid(base_uid)))
        return a.store(a.w.dictionary(pairs))

    members = []
    for i in range(n):
        base = url(a.store(a.w.ascii("http://h%d/" % i)), None)
        members.append(url(relative, base))
    set_class = a.class_description("NSSet")
    form = a.w.dictionary([(class_key, a.w.uid(set_class)),
                           (a.w.ascii("NS.objects"), a.w.array([a.w.uid(m) for m in members]))])
    return a.build(a.w.uid(a.store(form)))


def big_integers(n):
    # Distinct integer keys just below 2^64, thousands of which round to one double each.
    a = Archive()
    value = a.w.ascii("value")
    keys = [a.w.unsigned((1 << 64) - 1 - i) for i in range(n)]
    return a.build(a.w.dictionary([(k, value) for k in keys]))


def set_of_one_large_data(n):
    # An inline set of n references to one data of 1 MiB.
    a = Archive()
    data = a.w.data(bytes(range(256)) * 4096)
    return a.build(a.w.set([data] * n))


def set_of_two_large_strings(n):
    # An inline set of n references that alternate between two strings of 64 KiB whose
    # object numbers are 65,536 apart and whose texts lie a multiple of 4,096 bytes apart:
    # caches that keep one object per slot, by node number or by address, meet one string
    # where the other was. Objects are laid out in order from offset 8.
    a = Archive()
    first = a.w.ascii("a" * 65536)
    while a.w.next() < first + 65535:
        a.w.integer(0)
    header = len(a.w.count(0x5, 65536))
    first_text = 8 + sum(len(raw) for raw in a.w.objects[:first]) + header
    end = 8 + sum(len(raw) for raw in a.w.objects)
    # Padding data whose header takes 3 bytes (a count of 15 to 255) or 4.
    gap = (first_text - (end + header)) % 4096
    size = next(s for s in range(4096) if (s + len(a.w.count(0x4, s)) - gap) % 4096 == 0)
    a.w.data(bytes(size))
    second = a.w.ascii("b" * 65536)
    return a.build(a.w.set([first, second] * (n // 2)))


def data_objects_of_one_bytes(n):
    # An NSSet of 16 strings, which make the set index its members, then n stored NSData
    # objects, each an object of its own whose NS.data names one inline data of 1 MiB.
    a = Archive()
    data_class = a.class_description("NSData")
    class_key, data_key = a.w.ascii("$class"), a.w.ascii("NS.data")
    data = a.w.data(bytes(range(256)) * 4096)
    members = [a.store(a.w.ascii("s%d" % i)) for i in range(16)]
    members += [a.store(a.w.dictionary([(class_key, a.w.uid(data_class)), (data_key, data)]))
                for _ in range(n)]
    set_class = a.class_description("NSSet")
    form = a.w.dictionary([(class_key, a.w.uid(set_class)),
                           (a.w.ascii("NS.objects"), a.w.array([a.w.uid(m) for m in members]))])
    return a.build(a.w.uid(a.store(form)))

def set_of_two_equal_large_data(n):
    # An inline set of 16 strings, which make the set index its members, then n references
    # that alternate between two data of 1 MiB of the same bytes in two places.
    a = Archive()
    raw = bytes(range(256)) * 4096
    first, second = a.w.data(raw), a.w.data(raw)
    padding = [a.w.ascii("s%d" % i) for i in range(16)]
    return a.build(a.w.set(padding + [first, second] * (n // 2)))

def nested_xml_arrays(n):
    # An XML property list of n arrays, each the only member of the one around it: the
    # densest nesting XML can spell, 15 bytes a level.
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n' +
            b"<array>" * n + b"</array>" * n + b"\n</plist>\n")


SHAPES = {
    "array-of-one-string": (array_of_one_string, "an inline array of n references to one string"),
    "set-of-one-string": (set_of_one_string, "an inline set of n references to one string"),
    "dictionary-of-one-key": (dictionary_of_one_key,
                              "an inline dictionary of n pairs of one key and one value"),
    "dictionary-of-one-value": (dictionary_of_one_value,
                                "an inline dictionary of n integer keys and one value"),
    "array-of-one-empty-array": (array_of_one_empty_array,
                                 "an inline array of n references to one empty array"),
    "placeholder-of-one-key": (placeholder_of_one_key,
                               "a placeholder's encoded form holding one key n times"),
    "dictionary-object-of-one-key": (dictionary_object_of_one_key,
                                     "an NSDictionary whose NS.keys and NS.objects repeat one "
                                     "string n times"),
    "aliased-strings": (aliased_strings,
                        "an inline array of n offset-table entries naming one string's bytes"),
    "data-keys-same-ends": (data_keys_same_ends,
                            "an inline dictionary of n data keys of 200 bytes that differ only "
                            "in the middle"),
    "urls-one-relative": (urls_one_relative,
                          "an NSSet of n URLs of one relative string and n distinct bases"),
    "big-integers": (big_integers,
                     "an inline dictionary of n integer keys below 2^64 that round to few "
                     "doubles"),
    "set-of-one-large-data": (set_of_one_large_data,
                              "an inline set of n references to one data of 1 MiB"),
    "data-objects-of-one-bytes": (data_objects_of_one_bytes,
                                  "an NSSet of n stored NSData objects over one data of 1 MiB"),
    "set-of-two-equal-large-data": (set_of_two_equal_large_data,
                                    "an inline set of n references alternating between two "
                                    "equal data of 1 MiB in two places"),
    "nested-xml-arrays": (nested_xml_arrays,
                          "an XML property list of n nested arrays (not binary, not an archive)"),
    "set-of-two-large-strings": (set_of_two_large_strings,
                                 "an inline set of n references alternating between two strings "
                                 "of 64 KiB that share the decoder's cache slots"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("shape", nargs="?", choices=sorted(SHAPES))
    parser.add_argument("count", nargs="?", type=int)
    parser.add_argument("-o", dest="output")
    args = parser.parse_args()
    if args.list:
        for name, (_, what) in SHAPES.items():
            print("%-30s %s" % (name, what))
        return
    if args.shape is None or args.count is None or args.output is None:
        parser.error("give SHAPE COUNT -o PATH, or --list")
    with open(args.output, "wb") as out:
        out.write(SHAPES[args.shape][0](args.count))


if __name__ == "__main__":
    sys.exit(main())
