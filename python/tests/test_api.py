"""to_plain, walk and find against the JSON identity rule on small archives; dates to the
exact nearest microsecond; pickling at every protocol; python -m arcsift against
arcsift-json; the import error under another Python; help() and the stubs."""
import datetime
import glob
import json
import os
import pickle
import pydoc
import random
import re
import shutil
import subprocess
import sys
from fractions import Fraction

import pytest

import arcsift
from conftest import ROOT, UID, class_info, keyed_archive, program

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(2001, 1, 1, tzinfo=UTC)
EXAMPLE = os.path.join(ROOT, "examples", "contact.bplist")


def array(*uids, cls=2):
    return {"NS.objects": [UID(n) for n in uids], "$class": UID(cls)}


# ---- to_plain: the JSON rule on archives built here ----

# Each case: (name, $objects after "$null", expected to_plain of load). Class descriptions
# are written where the case says.
ARRAY, DICT, SET, ORDERED, NODE, DATA, URLC = (class_info("NSArray"), class_info("NSDictionary"),
                                              class_info("NSSet"), class_info("NSOrderedSet"),
                                              class_info("Node"), class_info("NSData"),
                                              class_info("NSURL"))
SEVENTEEN = list(range(17))

CASES = [
    # A shared array of 17 members is anchored: in full with $id at its first place.
    ("shared large array", [array(3, 3), ARRAY, array(*range(4, 21))] + SEVENTEEN,
     {"root": [{"$id": 3, "$array": SEVENTEEN}, {"$ref": 3}]}),
    # A shared flat array of at most 16 members is copied at each place.
    ("shared small flat array", [array(3, 3), ARRAY, array(4, 5), "a", "b"],
     {"root": [["a", "b"], ["a", "b"]]}),
    # One holding a container is not flat: anchored however small.
    ("shared array holding an array", [array(3, 3), ARRAY, array(4), array()],
     {"root": [{"$id": 3, "$array": [[]]}, {"$ref": 3}]}),
    # An unshared array stays a plain list, whatever it holds.
    ("unshared array", [array(3), ARRAY, array(4), "x"], {"root": [["x"]]}),
    # A cycle through arrays alone.
    ("array holding itself", [array(1), ARRAY], {"root": {"$id": 1, "$array": [{"$ref": 1}]}}),
    # Placeholders carry $id always and are $ref after their first place, also inside a
    # copied container.
    ("placeholder in a copied array", [array(3, 3), ARRAY, array(4), {"$class": UID(5)}, NODE],
     {"root": [[{"$class": "Node", "$id": 4}], [{"$ref": 4}]]}),
    # A dictionary of string keys, anchored: $id among its (escaped) keys.
    ("shared dictionary", [array(3, 3), ARRAY,
                           {"NS.keys": [UID(4)], "NS.objects": [UID(5)], "$class": UID(6)},
                           "$k", array(), DICT],
     {"root": [{"$id": 3, "$$k": []}, {"$ref": 3}]}),
    # A dictionary of other keys: $pairs.
    ("dictionary of integer keys", [{"NS.keys": [UID(3)], "NS.objects": [UID(4)],
                                     "$class": UID(2)}, DICT, 7, "seven"],
     {"root": {"$pairs": [[7, "seven"]]}}),
    # Sets keep their stored order.
    ("set order", [array(*range(3, 13)), SET] + ["m%d" % n for n in range(10)],
     {"root": {"$set": ["m%d" % n for n in range(10)]}}),
    # An ordered set met inside itself: an arcsift.Set in Python, $orderedSet here.
    ("ordered set holding itself", [{"NS.object.0": UID(1), "$class": UID(2)}, ORDERED],
     {"root": {"$id": 1, "$orderedSet": [{"$ref": 1}]}}),
    # Top keys and placeholder keys are escaped.
    ("escaped keys", [{"$class": UID(2), "$x": 1, "y": "$z"}, NODE],
     {"root": {"$class": "Node", "$id": 1, "$$x": 1, "y": "$z"}}),
]


@pytest.mark.parametrize("name,objects,expected", CASES, ids=[case[0] for case in CASES])
def test_to_plain_follows_the_json_rule(name, objects, expected):
    loaded = arcsift.load(keyed_archive(objects))
    assert type(loaded) is arcsift.Archive
    assert arcsift.to_plain(loaded) == expected


