"""The module as a citizen of its interpreter: Ctrl-C during a long call, a file truncated
while it is read with Python's faulthandler on, subinterpreters, the shared object's
exports, and the arguments' types and ranges. Also the tree program's report of a file
that another process truncates while it reads it."""
import array as array_module
import faulthandler
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import arcsift
from conftest import program

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "contact.bplist")
RECORDS = 1_000_000  # about 38 MB: a load of a second or more, a tree of half a second


def many_records(records):
    """A binary keyed archive of `records` placeholders of one class, written directly
    (plistlib takes seconds per hundred thousand): an NSArray root of the records, each
    {"$class": HostRecord, "n": 0}. Every reference is 4 bytes."""
    strings = ["$archiver", "NSKeyedArchiver", "$version", "$objects", "$top", "root", "$null",
               "$class", "n", "$classname", "$classes", "HostRecord", "NSObject", "NSArray",
               "NS.objects"]
    S = {s: i for i, s in enumerate(strings)}
    count = len(strings)
    def new():
        nonlocal count
        count += 1
        return count - 1
    version, zero, top, top_dict, objects_array = new(), new(), new(), new(), new()
    record_class_dict, array_class_dict, record_classes, array_classes = new(), new(), new(), new()
    uid_record_class, uid_array_class, uid_root = new(), new(), new()
    root_dict = new()
    first_record = count
    count += records
    first_uid = count  # UID(3 + i) for record i
    count += records
    ref = struct.Struct(">I")
    pieces = {}
    for s, i in S.items():
        pieces[i] = bytes([0x50 | len(s)]) + s.encode() if len(s) < 15 else bytes([0x5F, 0x10, len(s)]) + s.encode()
    pieces[version] = b"\x12" + struct.pack(">I", 100000)
    pieces[zero] = b"\x10\x00"
    def uid(n):
        return b"\x83" + struct.pack(">I", n)
    def dict_(keys, values):
        n = len(keys)
        head = bytes([0xD0 | n]) if n < 15 else b"\xDF\x12" + struct.pack(">I", n)
        return head + b"".join(ref.pack(k) for k in keys) + b"".join(ref.pack(v) for v in values)
    def array(items):
        n = len(items)
        head = bytes([0xA0 | n]) if n < 15 else b"\xAF\x12" + struct.pack(">I", n)
        return head + b"".join(ref.pack(x) for x in items)
    pieces[uid_record_class] = uid(2)
    pieces[uid_array_class] = uid(3 + records)
    pieces[uid_root] = uid(1)
    pieces[top] = dict_([S["$archiver"], S["$version"], S["$objects"], S["$top"]],
                        [S["NSKeyedArchiver"], version, objects_array, top_dict])
    pieces[top_dict] = dict_([S["root"]], [uid_root])
    pieces[record_classes] = array([S["HostRecord"], S["NSObject"]])
    pieces[array_classes] = array([S["NSArray"], S["NSObject"]])
    pieces[record_class_dict] = dict_([S["$classname"], S["$classes"]], [S["HostRecord"], record_classes])
    pieces[array_class_dict] = dict_([S["$classname"], S["$classes"]], [S["NSArray"], array_classes])
    pieces[root_dict] = dict_([S["$class"], S["NS.objects"]], [uid_array_class, 0]) # patched below
    members = array_module.array("I", [S["$null"], root_dict, record_class_dict])
    members.extend(range(first_record, first_record + records))
    members.append(array_class_dict)
    members.byteswap()
    pieces[objects_array] = b"\xAF\x12" + struct.pack(">I", len(members)) + members.tobytes()
    pieces[root_dict] = (b"\xD2" + ref.pack(S["$class"]) + ref.pack(S["NS.objects"]) +
                         ref.pack(uid_array_class) + ref.pack(count))
    root_refs = new()
    refs = array_module.array("I", range(first_uid, first_uid + records))
    refs.byteswap()
    pieces[root_refs] = b"\xAF\x12" + struct.pack(">I", records) + refs.tobytes()
    record = b"\xD2" + ref.pack(S["$class"]) + ref.pack(S["n"]) + ref.pack(uid_record_class) + ref.pack(zero)
    out = bytearray(b"bplist00")
    offsets = array_module.array("I")
    i = 0
    while i < count:
        if i == first_record:
            offsets.extend(range(len(out), len(out) + records * len(record), len(record)))
            out += record * records
            i += records
        elif i == first_uid:
            offsets.extend(range(len(out), len(out) + records * 5, 5))
            uids = array_module.array("I", range(3, 3 + records))
            uids.byteswap()
            raw = uids.tobytes()
            block = bytearray(records * 5)
            block[0::5] = b"\x83" * records
            for k in range(4):
                block[k + 1::5] = raw[k::4]
            out += block
            i += records
        else:
            offsets.append(len(out))
            out += pieces[i]
            i += 1
    table = len(out)
    offsets.byteswap()
    out += offsets.tobytes()
    out += b"\x00" * 6 + bytes([4, 4]) + struct.pack(">QQQ", count, top, table)
    return bytes(out)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    path = tmp_path_factory.mktemp("host") / "records.bplist"
    path.write_bytes(many_records(RECORDS))
    return str(path)


