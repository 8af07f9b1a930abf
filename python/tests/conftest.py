"""Shared helpers of the module's tests: keyed archives built with plistlib, the corpus
folders, and the programs the module is compared with (their paths come from the test
registration's environment)."""
import os
import plistlib
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.normpath(os.path.join(ROOT, "..", "shared", "fixtures"))
UID = plistlib.UID


def xml_uids(value):
    """UIDs as XML keyed archives write them, {"CF$UID": N}, which plistlib's XML writer
    lacks."""
    if isinstance(value, UID):
        return {"CF$UID": value.data}
    if isinstance(value, dict):
        return {key: xml_uids(item) for key, item in value.items()}
    if isinstance(value, list):
        return [xml_uids(item) for item in value]
    return value


def keyed_archive(objects, top=None, fmt=plistlib.FMT_BINARY):
    """A keyed archive of `objects` (after "$null", so the first is UID 1), `top` by
    default {"root": UID(1)}; dictionaries keep the order given."""
    archive = {"$archiver": "NSKeyedArchiver", "$version": 100000,
               "$objects": ["$null", *objects], "$top": {"root": UID(1)} if top is None else top}
    if fmt == plistlib.FMT_XML:
        archive = xml_uids(archive)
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
