"""The value mapping: one row per archived type, in keyed archives and plain lists built
here with plistlib; identity and cycles."""
import collections.abc
import copy
import datetime
import math
import pickle
import plistlib
import threading
import uuid

import pytest

import arcsift
from conftest import UID, class_info, keyed_archive

UTC = datetime.timezone.utc


def root(*objects):
    return arcsift.load(keyed_archive(list(objects)))["root"]


def wrapped(class_name, fields, *extra):
    """An object of `class_name` with `fields`, its class info at UID 2, then `extra`."""
    return root(dict(fields, **{"$class": UID(2)}), class_info(class_name), *extra)


def lone_surrogate_archive():
    # plistlib cannot write an unpaired surrogate: write a UTF-16 string and patch it.
    data = keyed_archive(["a\u4e00b"])
    return data.replace("a\u4e00b".encode("utf-16-be"), b"\x00a\xd8\x00\x00b")


ROWS = [
    # (name, decoded, expected, type)
    ("string", lambda: root("h\u00e9llo \U0001F600"), "h\u00e9llo \U0001F600", str),
    ("lone surrogate", lambda: arcsift.load(lone_surrogate_archive())["root"], "a\ud800b", str),
    ("integer", lambda: root(-(2**63)), -(2**63), int),
    ("large integer", lambda: root(2**63 - 1), 2**63 - 1, int),
    ("unsigned integer", lambda: root(2**64 - 1), 2**64 - 1, int),
    ("real", lambda: root(0.1), 0.1, float),
    ("boolean", lambda: arcsift.load(keyed_archive([], {"root": True}))["root"], True, bool),
    ("nil", lambda: arcsift.load(keyed_archive([], {"root": UID(0)}))["root"], None,
     type(None)),
    ("NSNull", lambda: wrapped("NSNull", {}), None, type(None)),
    ("array", lambda: wrapped("NSArray", {"NS.objects": [UID(3), UID(4)]}, "a", 7), ["a", 7],
     list),
    ("dictionary", lambda: wrapped("NSDictionary", {"NS.keys": [UID(3), UID(4)],
                                                    "NS.objects": [UID(4), UID(3)]}, "k", 9),
     {"k": 9, 9: "k"}, dict),
    ("unhashable key", lambda: wrapped("NSDictionary", {"NS.keys": [UID(3)],
                                                        "NS.objects": [UID(4)]},
                                       {"NS.objects": [UID(4)], "$class": UID(5)}, "v",
                                       class_info("NSArray")),
     [(["v"], "v")], arcsift.Pairs),
    ("key that is a set of arrays", lambda: wrapped(
        "NSDictionary", {"NS.keys": [UID(5), UID(3)], "NS.objects": [UID(4), UID(4)]},
        {"NS.objects": [UID(6)], "$class": UID(7)}, "v", "first",
        {"NS.objects": [], "$class": UID(8)}, class_info("NSSet"), class_info("NSArray")),
     [("first", "v"), ([[]], "v")], arcsift.Pairs),
    ("set", lambda: wrapped("NSSet", {"NS.objects": [UID(3), UID(4)]}, "a", 2),
     frozenset({"a", 2}), frozenset),
    ("set of unhashable", lambda: wrapped("NSSet", {"NS.objects": [UID(3)]},
                                          {"NS.objects": [], "$class": UID(4)},
                                          class_info("NSArray")), [[]], arcsift.Set),
    ("ordered set", lambda: wrapped("NSOrderedSet", {"NS.objects": [UID(3), UID(4)]}, "z",
                                    "a"), ("z", "a"), arcsift.OrderedSet),
    ("date", lambda: wrapped("NSDate", {"NS.time": 1.5e8 + 0.25}),
     datetime.datetime(2001, 1, 1, tzinfo=UTC) + datetime.timedelta(seconds=1.5e8 + 0.25),
     datetime.datetime),
    ("date before 2001", lambda: wrapped("NSDate", {"NS.time": -63113904000.0}),
     datetime.datetime(1, 1, 1, tzinfo=UTC), datetime.datetime),
    ("date after 9999", lambda: wrapped("NSDate", {"NS.time": 2.6e11}), arcsift.Date(2.6e11),
     arcsift.Date),
    ("data", lambda: wrapped("NSData", {"NS.data": b"\x00\x01"}), b"\x00\x01", bytes),
    ("uuid", lambda: wrapped("NSUUID", {"NS.uuidbytes": bytes(range(16))}),
     uuid.UUID(bytes=bytes(range(16))), uuid.UUID),
    ("url", lambda: wrapped("NSURL", {"NS.base": UID(0), "NS.relative": UID(3)}, "http://x/"),
     arcsift.URL("http://x/"), arcsift.URL),
    ("url with base", lambda: wrapped("NSURL", {"NS.base": UID(3), "NS.relative": UID(4)},
                                      {"NS.base": UID(0), "NS.relative": UID(5),
                                       "$class": UID(2)}, "b/", "http://x/a/"),
     arcsift.URL("b/", arcsift.URL("http://x/a/")), arcsift.URL),
    ("plain uid", lambda: arcsift.load(plistlib.dumps({"u": UID(5)}, fmt=plistlib.FMT_BINARY)),
     {"u": arcsift.UID(5)}, dict),
    ("plain XML list", lambda: arcsift.load(plistlib.dumps([1, "a", b"b"])), [1, "a", b"b"],
     list),
]