def test_to_plain_anchors_shared_urls_with_a_base_and_copies_those_without():
    objects = [array(3, 3, 5, 5), ARRAY,
               {"NS.base": UID(5), "NS.relative": UID(4), "$class": UID(7)}, "b/",
               {"NS.base": UID(0), "NS.relative": UID(6), "$class": UID(7)}, "http://x/", URLC]
    assert arcsift.to_plain(arcsift.load(keyed_archive(objects))) == {"root": [
        {"$id": 3, "$url": "b/", "$base": {"$url": "http://x/"}}, {"$ref": 3},
        {"$url": "http://x/"}, {"$url": "http://x/"}]}


def test_nested_archives_number_their_own_objects():
    inner = keyed_archive([array(3, 3), ARRAY, array(*range(4, 21))] + SEVENTEEN)
    objects = [array(3, 3), ARRAY, {"NS.data": inner, "$class": UID(4)}, DATA]
    plain = arcsift.to_plain(arcsift.load(keyed_archive(objects)))
    first = plain["root"][0]
    assert plain["root"][1] == {"$ref": 3} and first["$id"] == 3
    assert first["$plist"] == {"root": [{"$id": 3, "$array": SEVENTEEN}, {"$ref": 3}]}
    assert arcsift.to_plain(arcsift.load(keyed_archive(objects), nested=False)) == {
        "root": [{"$data": first["$data"]}, {"$data": first["$data"]}]}


def test_to_plain_of_scalars_and_plain_lists():
    import plistlib
    data = plistlib.dumps({"r": 1.5, "n": float("nan"), "u": plistlib.UID(3), "d": b"\x00",
                           "t": datetime.datetime(2020, 5, 1, 12, 0, 0)}, fmt=plistlib.FMT_BINARY)
    assert arcsift.to_plain(arcsift.load(data)) == json.loads(arcsift.to_json(data))
    assert arcsift.to_plain(arcsift.load(data))["n"] == {"$real": "nan"}


def test_a_value_inside_an_archive_takes_its_numbers_from_the_archive():
    objects = [{"$class": UID(2), "a": UID(3), "b": UID(3)}, NODE,
               array(*range(4, 21), cls=21)] + SEVENTEEN + [ARRAY]
    top = arcsift.load(keyed_archive(objects))
    node = top["root"]
    wanted = {"$class": "Node", "$id": 1, "a": {"$id": 3, "$array": SEVENTEEN},
              "b": {"$ref": 3}}
    assert arcsift.to_plain(node, archive=top) == wanted
    # Without the archive the list's number is unknown: written at each place.
    assert arcsift.to_plain(node) == dict(wanted, a=SEVENTEEN, b=SEVENTEEN)
    with pytest.raises(TypeError):
        arcsift.to_plain(node, archive={})


def test_without_its_archive_a_cycle_through_containers_is_an_error():
    top = arcsift.load(keyed_archive([array(1), ARRAY]))
    with pytest.raises(ValueError, match="archive="):
        arcsift.to_plain(top["root"])
    assert arcsift.to_plain(top["root"], archive=top) == {"$id": 1, "$array": [{"$ref": 1}]}


def test_to_plain_refuses_what_load_does_not_make():
    with pytest.raises(TypeError):
        arcsift.to_plain({"a": object()})


def test_the_notes_survive_pickling():
    objects = [array(3, 3, 4), ARRAY, array(*range(5, 22)),
               {"NS.objects": [UID(5), UID(6)], "$class": UID(22)}] + SEVENTEEN + [SET]
    top = arcsift.load(keyed_archive(objects))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        twin = pickle.loads(pickle.dumps(top, protocol=protocol))
        assert type(twin) is arcsift.Archive
        assert arcsift.to_plain(twin) == arcsift.to_plain(top)


# ---- walk and find ----

def test_walk_yields_paths_into_to_plain():
    objects = [{"$class": UID(2), "items": UID(3), "again": UID(3), "$k": UID(6),
                "tags": UID(8)}, NODE, array(*range(9, 26), 4, cls=5), {"$class": UID(2),
                                                                       "name": "leaf"},
               ARRAY, {"NS.keys": [UID(7)], "NS.objects": [UID(7)], "$class": UID(26)}, 1,
               {"NS.objects": [UID(4)], "$class": UID(27)}] + SEVENTEEN + [DICT, SET]
    top = arcsift.load(keyed_archive(objects))
    plain = arcsift.to_plain(top)
    walked = list(arcsift.walk(top))
    for path, value in walked:
        target = plain
        for step in path:
            target = target[step]
        if isinstance(value, arcsift.Object):
            assert target["$id"] == value.uid
        elif isinstance(value, int):
            assert target == value
    paths = [path for path, _ in walked]
    assert paths[:4] == [(), ("root",), ("root", "items"), ("root", "items", "$array", 0)]
    assert ("root", "again") not in paths  # met before: once by identity
    assert ("root", "$$k", "$pairs", 0, 0) in paths and ("root", "$$k", "$pairs", 0, 1) in paths
    assert ("root", "items", "$array", 17, "name") in paths
    assert ("root", "tags", "$set", 0) not in paths  # the leaf placeholder, met before
    assert len(paths) == len(set(paths))


