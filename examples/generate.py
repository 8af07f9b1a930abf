#!/usr/bin/env python3
"""Writes the example archives of this folder: a small address-book entry as a keyed
archive, in binary (contact.bplist) and XML (contact.xml.plist) form.

The graph: a Contact (a class arcsift does not have) with a name, a birthday (NSDate),
a photo (NSData), a set of tags, an array of phone numbers (PhoneNumber objects whose
`owner` points back at the contact) and a dictionary of notes."""
import datetime
import os
import plistlib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from plistforms import as_xml  # noqa: E402

UID = plistlib.UID


def archive():
    objects = ["$null"]

    def add(value):
        objects.append(value)
        return UID(len(objects) - 1)

    def cls(name, *supers):
        return add({"$classname": name, "$classes": [name, *supers, "NSObject"]})

    contact = add(None)  # filled below, so that phone numbers can point back at it
    c_contact = cls("Contact")
    c_phone = cls("PhoneNumber")
    c_array = cls("NSArray")
    c_dict = cls("NSMutableDictionary", "NSDictionary")
    c_set = cls("NSSet")
    c_date = cls("NSDate")

    phones = [
        add({"$class": c_phone, "label": add("home"), "digits": add("+44 20 7946 0000"),
             "owner": contact}),
        add({"$class": c_phone, "label": add("work"), "digits": add("+44 20 7946 0999"),
             "owner": contact, "primary": True}),
    ]
    notes_keys = [add("met"), add("Allergies")]
    notes_values = [add("at the 2019 conference"), add("none")]
    reference = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
    birthday = datetime.datetime(1984, 3, 9, 6, 30, tzinfo=datetime.timezone.utc)
    objects[contact.data] = {
        "$class": c_contact,
        "name": add("Ada Byron"),
        "birthday": add({"$class": c_date, "NS.time": (birthday - reference).total_seconds()}),
        "photo": b"\x89PNG\r\n\x1a\n" + bytes(24),
        "tags": add({"$class": c_set, "NS.objects": [add("friend"), add("maths")]}),
        "phones": add({"$class": c_array, "NS.objects": phones}),
        "notes": add({"$class": c_dict, "NS.keys": notes_keys, "NS.objects": notes_values}),
        "rating": 4.5,
        "favourite": True,
    }
    return {"$archiver": "NSKeyedArchiver", "$version": 100000,
            "$top": {"root": contact}, "$objects": objects}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "contact.bplist"), "wb") as out:
        plistlib.dump(archive(), out, fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open(os.path.join(here, "contact.xml.plist"), "wb") as out:
        plistlib.dump(as_xml(archive()), out, fmt=plistlib.FMT_XML, sort_keys=False)


if __name__ == "__main__":
    main()