@pytest.mark.parametrize("name,decoded,expected,kind", ROWS, ids=[row[0] for row in ROWS])
def test_value_mapping(name, decoded, expected, kind):
    value = decoded()
    assert type(value) is kind
    assert value == expected
    if isinstance(expected, list) and kind is not list:
        assert list(value) == expected


def test_unpaired_surrogate_survives_the_round_trip():
    value = arcsift.load(lone_surrogate_archive())["root"]
    assert value.encode("utf-8", "surrogatepass") == b"a\xed\xa0\x80b"


def test_a_date_is_aware_and_in_utc():
    value = wrapped("NSDate", {"NS.time": 0.0})
    assert value.tzinfo is UTC and value == datetime.datetime(2001, 1, 1, tzinfo=UTC)


def test_a_date_that_is_nan():
    value = wrapped("NSDate", {"NS.time": math.nan})
    assert type(value) is arcsift.Date and math.isnan(value.seconds)


def test_placeholder_has_its_class_number_and_keys_in_file_order():
    value = root({"zeta": UID(3), "alpha": 5, "$class": UID(2)}, class_info("Gadget"), "z")
    assert type(value) is arcsift.Object
    assert (value.class_name, value.uid) == ("Gadget", 1)
    assert list(value) == ["zeta", "alpha"] and list(value.keys()) == ["zeta", "alpha"]
    assert list(value.items()) == [("zeta", "z"), ("alpha", 5)]
    assert list(value.values()) == ["z", 5] and len(value.values()) == 2
    assert isinstance(value.items(), collections.abc.ItemsView)
    assert ("alpha", 5) in value.items() and ("alpha", 6) not in value.items()
    assert value.items() & {("zeta", "z"), ("x", 1)} == {("zeta", "z")}
    assert (value["zeta"], len(value), "alpha" in value, "$class" in value) == ("z", 2, True,
                                                                                 False)
    with pytest.raises(KeyError):
        value["missing"]


def test_placeholders_of_one_class_with_other_keys_keep_their_own():
    # Objects of one class share a table of their keys while the keys are the same; one
    # class with more key sets than it keeps at hand, in turns, and keys in another order.
    shapes = [["a", "b"], ["a", "c"], ["b", "a"], [], ["a", "b", "c"], ["c"], ["d", "a"],
              ["a", "b"], ["a", "b", "c", "d"], ["b", "a"], [], ["a", "c"]]
    objects = [{"NS.objects": [UID(index + 3) for index in range(len(shapes))],
                "$class": UID(2)}, class_info("NSArray")]
    for number, keys in enumerate(shapes):
        objects.append(dict({key: "%s%d" % (key, number) for key in keys},
                            **{"$class": UID(len(shapes) + 3)}))
    objects.append(class_info("Shape"))
    value = root(*objects)
    assert [list(item.items()) for item in value] == [
        [(key, "%s%d" % (key, number)) for key in keys] for number, keys in enumerate(shapes)]
    assert [len(item) for item in value] == [len(keys) for keys in shapes]
    assert all("z" not in item and item.get("z", 0) == 0 for item in value)