@pytest.mark.parametrize("call", [arcsift.load, arcsift.to_json, arcsift.tree],
                         ids=["load", "to_json", "tree"])
def test_ctrl_c_during_a_long_call_raises_keyboard_interrupt_at_once(large, call):
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.15, interrupt)
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(large)
            # The call ended before the signal: wait for it here, so that it cannot fall
            # on a later test, and fail below.
            timer.join()
            time.sleep(1)
    finally:
        timer.join()
    raised = time.monotonic()
    assert sent, "the call ended before the signal was sent"
    assert raised - sent[0] < 0.5, "KeyboardInterrupt came %.2f s after the signal" % (
        raised - sent[0])
    assert sent[0] - started < 0.5
    # The module is still whole afterwards.
    assert arcsift.load(EXAMPLE)["root"]["name"] == "Ada Byron"


TRUNCATE_UNDER_TREE = r"""
import faulthandler, os, shutil, sys, threading
import arcsift
original, path = sys.argv[1], sys.argv[2]
shutil.copyfile(original, path)
expected = arcsift.tree(path)
faulthandler.enable()  # the host's own SIGBUS handler, installed after the module's first read
outcomes = set()
for attempt in range(4):
    shutil.copyfile(original, path)
    timer = threading.Timer(0.02 * attempt, os.truncate, (path, 4096))
    timer.start()
    try:
        outcomes.add("whole" if arcsift.tree(path) == expected else "partial")
    except arcsift.ArchiveError as error:
        outcomes.add((error.status, error.message.replace(path, "PATH")))
    timer.join()
print(sorted(map(str, outcomes)))
"""


