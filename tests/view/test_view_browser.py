"""arcsift-view's page in headless Chromium: unfolding by mouse and keyboard, following a
shared object and coming back, search, images from data, jq paths that jq agrees with,
hostile text that stays text, and no request to anything."""
import datetime
import json
import os
import subprocess

import pytest
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import (FIXTURES, HOSTILE, MARKUP_CLASS, Archive, arcsift_json, jq, library_archive,
                      long_array_archive, png)

ROW_BY_KEY = """
const rows = [...document.querySelectorAll('[role=treeitem]')];
return rows.find(r => { const k = r.querySelector(':scope > .line > .key');
  return k && k.textContent === arguments[0] && (!arguments[1] || r.parentElement.closest(
    '[role=treeitem]') === arguments[1]); }) || null;"""
ROW_INFO = """
const r = arguments[0], line = r.querySelector(':scope > .line');
const part = c => { const e = line.querySelector(':scope > .' + c); return e ? e.textContent : null; };
return {key: part('key'), kind: part('kind'), value: part('value'), expanded: r.getAttribute('aria-expanded'),
  path: r.dataset.path || null, id: r.dataset.id || null, highlight: r.classList.contains('highlight'),
  valueTitle: (line.querySelector(':scope > .value') || {}).title || null,
  ref: (line.querySelector(':scope > a.ref') || {}).textContent || null};"""


def open_page(browser, page):
    browser.get(page.as_uri())
    WebDriverWait(browser, 60).until(
        lambda d: d.execute_script("return document.documentElement.dataset.ready === 'true'"))
    browser.get_log("browser")


def row(browser, key, parent=None):
    found = browser.execute_script(ROW_BY_KEY, key, parent)
    assert found is not None, "no row " + key
    return found


def info(browser, element):
    return browser.execute_script(ROW_INFO, element)


def active_info(browser):
    return info(browser, browser.switch_to.active_element)


def click(browser, element, part=None):
    """A click on the element (or its row's part: "key", "twisty"), scrolled clear of the
    page's sticky bar."""
    if part is not None:
        element = element.find_element(By.CSS_SELECTOR, ":scope > .line > ." + part)
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    element.click()


def unfold(browser, element):
    if info(browser, element)["expanded"] == "false":
        click(browser, element, "twisty")
    assert info(browser, element)["expanded"] == "true"