def test_placeholders_are_read_only():
    value = root({"n": 1, "$class": UID(2)}, class_info("Fixed"))
    with pytest.raises(AttributeError):
        value.class_name = "Other"
    with pytest.raises(AttributeError):
        value.extra = 1
    with pytest.raises(TypeError):
        value._restore([2])
    with pytest.raises(TypeError):
        value["n"] = 2
    assert (value.class_name, value["n"]) == ("Fixed", 1)


def test_placeholders_are_made_by_load_alone():
    # One made by calling the class would have no keys to look in.
    class Subclass(arcsift.Object):
        __slots__ = ()
    for make in (arcsift.Object, lambda: arcsift.Object.__new__(arcsift.Object), Subclass,
                 lambda: object.__new__(arcsift.Object)):
        with pytest.raises(TypeError):
            make()


def test_the_native_part_refuses_classes_it_cannot_fill():
    from arcsift import _arcsift
    classes = [arcsift.Object, dict, arcsift.Set, arcsift.OrderedSet, arcsift.Date, arcsift.Data,
               arcsift.URL, arcsift.UID, arcsift.ClassObject, arcsift.Other, uuid.UUID,
               arcsift.Archive, arcsift.ArchiveError]
    with pytest.raises(TypeError):
        _arcsift._register(*classes)  # Pairs as a dict
    assert type(root({"NS.keys": [UID(3)], "NS.objects": [UID(3)], "$class": UID(2)},
                     class_info("NSDictionary"), "k")) is dict


@pytest.mark.parametrize("copied", [
    lambda value: pickle.loads(pickle.dumps(value)),
    copy.deepcopy,
], ids=["pickle", "deepcopy"])
def test_placeholders_copy_with_their_cycles(copied):
    value = root({"me": UID(1), "items": UID(3), "$class": UID(2)}, class_info("Node"),
                 {"NS.objects": [UID(1), UID(4)], "$class": UID(5)}, "text",
                 class_info("NSArray"))
    twin = copied(value)
    assert twin is not value and type(twin) is arcsift.Object
    assert (twin.class_name, twin.uid, list(twin)) == ("Node", 1, ["me", "items"])
    assert twin["me"] is twin and twin["items"][0] is twin and twin["items"][1] == "text"


def test_data_holding_a_property_list():
    inner = keyed_archive([{"$class": UID(2), "n": 1}, class_info("Inner")])
    value = wrapped("NSData", {"NS.data": inner})
    assert type(value) is arcsift.Data and value == inner
    assert value.plist["root"].class_name == "Inner" and value.plist["root"]["n"] == 1
    plain = arcsift.load(keyed_archive([inner]), nested=False)["root"]
    assert type(plain) is bytes and plain == inner


def test_top_keys_in_file_order():
    top = arcsift.load(keyed_archive(["a", "b"], {"zz": UID(1), "aa": UID(2), "$x": UID(0)}))
    assert list(top.items()) == [("zz", "a"), ("aa", "b"), ("$x", None)]


def test_xml_keyed_archive():
    data = keyed_archive([{"$class": UID(2), "v": 3}, class_info("Thing")],
                         fmt=plistlib.FMT_XML)
    assert arcsift.load(data)["root"]["v"] == 3


# ---- Identity and cycles ----

def test_shared_objects_are_one_python_object():
    value = root({"NS.objects": [UID(3), UID(3), UID(4), UID(4)], "$class": UID(2)},
                 class_info("NSArray"), {"$class": UID(5), "n": 1}, "shared text",
                 class_info("Part"))
    assert value[0] is value[1] and value[2] is value[3]


def test_shared_data_and_strings_are_one_object():
    inner = keyed_archive(["inside"])
    value = root({"NS.objects": [UID(3), UID(3), UID(4), UID(4)], "$class": UID(2)},
                 class_info("NSArray"), inner, b"plain bytes")
    assert type(value[0]) is arcsift.Data and value[0] is value[1]
    assert value[0].plist == {"root": "inside"}
    assert type(value[2]) is bytes and value[2] is value[3]


