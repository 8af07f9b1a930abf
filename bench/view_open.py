#!/usr/bin/env python3
"""Opens an arcsift-view page in headless Chromium and prints, as one JSON line, how long
its first rows took to show (milliseconds from the start of navigation to the first frame
after the page's script drew them, by the page's clock), how long the whole page took to
load, and, with --unfold, how long unfolding the first row under the document took and how
many rows that drew.

  view_open.py PAGE [--unfold]

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/install-deps)."""
import json
import shutil
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main(argv):
    page, unfold = argv[0], "--unfold" in argv[1:]
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.page_load_strategy = "none"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        driver.get("about:blank")
        driver.get("file://" + page)
        first = None
        while first is None:
            time.sleep(0.005)
            try:
                first = driver.execute_script("return window.arcsiftFirstRows || null")
            except Exception:  # the new document is not there yet
                first = None
        while driver.execute_script("return document.documentElement.dataset.ready || null") is None:
            time.sleep(0.01)
        loaded = driver.execute_script(
            "return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd")
        result = {"first_rows_ms": first, "loaded_ms": loaded}
        if unfold:
            result.update(driver.execute_script("""
              const row = document.querySelectorAll('[role=treeitem]')[1];
              const started = performance.now();
              row.querySelector(':scope > .line > .twisty').click();
              const drawn = row.querySelectorAll(':scope > [role=group] > [role=treeitem]').length;
              return new Promise(done => requestAnimationFrame(() => done({
                unfold_ms: performance.now() - started, children: row.querySelector(
                  ':scope > .line > .summary').textContent, rows_drawn: drawn})));"""))
        print(json.dumps(result))
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv[1:])