def test_walk_and_to_plain_go_deeper_than_the_recursion_limit():
    depth = 3 * sys.getrecursionlimit()
    # Array 1 holds array 3, which holds array 4, ..., to an empty one: depth + 1 arrays
    # (the class description is object 2).
    objects = [array(3), ARRAY] + [array(n + 1) for n in range(3, depth + 2)] + [array()]
    top = arcsift.load(keyed_archive(objects))
    assert sum(1 for _ in arcsift.walk(top)) == 1 + depth + 1
    plain = arcsift.to_plain(top)["root"]
    levels = 0
    while plain:
        plain = plain[0]
        levels += 1
    assert levels == depth


def test_find_by_class_and_key():
    views = [class_info("MyView", "NSView", "NSResponder"), class_info("NSView", "NSResponder")]
    objects = [array(3, 4, 5), ARRAY, {"$class": UID(6), "frame": "a"},
               {"$class": UID(7), "frame": "b"}, {"$class": UID(8), "frame": "c"}] + views + [
                   class_info("Label")]
    top = arcsift.load(keyed_archive(objects))
    assert [(path, value.class_name) for path, value in arcsift.find(top, "MyView")] == [
        (("root", 0), "MyView")]
    assert [value for _, value in arcsift.find(top, key="frame")] == ["a", "b", "c"]
    assert [value for _, value in arcsift.find(top, "Label", "frame")] == ["c"]
    # A superclass finds its subclasses by their chains.
    assert [value["frame"] for _, value in arcsift.find(top, "NSResponder")] == ["a", "b"]
    assert [value for _, value in arcsift.find(top, "NSView", "frame")] == ["a", "b"]
    with pytest.raises(TypeError):
        arcsift.find(top)


# ---- class chains ----

def test_class_chains_are_each_placeholders_own_description():
    # Two descriptions of one name with other chains, and one without $classes.
    objects = [array(3, 4, 5, 3), ARRAY, {"$class": UID(6)}, {"$class": UID(7)},
               {"$class": UID(8)}, class_info("MyView", "NSView", "NSResponder"),
               {"$classname": "MyView", "$classes": ["MyView", "Other"]},
               {"$classname": "Bare"}]
    data = keyed_archive(objects)
    views = arcsift.load(data)["root"]
    assert [view.class_chain for view in views] == [
        ("MyView", "NSView", "NSResponder", "NSObject"), ("MyView", "Other"), (),
        ("MyView", "NSView", "NSResponder", "NSObject")]
    assert [view.class_name for view in views] == ["MyView", "MyView", "Bare", "MyView"]
    twin = pickle.loads(pickle.dumps(views[1], protocol=0))
    assert twin.class_chain == ("MyView", "Other")
    done = subprocess.run([program("ARCSIFT_JSON"), "--class-chains", "-"], input=data,
                          capture_output=True)
    written = json.loads(done.stdout)["root"]
    assert [list(item)[:3] for item in written[:3]] == [["$class", "$classes", "$id"]] * 3
    assert [item["$classes"] for item in written[:3]] == [
        ["MyView", "NSView", "NSResponder", "NSObject"], ["MyView", "Other"], []]
    assert written[3] == {"$ref": 3}
    assert "$classes" not in json.loads(subprocess.run(
        [program("ARCSIFT_JSON"), "-"], input=data, capture_output=True).stdout)["root"][0]
    assert arcsift.to_json(data, class_chains=True) == done.stdout.decode()
    assert "$classes" not in arcsift.to_json(data)


# ---- dates ----

def exact_datetime(seconds):
    micro = round(Fraction(seconds) * 10**6)  # exact, ties to even
    return EPOCH + datetime.timedelta(microseconds=micro)