def test_a_placeholder_that_refers_to_itself():
    value = root({"me": UID(1), "$class": UID(2)}, class_info("Node"))
    assert value["me"] is value


def test_a_cycle_through_an_array_and_a_dictionary():
    value = root({"items": UID(3), "$class": UID(2)}, class_info("Owner"),
                 {"NS.objects": [UID(4)], "$class": UID(5)},
                 {"NS.keys": [UID(6)], "NS.objects": [UID(1)], "$class": UID(7)},
                 class_info("NSArray"), "owner", class_info("NSDictionary"))
    assert value["items"][0]["owner"] is value


def test_an_array_that_holds_itself_through_a_placeholder():
    value = root({"NS.objects": [UID(3)], "$class": UID(2)}, class_info("NSArray"),
                 {"list": UID(1), "$class": UID(4)}, class_info("Holder"))
    assert value[0]["list"] is value


def test_a_set_that_holds_itself_is_a_set_of_its_members():
    value = root({"NS.objects": [UID(3)], "$class": UID(2)}, class_info("NSSet"),
                 {"set": UID(1), "$class": UID(4)}, class_info("Member"))
    assert type(value) is arcsift.Set
    assert value[0]["set"] is value


def test_a_set_of_placeholders_is_a_frozenset():
    value = root({"NS.objects": [UID(3), UID(4)], "$class": UID(2)}, class_info("NSSet"),
                 {"$class": UID(5)}, {"$class": UID(5)}, class_info("Member"))
    assert type(value) is frozenset and len(value) == 2
    assert {member.uid for member in value} == {3, 4}


def test_deep_nesting_does_not_recurse():
    depth = 15000
    objects = [{"NS.objects": [UID(index + 2)], "$class": UID(depth + 1)}
               for index in range(depth - 1)]
    objects.append({"NS.objects": [], "$class": UID(depth + 1)})
    objects.append(class_info("NSArray"))
    value = arcsift.load(keyed_archive(objects))["root"]
    for _ in range(depth - 1):
        value = value[0]
    assert value == []


def test_a_long_chain_of_placeholders_is_made_and_freed_without_recursing():
    # Each placeholder names the one before it, listed in order (so decoding nests two
    # levels deep); once the list is gone, freeing the last one frees the whole chain, which
    # would recurse once per link if it followed the chain on the C stack.
    depth = 200000
    first = 3
    objects = [{"NS.objects": [UID(first + index) for index in range(depth)], "$class": UID(2)},
               class_info("NSArray"), {"$class": UID(first + depth)}]
    objects += [{"previous": UID(first + index - 1), "$class": UID(first + depth)}
                for index in range(1, depth)]
    objects.append(class_info("Link"))
    records = arcsift.load(keyed_archive(objects))["root"]
    last = records[-1]
    assert last["previous"] is records[-2] and records[0].uid == first
    del records
    link, count = last, 1
    while "previous" in link:
        link, count = link["previous"], count + 1
    assert count == depth and link.uid == first
    del link, last


def chain(depth, inner_class, outer_class=None):
    """Collections of `inner_class` nested `depth` deep, under one of `outer_class`."""
    first = 2 if outer_class else 1
    objects = [{"NS.objects": [UID(2)], "$class": UID(depth + 3)}] if outer_class else []
    objects += [{"NS.objects": [UID(first + index + 1)], "$class": UID(first + depth)}
                for index in range(depth - 1)]
    objects.append({"NS.objects": [], "$class": UID(first + depth)})
    objects.append(class_info(inner_class))
    if outer_class:
        objects.append(class_info(outer_class))
    return keyed_archive(objects)


@pytest.mark.parametrize("inner,outer", [("NSOrderedSet", "NSSet"), ("NSSet", "NSSet"),
                                         ("NSOrderedSet", "NSOrderedSet")])
def test_deep_sets_hash_without_recursing(inner, outer):
    # On a thread with a small stack: hashing through every level would overflow it.
    data = chain(15000, inner, outer)
    results = []
    threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=lambda: results.append(arcsift.load(data)["root"]))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    (value,) = results
    assert len(value) == 1 and isinstance(hash(value), int)
