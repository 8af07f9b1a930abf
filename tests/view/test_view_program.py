"""arcsift-view as a program: its command line, statuses and messages, and the page it
writes, read back without a browser: the chunks put together give arcsift-json's document."""
import json
import os
import re

import pytest

from conftest import (FIXTURES, HOSTILE, MARKUP_CLASS, Archive, arcsift_json, library_archive,
                      long_array_archive, page_data, run)

USAGE = "usage: arcsift-view [OPTIONS] FILE... [-o PAGE.html]\n"
TRY = "Try 'arcsift-view --help' for more information.\n"


def loads(text):
    return json.loads(text, object_pairs_hook=list)


@pytest.mark.parametrize("arguments, problem", [
    ([], "no file operand"),
    (["--frobnicate", "x"], "unknown option: --frobnicate"),
    (["-q", "x"], "unknown option: -q"),
    (["x", "-o"], "option needs a value: -o"),
    (["x", "--title"], "option needs a value: --title"),
    (["--no-nested=1", "x"], "option takes no value: --no-nested"),
])
def test_usage_errors(arguments, problem):
    status, out, errors = run("ARCSIFT_VIEW", *arguments)
    assert (status, out, errors) == (64, b"", "arcsift-view: " + problem + "\n" + USAGE + TRY)


def test_help_and_version():
    status, out, errors = run("ARCSIFT_VIEW", "--help")
    assert status == 0 and errors == "" and out.decode().startswith(USAGE)
    assert b"--no-nested" in out and b"--title" in out
    status, out, _ = run("ARCSIFT_VIEW", "-V")
    assert status == 0 and re.fullmatch(rb"arcsift-view \d+\.\d+\.\d+\n", out)


def test_page_holds_arcsift_json_document_exactly(write_page):
    page, paths, status, errors = write_page([("library.bplist", library_archive())])
    assert (status, errors) == (0, "")
    files, chunks, text = page_data(page)
    assert len(files) == 1 and files[0][0]["status"] == 0 and files[0][0]["keyed"] is True
    assert files[0][1] == loads(arcsift_json(paths[0]))
    # Numbers JavaScript cannot hold exactly, and reals, keep the document's text.
    assert '[2,"1152921504606846977"]' in text and '[2,"3.0"]' in text


def test_large_values_are_cut_and_put_back_whole(write_page):
    a = Archive()
    # A string past the 4 MiB part size, with escapes, markup and multi-byte characters
    # at every offset, and an array of 30,000 members (pieces of 64 KiB).
    text = ("\u00e9<\n\"\\\U0001F600x" * 700_000)[:4_500_001]
    items = [a.add("item %d" % i) for i in range(30_000)]
    root = a.add({"$class": a.cls("Holder"), "text": a.add(text), "items": a.array(items)})
    page, paths, status, errors = write_page([("large.bplist", a.bytes({"root": root}))])
    assert (status, errors) == (0, "")
    files, chunks, page_text = page_data(page)
    assert files[0][1] == loads(arcsift_json(paths[0]))
    assert any(isinstance(v, list) and v[:2] == [4, 1] and len(v[2]) > 3 for v in chunks.values())
    assert any(isinstance(v, list) and v[:1] == [5] and len(v[1]) >= 2 for v in chunks.values())
    # No chunk is much larger than its share: the largest is a string part.
    bodies = re.findall(r'<script type="application/json" id="c\d+">(.*?)</script>', page_text, re.S)
    assert max(len(body.encode()) for body in bodies) < 4 * 1024 * 1024 * 1.6


def test_hostile_text_never_appears_as_markup(write_page):
    page, _, status, _ = write_page([("library.bplist", library_archive())], "--title",
                                    "<script>alert(3)</script> & co")
    assert status == 0
    text = page.read_text(encoding="utf-8")
    assert HOSTILE not in text and MARKUP_CLASS not in text and "<b>key</b>" not in text
    assert "<title>&lt;script&gt;alert(3)&lt;/script&gt; &amp; co</title>" in text
    # Only the page's own elements: one executed script, the style, the data blocks.
    assert len(re.findall(r"<script>", text)) == 1
    for body in re.findall(r'<script type="application/json"[^>]*>(.*?)</script>', text, re.S):
        assert "<" not in body
    policy = re.search(r'http-equiv="Content-Security-Policy" content="([^"]*)"', text).group(1)
    assert re.fullmatch(r"default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; "
                        r"style-src 'sha256-[A-Za-z0-9+/]{43}='; img-src data: blob:; "
                        r"base-uri 'none'; form-action 'none'", policy)


