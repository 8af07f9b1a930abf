"""to_plain, walk and find: the loaded values in the JSON mapping of docs/json.md, and
walks over them by the paths of that mapping. Every walk keeps its own stack, so no depth
of the input meets Python's recursion limit."""
import base64
import datetime
import math
import uuid

from . import (Archive, ClassObject, Data, Date, Object, OrderedSet, Other, Pairs, Set, UID,
               URL)

# A shared container of at most this many members (entries), none of them a container, a
# URL with a base or data holding a property list, is copied at each place, not anchored.
_MAX_COPIED_MEMBERS = 16
_REFERENCE_ORDINAL = datetime.date(2001, 1, 1).toordinal()
_MAX_ORDINAL = datetime.date.max.toordinal()
_EPOCH = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)


def _escape(key):
    return "$" + key if key[:1] == "$" else key


# Values that are their own JSON form, at every place.
_SELF_PLAIN = frozenset({str, int, bool, type(None)})


def _real(value):
    if value != value:
        return {"$real": "nan"}
    if value in (math.inf, -math.inf):
        return {"$real": "inf" if value > 0 else "-inf"}
    return value


def _date_text(seconds):
    """The JSON text of a time of years 1 to 9999, ``YYYY-MM-DDTHH:MM:SS[.F]Z`` (F the
    fewest digits that read back to `seconds`), or None for any other time."""
    if not math.isfinite(seconds) or abs(seconds) >= 1e12:
        return None
    import decimal  # only here: its import costs more than a small load

    digits = format(decimal.Decimal(repr(abs(seconds))), "f")
    whole_text, _, fraction = digits.partition(".")
    whole = int(whole_text)
    fraction = fraction.rstrip("0")
    if seconds < 0:
        whole = -whole
        if fraction:
            # The whole second before, and the fraction counted up from it.
            whole -= 1
            fraction = str(10 ** len(fraction) - int(fraction)).rjust(len(fraction), "0")
            fraction = fraction.rstrip("0")
    days, second_of_day = divmod(whole, 86400)
    ordinal = _REFERENCE_ORDINAL + days
    if not 1 <= ordinal <= _MAX_ORDINAL:
        return None
    day = datetime.date.fromordinal(ordinal)
    return "%04d-%02d-%02dT%02d:%02d:%02d%sZ" % (
        day.year, day.month, day.day, second_of_day // 3600, second_of_day // 60 % 60,
        second_of_day % 60, "." + fraction if fraction else "")


def _datetime_text(moment):
    text = moment.astimezone(datetime.timezone.utc).replace(tzinfo=None).isoformat(
        timespec="seconds")
    if moment.microsecond:
        text += "." + ("%06d" % moment.microsecond).rstrip("0")
    return text + "Z"


_CONTAINERS = (list, dict, frozenset, OrderedSet)


class _Document:
    """One document of the walk (the value's, or a nested list's): its notes from load
    (None when the value is not what load answered for a keyed archive) and the numbers
    written in full so far."""

    __slots__ = ("notes", "written", "open", "copies")

    def __init__(self, notes):
        self.notes = notes
        self.written = set()
        self.open = set()  # without notes: the ids of the containers being converted
        self.copies = {}  # without notes: id -> a finished copy that no place changes

    def note(self, value):
        if self.notes is None:
            return None
        entry = self.notes.get(id(value))
        return entry if entry is not None and entry[0] is value else None


def _is_flat_member(member):
    if isinstance(member, _CONTAINERS) or isinstance(member, Data):
        return False
    if isinstance(member, URL):
        return member.base is None
    return True


def _is_copied(value):
    """Whether a shared value is copied at each place instead of anchored."""
    if isinstance(value, URL):
        return value.base is None
    if isinstance(value, Data):
        return False
    if isinstance(value, (dict, Pairs)):
        entries = value.items() if isinstance(value, dict) else value
        return len(value) <= _MAX_COPIED_MEMBERS and all(
            _is_flat_member(key) and _is_flat_member(item) for key, item in entries)
    return len(value) <= _MAX_COPIED_MEMBERS and all(map(_is_flat_member, value))