def date_of(seconds):
    return arcsift.load(keyed_archive([{"NS.time": seconds, "$class": UID(2)},
                                       class_info("NSDate")]))["root"]


@pytest.mark.parametrize("seconds", [
    148812491847.317169189,      # year 6716
    -9000000000.0000001,         # year 1715 - 1
    -9100000000.123456789,       # before 1715
    9100000000.987654321,        # after 2286
    250000000000.5000005,        # year 9923
    -63113904000.0 + 0.0000005,  # the first microseconds of year 1
    0.0000005, 0.0000015, -0.0000005, 1e-300, 0.0,
])
def test_dates_are_the_nearest_microsecond(seconds):
    assert date_of(seconds) == exact_datetime(seconds)


def test_random_dates_far_from_2001_are_the_nearest_microsecond():
    chooser = random.Random(20)
    values = [chooser.uniform(-6.3e10, 2.5e11) for _ in range(2000)] + [
        chooser.uniform(-1e4, 1e4) for _ in range(500)]
    objects = [array(*range(3, 3 + len(values))), ARRAY] + [
        {"NS.time": value, "$class": UID(3 + len(values))} for value in values] + [
            class_info("NSDate")]
    loaded = arcsift.load(keyed_archive(objects))
    assert loaded["root"] == [exact_datetime(value) for value in values]
    # The JSON's text of each, finer than the datetime, through to_plain.
    assert arcsift.to_plain(loaded) == json.loads(arcsift.to_json(keyed_archive(objects)))


# ---- pickling ----

def test_every_value_class_pickles_at_every_protocol_with_its_cycles():
    base = arcsift.URL("http://x/")
    chain = arcsift.URL("a", arcsift.URL("b/", base))
    for _ in range(3000):
        chain = arcsift.URL("c/", chain)
    own = arcsift.Set([1])
    own.append(own)
    pairs = arcsift.Pairs([(("k",), 1)])
    pairs.append((2, pairs))
    loop = []
    loop.append(loop)
    node = arcsift.load(keyed_archive([{"$class": UID(2), "me": UID(1)}, NODE]))["root"]
    values = [arcsift.URL("b", base), chain, arcsift.ClassObject("K"), arcsift.Date(1e300),
              arcsift.UID(7), arcsift.Other("X"), own, pairs, loop, node,
              arcsift.OrderedSet(("z", "a")), arcsift.load(EXAMPLE)]
    def relatives(url):
        found = []
        while url is not None:
            found.append(url.relative)
            url = url.base
        return found
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        twins = pickle.loads(pickle.dumps(values, protocol=protocol))
        assert twins[0] == values[0] and twins[2:5] == values[2:5]
        assert relatives(twins[1]) == relatives(chain)
        assert type(twins[5]) is arcsift.Other and twins[5].class_name == "X"
        assert type(twins[6]) is arcsift.Set
        assert twins[6][1] is twins[6] and twins[7][1][1] is twins[7] and twins[8][0] is twins[8]
        assert twins[9]["me"] is twins[9]
        assert twins[10] == ("z", "a") and hash(twins[10]) == hash(("z", "a"))
        assert arcsift.to_plain(twins[11]) == arcsift.to_plain(values[11])
        assert twins[11]["root"]["phones"][0]["owner"] is twins[11]["root"]


def test_an_ordered_set_does_not_pickle_its_kept_hash():
    ordered = arcsift.OrderedSet(("a", "b"))
    hash(ordered)
    assert "_hash" not in pickle.dumps(ordered, protocol=2).decode("latin-1")


# ---- python -m arcsift ----

@pytest.mark.parametrize("arguments", [
    [EXAMPLE], ["--indent", "2", EXAMPLE], ["--lines", EXAMPLE], [EXAMPLE, EXAMPLE],
    ["--no-nested", EXAMPLE], ["--class-chains", "-i", "3", EXAMPLE], ["/nonexistent", EXAMPLE],
    ["--indent", "99", EXAMPLE],
    ["--bogus"], [], ["--help"], ["--version"], [os.path.join(ROOT, "README.md")],
])
def test_python_m_arcsift_is_arcsift_json(arguments):
    expected = subprocess.run([program("ARCSIFT_JSON"), *arguments], capture_output=True,
                              stdin=subprocess.DEVNULL)
    got = subprocess.run([sys.executable, "-m", "arcsift", *arguments], capture_output=True,
                         stdin=subprocess.DEVNULL)
    assert (got.returncode, got.stdout, got.stderr) == (expected.returncode, expected.stdout,
                                                       expected.stderr)