def test_several_files_each_with_its_status(write_page, tmp_path):
    (tmp_path / "junk.bin").write_bytes(b"not a property list at all")
    good = ("library.bplist", library_archive())
    _, paths, _, _ = write_page([good])
    missing = str(tmp_path / "missing.plist")
    page = tmp_path / "several.html"
    status, _, errors = run("ARCSIFT_VIEW", paths[0], str(tmp_path / "junk.bin"), missing,
                            "-o", str(page))
    assert status == 66
    files, _, _ = page_data(page)
    assert [meta["status"] for meta, _ in files] == [0, 65, 66]
    assert files[0][1] == loads(arcsift_json(paths[0]))
    # Messages as arcsift-json writes them, on standard error and in the page.
    json_status, _, json_errors = run("ARCSIFT_JSON", str(tmp_path / "junk.bin"))
    assert json_status == 65
    assert files[1][0]["message"] == json_errors.strip().split(": ", 1)[1]
    assert files[2][0]["message"] == missing + ": No such file or directory"
    assert errors.splitlines() == ["arcsift-view: " + files[1][0]["message"],
                                   "arcsift-view: " + files[2][0]["message"]]


def test_no_nested_leaves_data_as_data(write_page):
    page, paths, _, _ = write_page([("library.bplist", library_archive())], "--no-nested")
    files, _, _ = page_data(page)
    document = dict(dict(files[0][1])["root"])
    assert [key for key, _ in document["page"]] == ["$data"]
    assert "$plist" in dict(dict(dict(loads(arcsift_json(paths[0])))["root"])["page"])


def test_standard_output_and_unwritable_page(tmp_path):
    path = tmp_path / "a.bplist"
    path.write_bytes(long_array_archive(3))
    status, out, errors = run("ARCSIFT_VIEW", str(path))
    assert status == 0 and errors == "" and out.startswith(b"<!DOCTYPE html>\n")
    status, out, errors = run("ARCSIFT_VIEW", str(path), "-o", str(tmp_path / "no" / "page.html"))
    assert (status, out) == (74, b"")
    assert errors == "arcsift-view: %s: No such file or directory\n" % (tmp_path / "no" / "page.html")
    if os.path.exists("/dev/full"):
        status, _, errors = run("ARCSIFT_VIEW", str(path), "-o", "/dev/full")
        assert (status, errors) == (74, "arcsift-view: write error: No space left on device\n")


def corpus():
    found = []
    for folder in ("real", "gnustep"):
        directory = os.path.join(FIXTURES, folder)
        if os.path.isdir(directory):
            found += [os.path.join(directory, name) for name in sorted(os.listdir(directory))
                      if name != "SOURCES.tsv"]
    return found


def test_corpus_pages_hold_arcsift_json_documents(tmp_path):
    paths = corpus()
    if not paths:
        pytest.skip("the shared corpus (../shared/fixtures) is absent")
    page = tmp_path / "corpus.html"
    status, _, _ = run("ARCSIFT_VIEW", *paths, "-o", str(page))
    files, _, _ = page_data(page)
    assert len(files) == len(paths)
    worst = 0
    for path, (meta, document) in zip(paths, files):
        json_status, out, json_errors = run("ARCSIFT_JSON", path)
        worst = max(worst, json_status)
        assert meta["status"] == json_status, path
        if json_status == 0:
            assert document == loads(out), path
        else:
            assert meta["message"] == json_errors.strip().split(": ", 1)[1], path
    assert status == worst


def test_standard_input_is_named_as_arcsift_json_names_it(tmp_path):
    archive = library_archive()
    page = tmp_path / "stdin.html"
    status, _, errors = run("ARCSIFT_VIEW", "-", "-o", str(page), stdin=archive)
    assert (status, errors) == (0, "")
    (tmp_path / "library.bplist").write_bytes(archive)
    files, _, _ = page_data(page)
    assert files[0][0]["name"] == "-"
    assert files[0][1] == loads(arcsift_json(str(tmp_path / "library.bplist")))
    status, _, errors = run("ARCSIFT_VIEW", "-", "-o", str(page), stdin=b"junk")
    json_status, _, json_errors = run("ARCSIFT_JSON", "-", stdin=b"junk")
    assert (status, errors) == (json_status, json_errors.replace("arcsift-json:", "arcsift-view:"))


def test_a_page_named_like_its_input_is_written_after_the_input_is_read(tmp_path):
    path = tmp_path / "library.bplist"
    path.write_bytes(library_archive())
    expected = loads(arcsift_json(str(path)))
    status, _, errors = run("ARCSIFT_VIEW", str(path), "-o", str(path))
    assert (status, errors) == (0, "")
    files, _, _ = page_data(path)
    assert files[0][1] == expected
    assert sorted(os.listdir(tmp_path)) == ["library.bplist"]  # no temporary file left
