"""Sources (paths, bytes, file objects), the failures with the programs' statuses and
messages, and decoding on several threads at once."""
import errno
import io
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import arcsift
from conftest import UID, class_info, keyed_archive, run_program

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "contact.bplist")


def test_every_source_gives_the_same_value():
    with open(EXAMPLE, "rb") as file:
        data = file.read()
    expected = arcsift.to_json(EXAMPLE)
    with open(EXAMPLE, "rb") as file:
        sources = [data, bytearray(data), memoryview(data), pathlib.Path(EXAMPLE),
                   os.fsencode(EXAMPLE) and pathlib.PurePath(EXAMPLE), io.BytesIO(data), file]
        for source in sources:
            assert arcsift.to_json(source) == expected
            if hasattr(source, "seek"):
                source.seek(0)
    assert arcsift.load(data)["root"]["name"] == "Ada Byron"
    assert arcsift.tree(io.BytesIO(data)) == arcsift.tree(EXAMPLE)


FAILURES = [
    # (name, bytes, the operations that fail)
    ("not a property list", b"hello, world", ("load", "to_json", "tree")),
    ("damaged binary list", b"bplist00\xd1\x01\x02", ("load", "to_json", "tree")),
    ("a plain list, as a tree", keyed_archive([])[:0] + b"<plist><string>x</string></plist>",
     ("tree",)),
]


@pytest.mark.parametrize("name,data,calls", FAILURES, ids=[row[0] for row in FAILURES])
def test_failures_carry_the_programs_status_and_message(tmp_path, name, data, calls):
    path = tmp_path / "input.plist"
    path.write_bytes(data)
    for call in ("load", "to_json", "tree"):
        tool = "ARCSIFT_TREE" if call == "tree" else "ARCSIFT_JSON"
        status, _, errors = run_program(tool, str(path))
        if call not in calls:
            assert status == 0
            getattr(arcsift, call)(path)
            continue
        assert status != 0
        with pytest.raises(arcsift.ArchiveError) as raised:
            getattr(arcsift, call)(str(path))
        prefix = "arcsift: " if call == "tree" else "arcsift-json: "
        assert (raised.value.status, prefix + raised.value.message + "\n") == (status, errors)
        assert str(raised.value) == raised.value.message
        assert isinstance(raised.value, ValueError)
        # Bytes are named "<bytes>" in the same message.
        with pytest.raises(arcsift.ArchiveError) as raised_bytes:
            getattr(arcsift, call)(data)
        assert raised_bytes.value.message == raised.value.message.replace(str(path), "<bytes>")


# Names that the tree program's restart cannot register: the library decodes them all in
# one pass, as placeholders of exactly that name.
ODD_CLASS_NAMES = ["Odd)Name", "", " Foo", "NSObject", "Delvix", "CrackedUnarchiver", "Morphic",
                   "NSNumber", "*** -[CrackedUnarchiver decodeObjectForKey:]: cannot decode "
                   "object of class (X) for key (root)"]


@pytest.mark.parametrize("class_name", ODD_CLASS_NAMES)
def test_any_class_name_is_a_placeholder(tmp_path, class_name):
    data = keyed_archive([{"$class": UID(3), "k": UID(2)}, "v", class_info(class_name, "Node")])
    root = arcsift.load(data)["root"]
    assert isinstance(root, arcsift.Object)
    assert (root.class_name, dict(root.items())) == (class_name, {"k": "v"})
    assert arcsift.to_json(data).startswith('{"root":{"$class":%s,"$id":1,"k":"v"}' %
                                            json.dumps(class_name))
    assert arcsift.tree(data) == class_name + "\n  k\n      v\n"


def test_status_65_says_what_is_wrong():
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.load(b"hello")
    assert raised.value.status == 65
    assert raised.value.message.startswith("<bytes>: not a property list: ")
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.tree(b"<plist><string>x</string></plist>")
    assert raised.value.status == 65
    assert raised.value.message.startswith("<bytes>: not a keyed archive: ")