# ---- the native part under another Python ----

def package_copy(tmp_path, tag):
    """The package with its native part renamed for another Python's tag."""
    source = os.path.dirname(arcsift.__file__)
    target = tmp_path / "arcsift"
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
    for native in glob.glob(str(target / "_arcsift.*")):
        os.rename(native, str(target / ("_arcsift.%s.so" % tag)))
    return tmp_path


def test_a_native_part_for_another_python_is_named_in_the_import_error(tmp_path):
    folder = package_copy(tmp_path, "cpython-399-x86_64-linux-gnu")
    done = subprocess.run([sys.executable, "-c", "import arcsift"], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=str(folder)))
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: arcsift's native part was built for CPython 3.99 "
                           "(_arcsift.cpython-399-x86_64-linux-gnu.so), not for this Python, "
                           "CPython %d.%d" % sys.version_info[:2])
    assert "circular import" not in done.stderr


def other_python():
    """An interpreter of another minor version: on the path, or one pyenv installed."""
    candidates = [shutil.which("python3.%d" % minor) for minor in range(8, 15)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    for path in filter(None, candidates):
        done = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"],
                              capture_output=True, text=True)
        if done.returncode == 0 and int(done.stdout) != sys.version_info[1]:
            return path, int(done.stdout)
    pytest.skip("no Python of another minor version here")


def test_another_python_is_told_which_python_the_module_was_built_for():
    path, _ = other_python()
    folder = os.path.dirname(os.path.dirname(arcsift.__file__))
    done = subprocess.run([path, "-c", "import arcsift"], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=folder))
    assert done.returncode == 1
    assert ("built for CPython %d.%d" % sys.version_info[:2]) in done.stderr


# ---- help and types ----

def test_help_is_short_and_every_function_says_what_it_takes_returns_and_raises():
    text = pydoc.render_doc(arcsift, renderer=pydoc.plaintext)
    assert len(text.splitlines()) < 400
    for name in ("load", "to_json", "tree", "to_plain", "walk", "find"):
        doc = getattr(arcsift, name).__doc__
        assert "Raises" in doc or "raises" in doc, name


def python_blocks(markdown):
    return re.findall(r"```python\n(.*?)```", markdown, re.S)


def run_mypy(tmp_path, source):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (scripts/install-deps installs it)")
    checked = tmp_path / "checked.py"
    checked.write_text(source)
    package = os.path.dirname(os.path.dirname(arcsift.__file__))
    # Third-party modules of the examples (pandas) need not be installed.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--ignore-missing-imports",
                           "--cache-dir", str(tmp_path / "cache"), str(checked)],
                          capture_output=True, text=True, env=dict(os.environ, MYPYPATH=package),
                          cwd=str(tmp_path))


def test_the_stubs_and_the_documented_examples_pass_mypy(tmp_path):
    with open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8") as file:
        blocks = python_blocks(file.read())
    assert blocks
    # Each block on its own, as a function, so that names of one do not meet another's.
    source = "".join("def example_%d() -> None:\n%s\n" % (
        index, "".join("    " + line + "\n" for line in block.splitlines()))
        for index, block in enumerate(blocks))
    done = run_mypy(tmp_path, "import arcsift\n" + source)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_documented_examples_run(monkeypatch, capsys):
    with open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8") as file:
        blocks = python_blocks(file.read())
    monkeypatch.chdir(ROOT)
    ran = 0
    for block in blocks:
        if "import pandas" in block:
            try:
                import pandas  # noqa: F401
            except ImportError:
                continue
        exec(compile(block, "docs/python.md", "exec"), {})
        ran += 1
    assert ran >= len(blocks) - 1
    assert "('root', 'phones', 0) home" in capsys.readouterr().out


def test_mypy_finds_a_misuse_through_the_stubs(tmp_path):
    done = run_mypy(tmp_path, "import arcsift\n"
                              "text: bytes = arcsift.tree('x')\n"
                              "arcsift.load('x', nested=1, indent=2)\n"
                              "def chain(view: arcsift.Object) -> list[str]:\n"
                              "    return view.class_chain\n")
    assert done.returncode == 1
    assert 'Incompatible return value type (got "Tuple[str, ...]"' in done.stdout
    assert 'Incompatible types in assignment (expression has type "str"' in done.stdout
    assert 'Unexpected keyword argument "indent"' in done.stdout