class _Walk:
    """The walk of to_plain's order over a value: each step is a place, with the value
    there and, for a value written in full there, its members."""

    def __init__(self, value, archive):
        if archive is not None and not isinstance(archive, Archive):
            raise TypeError("archive= takes what arcsift.load answered for a keyed archive, "
                            "not %s" % type(archive).__name__)
        notes = getattr(archive if archive is not None else value, "_notes", None)
        self.root = _Document(notes)
        self.firsts = 0  # objects written in full with their number, so far

    def form(self, value, document):
        """(plain, members, document): the value's JSON form at this place. When members is
        not None, plain is a shell that members fill: (path suffix, member, slot) each,
        slot a key or index of the shell (or of the list in it), in `document`."""
        if value is None or value is True or value is False or type(value) in (str, int):
            return value, None, document
        if isinstance(value, float):
            return _real(value), None, document
        if isinstance(value, Object):
            number = value.uid
            if number in document.written:
                return {"$ref": number}, None, document
            document.written.add(number)
            self.firsts += 1
            shell = {"$class": value.class_name, "$id": number}
            return shell, [((_escape(key),), item, _escape(key)) for key, item in
                           value.items()], document
        if isinstance(value, Archive):
            return self._top(value, document)
        if isinstance(value, datetime.datetime):
            note = document.note(value)
            if note is not None and note[2] is not None:
                text = _date_text(note[2])
                return {"$date": text if text is not None else _real(note[2])}, None, document
            return {"$date": _datetime_text(value)}, None, document
        if isinstance(value, Date):
            return {"$date": _real(value.seconds)}, None, document
        if isinstance(value, uuid.UUID):
            return {"$uuid": str(value).upper()}, None, document
        if isinstance(value, UID):
            return {"$uid": value.value}, None, document
        if isinstance(value, ClassObject):
            return {"$classObject": value.name}, None, document
        if isinstance(value, Other):
            return {"$object": value.class_name}, None, document
        if isinstance(value, bytes) and not isinstance(value, Data):
            return {"$data": base64.b64encode(value).decode("ascii")}, None, document
        return self._shared(value, document)

    def _top(self, archive, document):
        shell = {}
        return shell, [((_escape(key),), item, _escape(key)) for key, item in
                       archive.items()], document

    def _shared(self, value, document):
        """Containers, URLs and data holding a list: anchored when shared, else written
        as they are."""
        note = document.note(value)
        number = None
        if note is not None and note[1] is not None and not _is_copied(value):
            number = note[1]
            if number in document.written:
                return {"$ref": number}, None, document
            document.written.add(number)
            self.firsts += 1
        shell = {} if number is None else {"$id": number}
        if isinstance(value, URL):
            shell["$url"] = value.relative
            if value.base is None:
                return shell, None, document
            return shell, [(("$base",), value.base, "$base")], document
        if isinstance(value, Data):
            shell["$data"] = base64.b64encode(value).decode("ascii")
            plist = value.plist
            nested = _Document(getattr(plist, "_notes", None))
            return shell, [(("$plist",), plist, "$plist")], nested
        if isinstance(value, list) and not isinstance(value, (Pairs, Set)):
            if number is None:
                return [None] * len(value), list(_indexed((), value)), document
            shell["$array"] = [None] * len(value)
            return shell, list(_indexed(("$array",), value)), document
        if isinstance(value, dict) and all(type(key) is str for key in value):
            return shell, [((_escape(key),), item, _escape(key)) for key, item in
                           value.items()], document
        if isinstance(value, (dict, Pairs)):
            entries = list(value.items() if isinstance(value, dict) else value)
            shell["$pairs"] = [[None, None] for _ in entries]
            members = []
            for index, (key, item) in enumerate(entries):
                members.append((("$pairs", index, 0), key, None))
                members.append((("$pairs", index, 1), item, None))
            return shell, members, document
        if isinstance(value, OrderedSet):
            own = "$orderedSet"
            members = list(value)
        elif isinstance(value, Set):
            own = "$orderedSet" if note is not None and note[2] is True else "$set"
            members = list(value)
        elif isinstance(value, frozenset):
            own = "$set"
            members = list(note[2]) if note is not None and note[2] is not None else list(value)
        else:
            raise TypeError("to_plain takes what arcsift.load answers, not %s" %
                            type(value).__name__)
        shell[own] = [None] * len(members)
        return shell, list(_indexed((own,), members)), document


def _indexed(prefix, members):
    for index, member in enumerate(members):
        yield prefix + (index,), member, None