def test_files_that_cannot_be_read_raise_os_errors(tmp_path):
    for call in (arcsift.load, arcsift.to_json, arcsift.tree):
        with pytest.raises(FileNotFoundError) as missing:
            call(tmp_path / "missing.plist")
        assert missing.value.errno == errno.ENOENT
        assert missing.value.filename == str(tmp_path / "missing.plist")
        with pytest.raises(IsADirectoryError):
            call(str(tmp_path))


def test_bad_sources_and_indents():
    with pytest.raises(TypeError):
        arcsift.load(12)
    with pytest.raises(TypeError):
        arcsift.load(io.StringIO("text"))
    with pytest.raises(ValueError):
        arcsift.to_json(EXAMPLE, indent=17)
    assert arcsift.to_json(EXAMPLE, indent=4).encode() == run_program(
        "ARCSIFT_JSON", "--indent", "4", EXAMPLE)[1]
    assert arcsift.to_json(EXAMPLE, nested=False).encode() == run_program(
        "ARCSIFT_JSON", "--no-nested", EXAMPLE)[1]


def large_archive(records, salt):
    """An array of `records` placeholders, each with a string, a number and a reference to
    the one before."""
    objects = [{"NS.objects": [UID(3 + 2 * index) for index in range(records)],
                "$class": UID(2)}, class_info("NSArray")]
    for index in range(records):
        objects.append({"name": UID(4 + 2 * index), "n": index * salt,
                        "previous": UID(1 + 2 * index) if index else UID(0),
                        "$class": UID(3 + 2 * records)})
        objects.append("record %d of %d" % (index, salt))
    objects.append(class_info("Record"))
    return keyed_archive(objects)


def test_threads_decode_at_once():
    inputs = [large_archive(20000, salt) for salt in (3, 5, 7, 11)]
    expected = [arcsift.to_json(data) for data in inputs]
    results = [None] * len(inputs)
    failures = []

    def decode(index):
        try:
            for _ in range(3):
                value = arcsift.load(inputs[index])
                results[index] = (arcsift.to_json(inputs[index]), value)
        except BaseException as error:  # reported below, on the main thread
            failures.append(error)

    threads = [threading.Thread(target=decode, args=(index,)) for index in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for (json, value), want, salt in zip(results, expected, (3, 5, 7, 11)):
        assert json == want
        records = value["root"]
        assert len(records) == 20000 and records[-1]["n"] == 19999 * salt
        assert records[-1]["previous"] is records[-2]


MEMORY_CHILD = r"""
import resource, sys
import arcsift
with open(sys.argv[1], "rb") as file:
    data = file.read()
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
for extra in map(int, sys.argv[2:]):
    resource.setrlimit(resource.RLIMIT_AS, (size + extra * 1024 * 1024, resource.RLIM_INFINITY))
    try:
        value = arcsift.load(data)
        print(extra, "value", len(value["root"]))
    except MemoryError as error:
        print(extra, "MemoryError", error)
"""


def test_memory_running_out_is_memory_error(tmp_path):
    records = 200000
    path = tmp_path / "large.plist"
    path.write_bytes(keyed_archive(
        [{"NS.objects": [UID(index + 3) for index in range(records)], "$class": UID(2)},
         class_info("NSArray")] + ["text %d" % index for index in range(records)]))
    # The limit only grows, so the last run has room for the whole graph.
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path), "8", "40", "4096"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].split(" ", 2)[1] == "MemoryError"
    assert all(line.split(" ", 2)[1] in ("MemoryError", "value") for line in lines)
    assert lines[-1] == "4096 value %d" % records


def test_a_file_name_that_is_not_utf8(tmp_path):
    directory = os.fsencode(str(tmp_path))
    good = os.path.join(directory, b"caf\xe9.bplist")
    with open(EXAMPLE, "rb") as source, open(good, "wb") as copy:
        copy.write(source.read())
    assert arcsift.to_json(os.fsdecode(good)) == arcsift.to_json(EXAMPLE)
    bad = os.path.join(directory, b"bad\xff.plist")
    with open(bad, "wb") as file:
        file.write(b"not a list")
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.load(os.fsdecode(bad))
    assert raised.value.status == 65
    assert raised.value.message.startswith(
        os.fsdecode(directory) + "/bad\ufffd.plist: not a property list: ")