def screenshot(browser, name):
    folder = os.environ.get("ARCSIFT_VIEW_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        browser.save_screenshot(os.path.join(folder, name))


@pytest.fixture
def library_page(write_page):
    page, paths, status, errors = write_page([("library.bplist", library_archive())])
    assert (status, errors) == (0, "")
    return page, paths[0]


def test_unfold_by_mouse_and_keyboard(browser, library_page):
    open_page(browser, library_page[0])
    archive = row(browser, "archive")
    assert info(browser, archive)["expanded"] == "true"
    library = row(browser, "root")
    assert info(browser, library)["kind"] == "Library"
    assert info(browser, library)["id"] == "1"
    unfold(browser, library)
    books = row(browser, "books", library)
    click(browser, books, "key")
    books.send_keys(Keys.ARROW_RIGHT)
    assert info(browser, books)["expanded"] == "true"
    books.send_keys(Keys.ARROW_RIGHT)
    first = active_info(browser)
    assert (first["key"], first["kind"], first["path"]) == ("[0]", "Book", ".root.books[0]")
    browser.switch_to.active_element.send_keys(Keys.ENTER)
    assert active_info(browser)["expanded"] == "true"
    browser.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    assert active_info(browser)["path"] == ".root.books[0].title"
    browser.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
    assert active_info(browser)["path"] == ".root.books[0]"
    browser.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
    assert active_info(browser)["expanded"] == "false"
    assert browser.find_element(By.ID, "path").text == ".root.books[0]"
    # Hovering a row shows its path as well.
    second = row(browser, "[1]", books)
    unfold(browser, second)
    title = row(browser, "title", second)
    ActionChains(browser).move_to_element(title.find_element(By.CSS_SELECTOR, ".key")).perform()
    assert browser.execute_script("return arguments[0].querySelector('.line').title", title) == (
        "jq path: .root.books[1].title")
    screenshot(browser, "unfolded.png")


def test_follow_a_shared_object_and_come_back(browser, library_page):
    open_page(browser, library_page[0])
    library = row(browser, "root")
    unfold(browser, library)
    books = row(browser, "books", library)
    unfold(browser, books)
    second = row(browser, "[1]", books)
    unfold(browser, second)
    reference = row(browser, "author", second)
    assert info(browser, reference)["kind"] == "ref"
    for way_back in ("history", "button"):
        click(browser, reference.find_element(By.CSS_SELECTOR, "a.ref"))
        target = active_info(browser)
        assert target["path"] == ".root.books[0].author"
        assert (target["kind"], target["highlight"]) == ("Author", True)
        assert "#" + target["id"] == info(browser, reference)["ref"].split()[-1]
        if way_back == "history":
            browser.back()
        else:
            browser.find_element(By.ID, "back").click()
        WebDriverWait(browser, 10).until(
            lambda d: active_info(d)["path"] == ".root.books[1].author")
    screenshot(browser, "followed.png")


def test_follow_a_reference_inside_a_nested_archive(browser, library_page):
    open_page(browser, library_page[0])
    library = row(browser, "root")
    unfold(browser, library)
    page = row(browser, "page", library)
    unfold(browser, page)
    nested = row(browser, "property list", page)
    unfold(browser, nested)
    inner_root = row(browser, "root", nested)
    unfold(browser, inner_root)
    right = row(browser, "right", inner_root)
    click(browser, right.find_element(By.CSS_SELECTOR, "a.ref"))
    target = active_info(browser)
    assert (target["path"], target["kind"]) == ('.root.page."$plist".root.left', "Margin")


@pytest.mark.parametrize("query, field, path", [
    ("Author", "class", ".root.books[0].author"),
    ("margin", "class", '.root.page."$plist".root.left'),
    ("sketch", "value", ".root.books[1].title"),
    ("<b>", "key", '.root."<b>key</b>"'),
    ("$dollar", "any", '.root."$$dollar"'),
])
def test_search_lists_paths_and_opens_the_row(browser, library_page, query, field, path):
    open_page(browser, library_page[0])
    box = browser.find_element(By.ID, "query")
    box.clear()
    box.send_keys(query)
    browser.find_element(By.CSS_SELECTOR, "#field option[value=%s]" % field).click()
    browser.find_element(By.ID, "go").click()
    results = browser.find_elements(By.CSS_SELECTOR, "#results button.result")
    assert [r.text for r in results] == [path]
    results[0].click()
    assert active_info(browser)["path"] == path


def test_data_shows_as_image_and_hex(browser, library_page):
    open_page(browser, library_page[0])
    library = row(browser, "root")
    unfold(browser, library)
    cover = row(browser, "cover", library)
    assert info(browser, cover)["value"] == "%d bytes" % len(png(3, 2))
    unfold(browser, cover)
    image = WebDriverWait(browser, 10).until(
        lambda d: d.find_element(By.CSS_SELECTOR, ".preview img"))
    WebDriverWait(browser, 10).until(lambda d: d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth", image) == 3)
    assert browser.execute_script("return arguments[0].naturalHeight", image) == 2
    hex_view = browser.find_element(By.CSS_SELECTOR, ".preview .hex").text
    assert hex_view.startswith("00000000  89 50 4e 47 0d 0a 1a 0a  ") and "|.PNG........IHDR|" in hex_view
    screenshot(browser, "image.png")


def test_every_row_path_finds_its_value_with_jq(browser, library_page):
    page, archive = library_page
    document = arcsift_json(archive)
    open_page(browser, page)
    # Unfold everything, then walk the rows by keyboard, reading each one's path.
    browser.execute_script("""
      for (let round = 0; round < 12; round++) {
        const closed = [...document.querySelectorAll('[role=treeitem][aria-expanded=false]')];
        if (closed.length === 0) break;
        closed.forEach(r => r.querySelector(':scope > .line > .twisty').click());
      }""")
    click(browser, row(browser, "archive"), "key")
    seen = []
    previous = None
    for _ in range(200):
        element = browser.switch_to.active_element
        if element == previous:
            break  # the last row
        previous = element
        seen.append(info(browser, element))
        element.send_keys(Keys.ARROW_DOWN)
    kinds = {entry["kind"] for entry in seen}
    assert {"Library", "Book", "Author", "ref", "string", "integer", "real", "date", "data",
            "dictionary", "array", "url", "uuid"} <= kinds
    for entry in seen:
        found = jq(document, entry["path"])
        kind = entry["kind"]
        if kind == "string":
            assert json.loads(found) == entry["value"], entry
        elif kind in ("integer", "real"):
            assert found == entry["value"] or float(found) == float(entry["value"]), entry
        elif kind == "ref":
            assert json.loads(found) == {"$ref": int(entry["ref"].split("#")[1])}, entry
        elif kind == "url":
            assert json.loads(found)["$url"] == entry["value"], entry
        elif kind == "uuid":
            assert json.loads(found) == {"$uuid": entry["value"]} == {
                "$uuid": "00010203-0405-0607-0809-0A0B0C0D0E0F"}, entry
        elif kind == "date":
            assert json.loads(found)["$date"].replace("T", " ").replace("Z", " UTC") == entry["value"]
        elif kind in ("Library", "Book", "Author", "Margin", "Page", MARKUP_CLASS):
            assert jq(document, entry["path"] + '."$class"') == json.dumps(kind), entry
        elif kind != "hex and text":  # the view of its data row's bytes, at the same place
            assert found not in ("null", ""), entry
    # A date's stored seconds on hover.
    born = [entry for entry in seen if entry["key"] == "born"][0]
    reference = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
    seconds = (datetime.datetime(1815, 12, 10, 12, 0, 0, 250000, tzinfo=datetime.timezone.utc)
               - reference).total_seconds()
    assert born["valueTitle"] == "stored: %r s since 2001-01-01 00:00:00 UTC" % seconds
    assert born["value"] == "1815-12-10 12:00:00.25 UTC"


def test_hostile_text_stays_text_and_nothing_is_requested(browser, library_page):
    page = library_page[0]
    browser.get_log("performance")
    open_page(browser, page)
    library = row(browser, "root")
    unfold(browser, library)
    unfold(browser, row(browser, "odd", library))
    unfold(browser, row(browser, "cover", library))
    WebDriverWait(browser, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".preview img"))
    assert info(browser, row(browser, "hostile", library))["value"] == HOSTILE
    assert info(browser, row(browser, "odd", library))["kind"] == MARKUP_CLASS
    row(browser, "<b>key</b>", library)
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    # No element that the archive's text could have made.
    assert browser.find_elements(By.CSS_SELECTOR, "b, [onerror], [onload]") == []
    assert len(browser.find_elements(By.CSS_SELECTOR, "img")) == len(
        browser.find_elements(By.CSS_SELECTOR, ".preview img")) == 1
    assert len(browser.find_elements(By.CSS_SELECTOR, "script:not([type])")) == 1
    # Every request is the page itself or the data: URL of the image.
    requests = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requests.append(message["params"]["request"]["url"])
    assert requests and requests[0] == page.as_uri()
    assert [url for url in requests[1:] if not url.startswith(("data:", "blob:"))] == []
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_a_container_of_100000_shows_its_first_rows_only(browser, write_page):
    page, _, status, _ = write_page([("long.bplist", long_array_archive(100_000))])
    assert status == 0
    open_page(browser, page)
    root = row(browser, "root")
    assert info(browser, root)["value"] == "100,000 elements"
    unfold(browser, root)
    count = "return arguments[0].querySelectorAll(':scope > [role=group] > [role=treeitem]').length"
    assert browser.execute_script(count, root) == 101  # 100 rows and "show more"
    assert info(browser, row(browser, "[0]", root))["value"] == "item 0"
    more = root.find_element(By.CSS_SELECTOR, ":scope > [role=group] > .control")
    assert "99,900 left" in more.text
    click(browser, more)
    assert browser.execute_script(count, root) == 201
    assert active_info(browser)["value"] == "item 100"


def test_several_files_on_one_page(browser, write_page, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"not a property list")
    good, paths, _, _ = write_page([("library.bplist", library_archive())])
    page = tmp_path / "two.html"
    subprocess.run([os.environ["ARCSIFT_VIEW"], paths[0], str(junk), "-o", str(page)])
    open_page(browser, page)
    sections = browser.find_elements(By.CSS_SELECTOR, "section.file")
    assert len(sections) == 2
    assert sections[0].find_element(By.CSS_SELECTOR, ".status").text == "decoded"
    assert sections[0].find_elements(By.CSS_SELECTOR, "[role=tree]")
    assert sections[1].find_element(By.CSS_SELECTOR, ".status").text == "status 65"
    assert sections[1].find_element(By.CSS_SELECTOR, ".error").text.startswith(
        str(junk) + ": not a property list: ")
    assert sections[1].find_elements(By.CSS_SELECTOR, "[role=tree]") == []


def test_follow_a_reference_into_another_piece_of_a_large_array(browser, write_page):
    # 3,000 records, each naming the one before: the array is cut into pieces, and the
    # record a reference names is in another chunk than the reference, far down the array.
    a = Archive()
    records = []
    for i in range(3000):
        keys = {"label": a.add("record %d" % i)}
        if records:
            keys["previous"] = records[-1]
        records.append(a.instance("Record", **keys))
    page, paths, status, _ = write_page([("records.bplist", a.bytes({"root": a.array(records)}))])
    assert status == 0
    document = arcsift_json(paths[0])
    open_page(browser, page)
    root = row(browser, "root")
    unfold(browser, root)
    for _ in range(3):
        click(browser, root.find_elements(By.CSS_SELECTOR, ":scope > [role=group] > .control")[-1])
    assert browser.execute_script(
        "return arguments[0].querySelectorAll(':scope > [role=group] > [role=treeitem]').length",
        root) == 401
    # The last record, through search: the tree shows the rows around it.
    box = browser.find_element(By.ID, "query")
    box.send_keys("record 2999")
    browser.find_element(By.CSS_SELECTOR, "#field option[value=value]").click()
    browser.find_element(By.ID, "go").click()
    click(browser, browser.find_element(By.CSS_SELECTOR, "#results button.result"))
    assert active_info(browser)["path"] == ".root[2999].label"
    record = row(browser, "[2999]", root)
    unfold(browser, record)
    click(browser, row(browser, "previous", record).find_element(By.CSS_SELECTOR, "a.ref"))
    target = active_info(browser)
    assert (target["path"], target["kind"], target["highlight"]) == (".root[2998]", "Record", True)
    assert json.loads(jq(document, target["path"] + ".label")) == "record 2998"


def test_anchored_containers_link_and_their_paths_hold(browser, write_page):
    # An array of 20 strings named from two places: arcsift-json writes it once in full,
    # {"$id": N, "$array": [...]}, then {"$ref": N}; a dictionary of 20 entries the same.
    a = Archive()
    shared = a.array([a.add("word %d" % i) for i in range(20)])
    table = a.dictionary([(a.add("k%d" % i), a.add(i)) for i in range(20)])
    root = a.instance("Holder", first=shared, second=shared, table=table, again=table)
    page, paths, status, _ = write_page([("anchored.bplist", a.bytes({"root": root}))])
    assert status == 0
    document = arcsift_json(paths[0])
    if jq(document, '.root.second | type == "object" and has("$ref")') != "true":
        pytest.skip("this arcsift-json writes shared containers in full at each place")
    open_page(browser, page)
    holder = row(browser, "root")
    unfold(browser, holder)
    first = row(browser, "first", holder)
    assert (info(browser, first)["kind"], info(browser, first)["value"]) == ("array", "20 elements")
    assert info(browser, first)["id"] is not None
    for name, full in (("second", ".root.first"), ("again", ".root.table")):
        click(browser, row(browser, name, holder).find_element(By.CSS_SELECTOR, "a.ref"))
        assert (active_info(browser)["path"], active_info(browser)["highlight"]) == (full, True)
        browser.back()
    unfold(browser, first)
    element = row(browser, "[3]", first)
    click(browser, element, "key")
    assert active_info(browser)["path"] == '.root.first."$array"[3]'
    assert json.loads(jq(document, '.root.first."$array"[3]')) == "word 3"
    table_row = row(browser, "table", holder)
    unfold(browser, table_row)
    click(browser, row(browser, "k7", table_row), "key")
    assert json.loads(jq(document, active_info(browser)["path"])) == 7


def test_an_image_larger_than_a_string_part_shows_whole(browser, write_page):
    # 5 MB of PNG: its base64 is cut into parts of 4 MiB, which the page joins as a blob.
    image = png(1300, 1000, noise=True)
    a = Archive()
    root = a.instance("Photo", pixels=image)
    page, _, status, _ = write_page([("photo.bplist", a.bytes({"root": root}))])
    assert status == 0
    open_page(browser, page)
    photo = row(browser, "root")
    unfold(browser, photo)
    pixels = row(browser, "pixels", photo)
    assert info(browser, pixels)["value"] == "{:,} bytes".format(len(image))
    unfold(browser, pixels)
    shown = WebDriverWait(browser, 30).until(lambda d: d.find_element(By.CSS_SELECTOR, ".preview img"))
    WebDriverWait(browser, 30).until(lambda d: d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth", shown) == 1300)
    assert browser.execute_script("return arguments[0].src", shown).startswith("blob:")


def test_rows_deeper_than_the_page_nests_open_a_view_of_their_own(browser, write_page):
    depth = 2000
    xml = ('<?xml version="1.0"?><plist version="1.0">' + "<array>" * depth +
           "<string>floor</string>" + "</array>" * depth + "</plist>").encode()
    page, paths, status, _ = write_page([("deep.plist", xml)])
    assert status == 0
    open_page(browser, page)
    browser.find_element(By.ID, "query").send_keys("floor")
    browser.find_element(By.ID, "go").click()
    click(browser, browser.find_element(By.CSS_SELECTOR, "#results button.result"))
    path = active_info(browser)["path"]
    assert path == "." + "[0]" * depth  # jq itself stops at 256 levels
    # The page nests rows at most 150 deep: the row shows in a view that starts above it.
    assert len(browser.find_elements(By.CSS_SELECTOR, "[role=treeitem]")) <= 160
    bar = browser.find_element(By.CSS_SELECTOR, "p.deep")
    assert bar.is_displayed() and "starts deep down" in bar.text
    # Up goes back to the view above: its top row is higher up.
    click(browser, bar.find_element(By.TAG_NAME, "button"))
    above = active_info(browser)["path"]
    assert above is not None and path.startswith(above) and len(above) < len(path) - 3 * 100


def test_a_page_of_the_whole_corpus_shows_every_file(browser, tmp_path):
    paths = []
    for folder in ("real", "gnustep"):
        directory = os.path.join(FIXTURES, folder)
        if os.path.isdir(directory):
            paths += [os.path.join(directory, name) for name in sorted(os.listdir(directory))
                      if name != "SOURCES.tsv"]
    if not paths:
        pytest.skip("the shared corpus (../shared/fixtures) is absent")
    page = tmp_path / "corpus.html"
    subprocess.run([os.environ["ARCSIFT_VIEW"], *paths, "-o", str(page)], capture_output=True)
    open_page(browser, page)
    statuses = browser.execute_script(
        "return [...document.querySelectorAll('section.file .status')].map(e => e.textContent)")
    expected = []
    for path in paths:
        status = subprocess.run([os.environ["ARCSIFT_JSON"], path], capture_output=True).returncode
        expected.append("decoded" if status == 0 else "status %d" % status)
    assert statuses == expected
    # Every row of the first four levels of every file drawn, with no error in the page.
    drawn = browser.execute_script("""
      for (let round = 0; round < 4; round++) {
        document.querySelectorAll('[role=treeitem][aria-expanded=false]').forEach(
          r => r.querySelector(':scope > .line > .twisty').click());
      }
      return document.querySelectorAll('[role=treeitem]').length;""")
    assert drawn > 1000
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
