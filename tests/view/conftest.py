"""Shared helpers of arcsift-view's tests: keyed archives built with plistlib, the
programs (their paths come from the test registration's environment), pages written into
a temporary folder, and one headless Chromium for the browser tests."""
import base64
import datetime
import json
import os
import plistlib
import shutil
import subprocess
import zlib

import pytest

UID = plistlib.UID
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.normpath(os.path.join(ROOT, "..", "shared", "fixtures"))
HOSTILE = "</script><script>alert(1)</script>"
MARKUP_CLASS = "<img src=x onerror=alert`2`>"


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip("%s does not name the built program" % variable)
    return path


def run(variable, *arguments, stdin=None):
    """(status, stdout bytes, stderr text) of one of the built programs."""
    done = subprocess.run([program(variable), *arguments], capture_output=True, input=stdin)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class Archive:
    """A keyed archive under construction: objects are added in order after "$null"."""

    def __init__(self):
        self.objects = ["$null"]
        self.classes = {}

    def add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def reserve(self):
        return self.add(None)

    def cls(self, name, *superclasses):
        if name not in self.classes:
            self.classes[name] = self.add(
                {"$classname": name, "$classes": [name, *superclasses, "NSObject"]})
        return self.classes[name]

    def instance(self, class_name, /, **keys):
        return self.add({"$class": self.cls(class_name), **keys})

    def array(self, items):
        return self.add({"$class": self.cls("NSArray"), "NS.objects": list(items)})

    def dictionary(self, pairs):
        return self.add({"$class": self.cls("NSDictionary"),
                         "NS.keys": [key for key, _ in pairs],
                         "NS.objects": [value for _, value in pairs]})

    def date(self, when):
        reference = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
        return self.add({"$class": self.cls("NSDate"), "NS.time": (when - reference).total_seconds()})

    def bytes(self, top):
        return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000,
                               "$top": top, "$objects": self.objects},
                              fmt=plistlib.FMT_BINARY, sort_keys=False)


def png(width=2, height=1, noise=False):
    """A valid RGB PNG of one colour, or of random pixels (which do not compress)."""
    def part(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    rows = b"".join(b"\x00" + (os.urandom(3 * width) if noise else b"\xd0\x40\x20" * width)
                    for _ in range(height))
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\x00\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", header) + part(b"IDAT", zlib.compress(rows))
            + part(b"IEND", b""))


def library_archive():
    """The graph most browser tests look at: a Library of two books that share one author
    (a placeholder met twice), a cover image, a date, a nested archive, hostile text."""
    a = Archive()
    root = a.reserve()
    author = a.instance("Author", name=a.add("Ada"), born=a.date(
        datetime.datetime(1815, 12, 10, 12, 0, 0, 250000, tzinfo=datetime.timezone.utc)))
    first = a.instance("Book", title=a.add("Notes"), author=author)
    second = a.instance("Book", title=a.add("Sketch"), author=author)
    inner = Archive()
    inner_root = inner.reserve()
    inner_shared = inner.instance("Margin", text=inner.add("inside"))
    inner.objects[inner_root.data] = {"$class": inner.cls("Page"), "left": inner_shared,
                                      "right": inner_shared}
    odd = a.instance(MARKUP_CLASS, note=a.add("a class name that holds markup"))
    a.objects[root.data] = {
        "$class": a.cls("Library"),
        "books": a.array([first, second]),
        "cover": png(3, 2),
        "opened": a.date(datetime.datetime(2024, 5, 17, 8, 30, tzinfo=datetime.timezone.utc)),
        "hostile": a.add(HOSTILE),
        "<b>key</b>": a.add("a key that holds markup"),
        "$dollar": a.add("a key that begins with $"),
        "odd": odd,
        "page": inner.bytes({"root": inner_root}),
        "count": 2**60 + 1,
        "ratio": 3.0,
        "labels": a.dictionary([(a.add("red"), a.add("#f00")), (a.add("green"), a.add("#0f0"))]),
        "link": a.add({"$class": a.cls("NSURL"), "NS.relative": a.add("docs/a.html"),
                       "NS.base": a.add({"$class": a.cls("NSURL"), "NS.base": UID(0),
                                         "NS.relative": a.add("https://example.com/")})}),
        "id": a.add({"$class": a.cls("NSUUID"), "NS.uuidbytes": bytes(range(16))}),
    }
    return a.bytes({"root": root})


def long_array_archive(count):
    a = Archive()
    items = [a.add("item %d" % i) for i in range(count)]
    root = a.array(items)
    return a.bytes({"root": root})


@pytest.fixture
def write_page(tmp_path):
    """Writes archives into tmp_path and their page; answers the page's path and the
    archives' paths."""
    def make(files, *options):
        paths = []
        for name, data in files:
            path = tmp_path / name
            path.write_bytes(data)
            paths.append(str(path))
        page = tmp_path / "page.html"
        status, _, errors = run("ARCSIFT_VIEW", *options, *paths, "-o", str(page))
        return page, paths, status, errors
    return make


def browser_problem():
    """Why no headless browser can run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for command in ("chromium", "chromedriver", "jq"):
        if shutil.which(command) is None:
            return "%s is not installed" % command
    return None


@pytest.fixture(scope="session")
def browser():
    problem = browser_problem()
    if problem is not None:
        pytest.skip("no headless browser: " + problem + " (scripts/install-deps installs it)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    yield driver
    driver.quit()


def arcsift_json(path):
    status, out, errors = run("ARCSIFT_JSON", path)
    assert status == 0, errors
    return out


def jq(document, path):
    """What jq finds at `path` in the JSON text `document`, as JSON text."""
    done = subprocess.run(["jq", "-c", path], input=document, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().strip()


def page_data(page):
    """The files of a page with each file's document put back together from its chunks:
    [(meta, document or None)]."""
    import re
    text = page.read_text(encoding="utf-8")
    chunks = {int(number): json.loads(body) for number, body in re.findall(
        r'<script type="application/json" id="c(\d+)">(.*?)</script>', text, re.S)}
    metas = [json.loads(body) for body in re.findall(
        r'<script type="application/json" class="arcsift-file">(.*?)</script>', text, re.S)]

    def value(v):
        # Objects as lists of (key, value) tuples, to keep their order: compare with
        # json.loads(..., object_pairs_hook=list). Test documents are shallow.
        if not isinstance(v, list):
            return v
        tag = v[0]
        if tag == 0:
            return [(v[i], value(v[i + 1])) for i in range(1, len(v), 2)]
        if tag == 1:
            return [value(item) for item in v[1:]]
        if tag == 2:
            return json.loads(v[1])
        if tag == 3:
            return value(chunks[v[1]])
        if tag == 4:
            pieces = [chunks[k] for k in v[2]]
            assert all(piece[0] == (0 if v[1] == 0 else 1) for piece in pieces)
            sizes = [(len(p) - 1) // 2 if v[1] == 0 else len(p) - 1 for p in pieces]
            assert sizes == v[3]
            merged = [pieces[0][0]]
            for piece in pieces:
                merged.extend(piece[1:])
            return value(merged)
        if tag == 5:
            return "".join(chunks[k] for k in v[1])
        raise AssertionError("unknown tag %r" % tag)

    return [(meta, value([3, meta["root"]]) if meta["status"] == 0 else None)
            for meta in metas], chunks, text
