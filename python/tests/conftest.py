"""Shared helpers of the module's tests: keyed archives built with plistlib (the XML form
through the archive-writing scripts' own as_xml), the corpus folders, and the programs the
module is compared with (their paths come from the test registration's environment)."""
import os
import plistlib
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from plistforms import as_xml  # noqa: E402

FIXTURES = os.path.normpath(os.path.join(ROOT, "..", "shared", "fixtures"))
UID = plistlib.UID


def keyed_archive(objects, top=None, fmt=plistlib.FMT_BINARY):
    """A keyed archive of `objects` (after "$null", so the first is UID 1), `top` by
    default {"root": UID(1)}; dictionaries keep the order given."""
    archive = {"$archiver": "NSKeyedArchiver", "$version": 100000,
               "$objects": ["$null", *objects], "$top": {"root": UID(1)} if top is None else top}
    if fmt == plistlib.FMT_XML:
        archive = as_xml(archive)
    return plistlib.dumps(archive, fmt=fmt, sort_keys=False)


def class_info(name, *superclasses):
    return {"$classname": name, "$classes": [name, *superclasses, "NSObject"]}


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip("%s does not name the built program" % variable)
    return path


def run_program(variable, *arguments):
    """(status, stdout bytes, stderr text) of one of the built programs."""
    run = subprocess.run([program(variable), *arguments], capture_output=True)
    return run.returncode, run.stdout, run.stderr.decode("utf-8", "replace")


def corpus_files():
    """(folder, name, path) of every fixture archive of the shared corpus."""
    found = []
    for folder in ("real", "gnustep"):
        directory = os.path.join(FIXTURES, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name == "SOURCES.tsv" or name.startswith("."):
                continue
            found.append((folder, name, os.path.join(directory, name)))
    return found
