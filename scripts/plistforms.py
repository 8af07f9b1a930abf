"""What the project's archive-writing scripts share (examples/generate.py,
bench/generate.py, fuzz/make-seeds.py): plistlib writes a keyed archive's UIDs only in
binary form, so the XML form is written from a copy in which each UID is the dictionary
the XML form uses for it."""
from plistlib import UID


def as_xml(value):
    """The XML form writes a UID as a dictionary with the one key CF$UID."""
    if isinstance(value, UID):
        return {"CF$UID": value.data}
    if isinstance(value, dict):
        return {key: as_xml(item) for key, item in value.items()}
    if isinstance(value, list):
        return [as_xml(item) for item in value]
    return value