def test_a_file_truncated_under_tree_with_faulthandler_on_never_kills_the_process(
        large, tmp_path):
    run = subprocess.run([sys.executable, "-c", TRUNCATE_UNDER_TREE, large,
                          str(tmp_path / "truncated.bplist")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    allowed = {"whole", str((66, "PATH: the file changed while it was being read")),
               # truncated before the library opened it: the first 4096 bytes, as they are
               str((65, "PATH: not a keyed archive: trailer: offset size 0, expected 1 to 8"))}
    outcomes = set(eval(run.stdout))
    assert outcomes and outcomes <= allowed, run.stdout


def mapped_by(pid, path):
    try:
        with open("/proc/%d/maps" % pid) as maps:
            return any(line.rstrip().endswith(path) for line in maps)
    except OSError:
        return False


def test_the_tree_program_reports_a_file_truncated_while_it_reads_it(large, tmp_path):
    # The program maps a large file: truncated once it is mapped, its lost pages read as
    # zeros and the program says so, whatever those zeros seem to hold.
    arcsift_program = program("ARCSIFT_TREE")
    path = str(tmp_path / "mapped.bplist")
    for attempt in range(3):
        shutil.copyfile(large, path)
        child = subprocess.Popen([arcsift_program, path], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        while child.poll() is None and not mapped_by(child.pid, path):
            time.sleep(0.0005)
        if child.poll() is None:
            os.truncate(path, 4096)
            error = child.communicate(timeout=120)[1]
            assert child.returncode == 66, error
            assert error == ("arcsift: %s: the file changed while it was being read\n" %
                             path).encode()
            return
        child.communicate()
    pytest.fail("the program never showed the file in its mappings while it ran")


def test_exports_of_the_shared_object_are_its_init_alone():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listed = subprocess.run([nm, "-DC", "--defined-only", arcsift._arcsift.__file__],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    names = [line.split(" ", 2)[-1] for line in listed]
    assert "PyInit__arcsift" in names
    assert [name for name in names if "foundation::" in name or "arcsift::" in name] == []
    assert [name for name in names if "pybind11" in name] == []


SUBINTERPRETER = r"""
import _xxsubinterpreters as interpreters
import sys
first = sys.argv[1] == "subinterpreter-first"
if not first:
    import arcsift
interpreter = interpreters.create()
try:
    interpreters.run_string(interpreter, "import arcsift")
    print("imported")
except interpreters.RunFailedError as error:
    print(str(error))
finally:
    interpreters.destroy(interpreter)
import arcsift
print(arcsift.load(sys.argv[2])["root"]["name"])
try:
    arcsift.load(b"not a list")
except arcsift.ArchiveError as error:
    print(error.status, type(error).__mro__[1].__name__)
print(arcsift.load(sys.argv[2])["root"].class_name)
"""


@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
def test_a_subinterpreter_cannot_import_the_module_and_the_main_one_is_unaffected(order):
    pytest.importorskip("_xxsubinterpreters")
    run = subprocess.run([sys.executable, "-c", SUBINTERPRETER, order, EXAMPLE],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == ("<class 'ImportError'>: arcsift cannot be imported in a subinterpreter: its "
                        "native part (pybind11) serves the main interpreter only")
    assert lines[1:] == ["Ada Byron", "65 ValueError", "Contact"]


@pytest.mark.parametrize("indent", [True, False, 2.9, "3", b"3", 3j])
def test_an_indent_of_another_type_is_a_type_error(indent):
    with pytest.raises(TypeError, match="indent must be an int or None"):
        arcsift.to_json(EXAMPLE, indent=indent)


@pytest.mark.parametrize("indent", [-1, 17, 2**40, -2**70])
def test_an_indent_out_of_range_is_a_value_error(indent):
    with pytest.raises(ValueError, match="a JSON indent is 0 to 16, not %d" % indent):
        arcsift.to_json(EXAMPLE, indent=indent)


def test_a_strided_buffer_is_read_in_its_order():
    with open(EXAMPLE, "rb") as file:
        data = file.read()
    spread = bytearray(2 * len(data))
    spread[0::2] = data
    assert arcsift.to_json(memoryview(spread)[0::2]) == arcsift.to_json(data)
    backwards = bytes(reversed(data))
    assert arcsift.tree(memoryview(backwards)[::-1]) == arcsift.tree(data)


class Trickle:
    """A file object whose read() answers a few bytes per call, as a socket or pipe may."""

    def __init__(self, data, name):
        self.data, self.name, self.calls = data, name, 0

    def read(self, size=-1):
        self.calls += 1
        part, self.data = self.data[:100], self.data[100:]
        return part


def test_a_file_object_is_read_until_read_answers_nothing():
    with open(EXAMPLE, "rb") as file:
        data = file.read()
    trickle = Trickle(data, "trickle")
    assert arcsift.to_json(trickle) == arcsift.to_json(data)
    assert trickle.calls == (len(data) + 99) // 100 + 1


@pytest.mark.parametrize("name, shown", [
    ("lone\udc80surrogate", "lone\ufffdsurrogate"),
    ("\ud800", "\ufffd"),
    ("pair \U0001f600 kept", "pair \U0001f600 kept"),
    (b"bad\xffbyte", "bad\ufffdbyte"),
])
def test_a_file_objects_name_shows_a_lone_surrogate_as_the_replacement_character(name, shown):
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.load(Trickle(b"not a property list", name))
    assert raised.value.message.startswith(shown + ": not a property list: ")


OUT_OF_MEMORY_WHILE_WRITING = r"""
import plistlib, resource
import arcsift
UID = plistlib.UID
# 85 KB whose text is over a gigabyte: one string of 64 KiB, 20,000 times in an array.
data = plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000,
    "$objects": ["$null", {"$class": UID(3), "NS.objects": [UID(2)] * 20000}, "x" * 65536,
                 {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}],
    "$top": {"root": UID(1)}}, fmt=plistlib.FMT_BINARY)
limit = 400 << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
# to_json without its bound, which would refuse the text before writing it.
calls = (("to_json", lambda: arcsift.to_json(data, max_output=0)), ("tree", lambda: arcsift.tree(data)))
for name, call in calls:
    try:
        call()
        print(name, "whole")
    except MemoryError as error:
        print(name, "MemoryError", error)
"""


def test_memory_running_out_while_text_is_written_is_a_memory_error():
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_WHILE_WRITING],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["to_json MemoryError <bytes>: out of memory",
                                       "tree MemoryError <bytes>: out of memory"]