def _slot_of(shell, suffix):
    """The container and the key or index in it where the member at `suffix` goes."""
    if isinstance(shell, list):
        return shell, suffix[0]
    if len(suffix) == 1:
        return shell, suffix[0]
    target = shell[suffix[0]]
    for step in suffix[1:-1]:
        target = target[step]
    return target, suffix[-1]


def to_plain(value, *, archive=None):
    """The body of arcsift.to_plain."""
    walk = _Walk(value, archive)
    result, members, document = walk.form(value, walk.root)
    if members is None:
        return result
    # Each frame: (shell, members, next index, document, id of the value, firsts before).
    stack = [[result, members, 0, document, id(value), walk.firsts]]
    _open(document, value)
    while stack:
        frame = stack[-1]
        shell, members, index, document = frame[0], frame[1], frame[2], frame[3]
        if index == len(members):
            stack.pop()
            _close(document, frame[4], shell, walk.firsts == frame[5])
            continue
        frame[2] = index + 1
        suffix, member, _ = members[index]
        if type(member) in _SELF_PLAIN:
            if len(suffix) == 1:
                shell[suffix[0]] = member
            else:
                target, slot = _slot_of(shell, suffix)
                target[slot] = member
            continue
        copy = document.copies.get(id(member)) if document.notes is None else None
        if copy is not None:
            plain, inner, inner_document = copy, None, document
        else:
            if (document.notes is None and id(member) in document.open and
                    not isinstance(member, Object)):
                raise ValueError(
                    "to_plain: the value holds a cycle through containers alone, whose "
                    "numbers in $objects only its archive knows: pass archive=, the value "
                    "arcsift.load answered")
            plain, inner, inner_document = walk.form(member, document)
        target, slot = _slot_of(shell, suffix)
        target[slot] = plain
        if inner is not None:
            if inner_document is document:
                _open(document, member)
            stack.append([plain, inner, 0, inner_document, id(member), walk.firsts])
    return result


def _open(document, value):
    if document.notes is None:
        document.open.add(id(value))


def _close(document, identity, plain, unchanged):
    if document.notes is None:
        document.open.discard(identity)
        if unchanged:
            document.copies[identity] = plain


def walk(value, *, archive=None):
    """The body of arcsift.walk."""
    for path, found, _ in _steps(value, archive):
        yield path, found


def _steps(value, archive):
    """(path, value, parent) of walk, parent the placeholder or container that holds the
    value (None for the value itself). The path of the place being walked is one list,
    grown and shrunk with the stack, so a deep value costs its depth in memory, and each
    path is made when it is yielded."""
    state = _Walk(value, archive)
    yield (), value, None
    plain, members, document = state.form(value, state.root)
    if members is None:
        return
    seen = {id(value)}
    path = []
    # Each frame: (the members, the next, their parent, the document, its path's length).
    stack = [[members, 0, value, document, 0]]
    while stack:
        frame = stack[-1]
        members, index, parent, document, depth = frame
        if index == len(members):
            stack.pop()
            continue
        frame[1] = index + 1
        suffix, member, _ = members[index]
        if type(member) in _SELF_PLAIN:
            del path[depth:]
            path.extend(suffix)
            yield tuple(path), member, parent
            continue
        if id(member) in seen:
            continue
        del path[depth:]
        path.extend(suffix)
        plain, inner, inner_document = state.form(member, document)
        if inner is None:
            if isinstance(plain, dict) and "$ref" in plain:
                continue
            if isinstance(member, URL):
                seen.add(id(member))
            yield tuple(path), member, parent
            continue
        seen.add(id(member))
        yield tuple(path), member, parent
        stack.append([inner, 0, member, inner_document, len(path)])


def find(value, class_name=None, key=None, *, archive=None):
    """The body of arcsift.find."""
    if class_name is None and key is None:
        raise TypeError("find takes class_name=, key= or both")
    wanted_key = None if key is None else _escape(key)
    for path, found, parent in _steps(value, archive):
        if key is None:
            if isinstance(found, Object) and _of_class(found, class_name):
                yield path, found
            continue
        if not path or path[-1] != wanted_key or not isinstance(parent, (Object, dict)):
            continue
        if class_name is None or (isinstance(parent, Object) and _of_class(parent, class_name)):
            yield path, found


def _of_class(placeholder, class_name):
    return placeholder.class_name == class_name or class_name in getattr(
        placeholder, "class_chain", ())
