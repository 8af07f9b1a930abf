"""The shared corpus through the module: load, to_json and tree give what the programs
give for each file."""
import base64
import datetime
import json
import os
import uuid

import pytest

import arcsift
from conftest import FIXTURES, corpus_files, run_program

FILES = corpus_files()
if not FILES:
    pytest.skip("no shared corpus beside the project", allow_module_level=True)


def expected(folder, name, suffix):
    path = os.path.join(FIXTURES, "expected", "%s--%s.%s" % (folder, name, suffix))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_to_json_is_the_program_output(folder, name, path):
    status, output, errors = run_program("ARCSIFT_JSON", path)
    if status == 0:
        assert arcsift.to_json(path).encode() == output
        assert arcsift.to_json(path, indent=2).encode() == run_program(
            "ARCSIFT_JSON", "--indent", "2", path)[1]
        arcsift.load(path)
    else:
        for call in (arcsift.to_json, arcsift.load):
            with pytest.raises(arcsift.ArchiveError) as raised:
                call(path)
            assert raised.value.status == status
            assert "arcsift-json: " + raised.value.message + "\n" == errors


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_tree_is_the_expected_output(folder, name, path):
    status = expected(folder, name, "status")
    if status is None or int(status) != 0:
        pytest.skip("no expected tree for this file")
    tree = arcsift.tree(path)
    assert tree.encode("utf-8", "surrogatepass") == expected(folder, name, "out")


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_a_tree_that_fails_fails_as_the_program(folder, name, path):
    status, output, errors = run_program("ARCSIFT_TREE", path)
    if status == 0:
        assert arcsift.tree(path).encode("utf-8", "surrogatepass") == output
        return
    if status == 1 and "cannot decode object of class (" in errors:
        # The program's restart fails on a class name; the library decodes in one pass.
        assert arcsift.tree(path) != ""
        return
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.tree(path)
    assert (raised.value.status, "arcsift: " + raised.value.message + "\n") == (status, errors)


def as_json(value, seen):
    """`value` as arcsift-json maps it, from the Python objects alone: a check that load
    keeps every value, key, order and shared placeholder that the JSON output shows. Sets
    are compared without their order (a frozenset has none), dates to the microsecond."""
    escape = lambda key: "$" + key if key.startswith("$") else key
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        if value != value:
            return {"$real": "nan"}
        if value in (float("inf"), float("-inf")):
            return {"$real": "inf" if value > 0 else "-inf"}
        return value
    if isinstance(value, arcsift.Object):
        if value in seen:
            return {"$ref": value.uid}
        seen.add(value)
        result = {"$class": value.class_name, "$id": value.uid}
        for key, item in value.items():
            result[escape(key)] = as_json(item, seen)
        return result
    if isinstance(value, datetime.datetime):
        return {"$date": Moment((value - EPOCH).total_seconds())}
    if isinstance(value, arcsift.Date):
        return {"$date": value.seconds}
    if isinstance(value, bytes):
        result = {"$data": base64.b64encode(value).decode()}
        if isinstance(value, arcsift.Data):
            result["$plist"] = as_json(value.plist, set())
        return result
    if isinstance(value, uuid.UUID):
        return {"$uuid": str(value).upper()}
    if isinstance(value, arcsift.URL):
        result = {"$url": value.relative}
        if value.base is not None:
            result["$base"] = as_json(value.base, seen)
        return result
    if isinstance(value, arcsift.UID):
        return {"$uid": value.value}
    if isinstance(value, arcsift.ClassObject):
        return {"$classObject": value.name}
    if isinstance(value, arcsift.OrderedSet):
        return {"$orderedSet": [as_json(item, seen) for item in value]}
    if isinstance(value, (frozenset, arcsift.Set)):
        return {"$set": sorted_members([as_json(item, seen) for item in value])}
    if isinstance(value, arcsift.Pairs):
        return {"$pairs": [[as_json(key, seen), as_json(item, seen)] for key, item in value]}
    if isinstance(value, dict):
        if all(isinstance(key, str) for key in value):
            return {escape(key): as_json(item, seen) for key, item in value.items()}
        return {"$pairs": [[as_json(key, seen), as_json(item, seen)]
                           for key, item in value.items()]}
    if isinstance(value, list):
        return [as_json(item, seen) for item in value]
    raise TypeError(type(value))


