"""The output bound and file objects of to_json and tree."""
import io
import plistlib

import pytest

import arcsift

from conftest import FIXTURES

ARCHIVE = plistlib.dumps({
    "$archiver": "NSKeyedArchiver", "$version": 100000,
    "$top": {"root": plistlib.UID(1)},
    "$objects": ["$null", {"$class": plistlib.UID(3), "NS.objects": [plistlib.UID(2)] * 3},
                 "caf\u00e9 " * 20000,
                 {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}],
}, fmt=plistlib.FMT_BINARY)


def test_to_json_refuses_a_document_past_its_bound():
    # The bound is on the document in bytes, without its line feed.
    size = len(arcsift.to_json(ARCHIVE).encode("utf-8")) - 1
    assert arcsift.to_json(ARCHIVE, max_output=size).endswith("]}\n")
    with pytest.raises(arcsift.ArchiveError) as caught:
        arcsift.to_json(ARCHIVE, max_output=size - 1)
    assert caught.value.status == 1
    assert str(caught.value.message) == (
        "<bytes>: the JSON would take %d bytes, more than --max-output (%d)" % (size, size - 1))
    assert arcsift.to_json(ARCHIVE, max_output=0) == arcsift.to_json(ARCHIVE)
    with pytest.raises(ValueError):
        arcsift.to_json(ARCHIVE, max_output=-1)


def test_to_json_and_tree_write_to_a_file_object():
    for indent in (None, 2):
        out = io.StringIO()
        assert arcsift.to_json(ARCHIVE, indent, file=out) is None
        assert out.getvalue() == arcsift.to_json(ARCHIVE, indent)
    out = io.StringIO()
    assert arcsift.tree(ARCHIVE, file=out) is None
    assert out.getvalue() == arcsift.tree(ARCHIVE)
    # Nothing of a refused document reaches the file.
    out = io.StringIO()
    with pytest.raises(arcsift.ArchiveError):
        arcsift.to_json(ARCHIVE, max_output=10, file=out)
    assert out.getvalue() == ""


def test_tree_is_bounded_only_when_asked():
    text = arcsift.tree(ARCHIVE)
    size = len(text.encode("utf-8"))
    assert arcsift.tree(ARCHIVE, max_output=size) == text
    with pytest.raises(arcsift.ArchiveError) as caught:
        arcsift.tree(ARCHIVE, max_output=size - 1)
    assert caught.value.status == 1
    assert caught.value.message == (
        "<bytes>: the tree would take more than max_output (%d) bytes" % (size - 1))


def test_a_failing_file_write_reaches_the_caller():
    class Full:
        def write(self, text):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError):
        arcsift.to_json(ARCHIVE, file=Full())
    with pytest.raises(OSError):
        arcsift.tree(ARCHIVE, file=Full())