def sorted_members(members):
    return sorted(members, key=lambda member: json.dumps(
        member, sort_keys=True, default=lambda moment: round(moment.seconds, 3)))


class ContainerCycle(Exception):
    """A cycle through containers only: as_json would not end on it."""


def anchors_of(node, found):
    """Every anchored object ({"$id": N, ...} that is not a placeholder) of one document,
    by N; a "$plist" is a document of its own."""
    if isinstance(node, list):
        for item in node:
            anchors_of(item, found)
    elif isinstance(node, dict):
        if "$id" in node and "$class" not in node:
            found[node["$id"]] = node
        for key, item in node.items():
            if key != "$plist":
                anchors_of(item, found)
    return found


def resolved(node, anchors=None, open_ids=(), placeholders=None):
    """The document with every anchored object written in full at each place (a $ref to a
    placeholder kept after the placeholder's first place), as as_json expands the graph."""
    if anchors is None:
        anchors, placeholders = anchors_of(node, {}), set()
    if isinstance(node, list):
        return [resolved(item, anchors, open_ids, placeholders) for item in node]
    if not isinstance(node, dict):
        return node
    if list(node) == ["$ref"] and node["$ref"] in anchors:
        if node["$ref"] in open_ids:
            raise ContainerCycle()
        return resolved(anchors[node["$ref"]], anchors, open_ids, placeholders)
    if "$class" in node:
        if node["$id"] in placeholders:
            return {"$ref": node["$id"]}
        placeholders.add(node["$id"])
        return {key: resolved(item, anchors, (), placeholders) for key, item in node.items()}
    if "$id" in node:
        open_ids = open_ids + (node["$id"],)
        node = {key: item for key, item in node.items() if key != "$id"}
        if list(node) == ["$array"]:
            node = node["$array"]
        return resolved(node, anchors, open_ids, placeholders)
    return {key: resolved(item) if key == "$plist" else resolved(item, anchors, open_ids, placeholders)
            for key, item in node.items()}


def normalized(document):
    """The program's JSON with dates as seconds and sets without order, as as_json
    writes them."""
    if isinstance(document, list):
        return [normalized(item) for item in document]
    if not isinstance(document, dict):
        return document
    if list(document) == ["$date"] and isinstance(document["$date"], str):
        whole, _, fraction = document["$date"].rstrip("Z").partition(".")
        moment = datetime.datetime.fromisoformat(whole + "+00:00")
        return {"$date": Moment((moment - EPOCH).total_seconds() + float("0." + (fraction or "0")))}
    if list(document) == ["$set"]:
        return {"$set": sorted_members([normalized(item) for item in document["$set"]])}
    return {key: normalized(item) for key, item in document.items()}


EPOCH = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)


class Moment:
    """Seconds since 2001, equal within the microsecond a datetime rounds to."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __eq__(self, other):
        return isinstance(other, Moment) and abs(self.seconds - other.seconds) <= 1e-6

    def __repr__(self):
        return "Moment(%r)" % self.seconds


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_load_holds_what_the_json_shows(folder, name, path):
    status, output, _ = run_program("ARCSIFT_JSON", path)
    if status != 0:
        pytest.skip("the file does not decode")
    try:
        document = resolved(json.loads(output))
    except ContainerCycle:
        pytest.skip("a cycle through containers only, which as_json does not end on")
    assert as_json(arcsift.load(path), set()) == normalized(document)


def json_anchors_shared_containers():
    """Whether arcsift-json writes a shared container once, with "$id" (docs/json.md's
    identity rule), which to_plain follows."""
    from conftest import UID, class_info, keyed_archive
    probe = keyed_archive([{"NS.objects": [UID(3), UID(3)], "$class": UID(2)},
                           class_info("NSArray"),
                           {"NS.objects": [UID(4)] * 17, "$class": UID(2)}, "x"])
    return '"$array"' in arcsift.to_json(probe)


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_to_plain_is_the_json(folder, name, path):
    status, output, _ = run_program("ARCSIFT_JSON", path)
    if status != 0:
        pytest.skip("the file does not decode")
    if not json_anchors_shared_containers():
        pytest.xfail("arcsift-json writes shared containers at each place: no identity rule")
    assert arcsift.to_plain(arcsift.load(path)) == json.loads(output)
