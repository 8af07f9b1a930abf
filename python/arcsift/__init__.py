"""Decodes macOS keyed archives (NSKeyedArchiver, binary or XML) without their classes,
and plain property lists, with libarcsift: the decoder of ``arcsift`` and ``arcsift-json``.
Each archived class becomes a placeholder, an :class:`Object` with its class name, class
chain, number in ``$objects`` and encoded keys; shared objects stay one Python object and
cycles stay cycles.

>>> import arcsift
>>> top = arcsift.load("examples/contact.bplist")
>>> top["root"].class_name, top["root"]["name"]
('Contact', 'Ada Byron')

A source is a path, bytes (or any bytes-like object) or a binary file object. Functions:
load (the values), to_json (arcsift-json's text), tree (arcsift's text), to_plain (the
JSON mapping as plain values), walk and find (paths into it). ``python -m arcsift FILE...``
is arcsift-json. Input failures raise ArchiveError (a ValueError) with the programs' status
and message. See docs/python.md.
"""
import abc
import collections.abc
import errno
import operator
import os
import re
import stat
import uuid as _uuid

__all__ = [
    "load", "to_json", "tree", "to_plain", "walk", "find", "ArchiveError", "Archive", "Object",
    "Pairs", "Set", "OrderedSet", "Date", "Data", "URL", "UID", "ClassObject", "Other",
]


class _OwnParts(type):
    """The type of the package's classes: dir() of a class names the public attributes
    the package defines, so that help() shows those and not every method of a builtin
    base (list, dict, bytes, ...) or every special method again. Instances, and the
    classes' methods, are as they are."""

    def __dir__(cls):
        names = set()
        for base in cls.__mro__:
            if base.__module__.startswith("arcsift"):
                names.update(name for name in base.__dict__ if not name.startswith("_"))
        return sorted(names)


class _OwnPartsABC(_OwnParts, abc.ABCMeta):
    """_OwnParts for a collections.abc class."""


class ArchiveError(ValueError, metaclass=_OwnParts):
    """The input is not a property list, is damaged, or decoding it failed.

    ``status`` is the exit status the programs give (65: not a property list or damaged;
    1: decoding raised an exception; 66: the input cannot be read); ``message`` (also
    ``str(error)``) is what they write after ``arcsift: ``, for instance
    ``"<bytes>: not a property list: ..."`` or ``"unhandled exception: ..."``."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def _built_for(error):
    """The ImportError to raise when the native part did not import: one that names the
    Python it was built for, when a native part for another Python is what is there."""
    import glob
    import importlib.machinery
    import platform
    import sys

    folder = os.path.dirname(os.path.abspath(__file__))
    here = importlib.machinery.EXTENSION_SUFFIXES
    found = sorted(glob.glob(os.path.join(folder, "_arcsift.*")))
    others = [os.path.basename(path) for path in found
              if not any(os.path.basename(path) == "_arcsift" + suffix for suffix in here)]
    if not others:
        return error
    tags = []
    for name in others:
        tag = name.split(".")[1] if name.count(".") >= 2 else ""
        if tag.startswith("cpython-") and tag[8:11].isdigit():
            digits = tag[8:].split("-")[0]
            tags.append("CPython %s.%s (%s)" % (digits[0], digits[1:], name))
        else:
            tags.append(name)
    this = "%s %d.%d (%s)" % (platform.python_implementation(), sys.version_info[0],
                              sys.version_info[1], sys.executable)
    return ImportError(
        "arcsift's native part was built for %s, not for this Python, %s: install arcsift "
        "with this Python (python -m pip install .), or use the Python it was built for" %
        (" and ".join(tags), this), name="arcsift._arcsift", path=folder)


try:
    from . import _arcsift  # noqa: E402  (its ObjectBase holds a placeholder's values)
except ImportError as _error:
    _raised = _built_for(_error)
    if _raised is _error:
        raise
    raise _raised from None


class _ItemsView(collections.abc.ItemsView):
    """Object.items(): the Mapping view, iterated natively."""

    __slots__ = ()

    def __iter__(self):
        return zip(self._mapping, self._mapping._values())


class _ValuesView(collections.abc.ValuesView):
    """Object.values(): the Mapping view, iterated natively."""

    __slots__ = ()

    def __iter__(self):
        return iter(self._mapping._values())


class Object(_arcsift.ObjectBase, collections.abc.Mapping, metaclass=_OwnPartsABC):
    """A placeholder: an instance of an archived class, with ``class_name`` (the archived
    class's name), ``class_chain`` (the ``$classes`` of its class description: the class,
    then its superclasses, as a tuple), ``uid`` (its index in the archive's ``$objects``)
    and the keys of its
    encoded form in file order, through the mapping protocol (``obj["key"]``, ``keys()``,
    ``items()``, ``values()``, ``get()``, ``len``, ``in``, iteration). Read-only. Equal only
    to itself, hashable by identity, as the archived object it stands for. Objects of one
    class with the same keys share one table of their keys, so each costs little more than
    its values."""

    __slots__ = ()

    __eq__ = object.__eq__
    __ne__ = object.__ne__
    __hash__ = object.__hash__

    def items(self):
        return _ItemsView(self)

    def values(self):
        return _ValuesView(self)

    def __reduce__(self):
        # Made first and filled after, so that pickle and deepcopy keep cycles.
        return (_object, (type(self), self.class_name, self.class_chain, self.uid, tuple(self)),
                self._values())

    def __setstate__(self, values):
        self._restore(values)

    def __repr__(self):
        return "<arcsift.Object %s #%s: %s>" % (self.class_name, self.uid,
                                                ", ".join(map(str, self)))


def _object(object_type, class_name, class_chain, uid, keys):
    """An Object with these keys and no values yet: what pickle and copy restore."""
    return _arcsift._object(object_type, class_name, tuple(class_chain), uid, keys)


class Archive(dict, metaclass=_OwnParts):
    """A keyed archive's value, as :func:`load` answers it (and a nested archive's
    ``Data.plist``): a ``dict`` of its ``$top`` keys in file order with their objects. It
    also keeps what :func:`to_plain` needs and the Python objects cannot show: the numbers
    in ``$objects`` of the objects met at two or more places, the stored order of sets and
    the exact seconds of dates finer than a microsecond."""

    __slots__ = ("_notes",)

    def __reduce__(self):
        notes = list(getattr(self, "_notes", {}).values())
        return (type(self), (), notes, None, iter(self.items()))

    def __setstate__(self, notes):
        self._notes = {id(entry[0]): tuple(entry) for entry in notes}


class Pairs(list, metaclass=_OwnParts):
    """A dictionary whose keys Python cannot hold in a ``dict`` (a key that is not
    hashable, or keys that Python takes as equal, such as ``1`` and ``True``): a list of
    ``(key, value)`` tuples in stored order."""

    __slots__ = ()

    def __reduce__(self):
        # Made empty and filled after, so that one that holds itself pickles at every
        # protocol.
        return (type(self), (), None, iter(self))

    def __repr__(self):
        return "arcsift.Pairs(%s)" % list.__repr__(self)


class Set(list, metaclass=_OwnParts):
    """A set whose members cannot make a ``frozenset`` (a member that is not hashable, or
    members that Python takes as equal), or a set or ordered set that contains itself: a
    list of the members in stored order."""

    __slots__ = ()

    def __reduce__(self):
        return (type(self), (), None, iter(self))

    def __repr__(self):
        return "arcsift.Set(%s)" % list.__repr__(self)


class OrderedSet(tuple, metaclass=_OwnParts):
    """An ordered set: a tuple of its members in stored order."""

    def __hash__(self):
        # Kept once computed: the module hashes each ordered set as it is made, innermost
        # first, so that ordered sets nested thousands deep hash without recursing through
        # every level (a tuple's own hash would).
        cached = self.__dict__.get("_hash")
        if cached is None:
            cached = self.__dict__["_hash"] = tuple.__hash__(self)
        return cached

    def __reduce__(self):
        # Without the kept hash: another process hashes str differently.
        return (type(self), (tuple(self),))

    def __repr__(self):
        return "arcsift.OrderedSet(%s)" % tuple.__repr__(self)


class Date(metaclass=_OwnParts):
    """A date that ``datetime`` cannot hold (before year 1, after year 9999, infinite or
    NaN): ``seconds`` since 2001-01-01 00:00:00 UTC."""

    __slots__ = ("seconds",)

    def __init__(self, seconds):
        self.seconds = float(seconds)

    def __reduce__(self):
        return (Date, (self.seconds,))

    def __eq__(self, other):
        return isinstance(other, Date) and (self.seconds == other.seconds or
                                            self.seconds != self.seconds and
                                            other.seconds != other.seconds)

    def __hash__(self):
        return hash(("arcsift.Date", self.seconds if self.seconds == self.seconds else "nan"))

    def __repr__(self):
        return "arcsift.Date(%r)" % self.seconds


class Data(bytes, metaclass=_OwnParts):
    """Data that holds a property list: the bytes, and in ``plist`` the list's decoded
    value (for a keyed archive, the ``dict`` of its ``$top`` keys, as :func:`load`)."""

    def __reduce__(self):
        return (type(self), (bytes(self),), self.__dict__)

    def __repr__(self):
        return "arcsift.Data(%s, plist=%r)" % (bytes.__repr__(self), self.plist)


class URL(metaclass=_OwnParts):
    """An ``NSURL``: ``relative`` (a ``str``, or ``None``) and ``base`` (a :class:`URL`, or
    ``None``). Equal when both are."""

    __slots__ = ("relative", "base")

    def __init__(self, relative, base=None):
        self.relative = relative
        self.base = base

    def __reduce__(self):
        # The chain of bases as one list, so that a long chain pickles without recursing.
        relatives = []
        link = self
        while isinstance(link, URL):
            relatives.append(link.relative)
            link = link.base
        return (_url_chain, (relatives, link))

    def __eq__(self, other):
        return isinstance(other, URL) and (self.relative, self.base) == (other.relative,
                                                                          other.base)

    def __hash__(self):
        return hash(("arcsift.URL", self.relative, self.base))

    def __repr__(self):
        if self.base is None:
            return "arcsift.URL(%r)" % self.relative
        return "arcsift.URL(%r, base=%r)" % (self.relative, self.base)


class UID(metaclass=_OwnParts):
    """A UID of a plain property list (keyed archives resolve theirs): ``value``."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return (UID, (self.value,))

    def __eq__(self, other):
        return isinstance(other, UID) and self.value == other.value

    def __hash__(self):
        return hash(("arcsift.UID", self.value))

    def __repr__(self):
        return "arcsift.UID(%d)" % self.value


class ClassObject(metaclass=_OwnParts):
    """A class object, as a placeholder used as a dictionary key is stored: ``name``."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        return (ClassObject, (self.name,))

    def __eq__(self, other):
        return isinstance(other, ClassObject) and self.name == other.name

    def __hash__(self):
        return hash(("arcsift.ClassObject", self.name))

    def __repr__(self):
        return "arcsift.ClassObject(%r)" % self.name


class Other(metaclass=_OwnParts):
    """Any other decoded object (none that decoding makes today): ``class_name``."""

    __slots__ = ("class_name",)

    def __init__(self, class_name):
        self.class_name = class_name

    def __reduce__(self):
        return (Other, (self.class_name,))

    def __repr__(self):
        return "arcsift.Other(%r)" % self.class_name


def _url_chain(relatives, tail):
    """A URL and its bases from their relative strings, outermost first: what pickle
    restores."""
    url = tail
    for relative in reversed(relatives):
        url = URL(relative, url)
    return url


_arcsift._register(Object, Pairs, Set, OrderedSet, Date, Data, URL, UID, ClassObject, Other,
                   _uuid.UUID, Archive, ArchiveError)
__version__ = _arcsift.version()


_SURROGATE = re.compile("[\ud800-\udfff]")


def _contiguous(data):
    """Bytes-like data as one run of bytes: a strided view is copied in its order."""
    view = memoryview(data)
    return view if view.c_contiguous else view.tobytes()


def _indent(indent):
    """The JSON indent as an int: an int from 0 to 16 (not a bool), or None for 0."""
    if indent is None:
        return 0
    if isinstance(indent, bool) or not isinstance(indent, int):
        raise TypeError("indent must be an int or None, not %s" % type(indent).__name__)
    if not 0 <= indent <= 16:
        raise ValueError("a JSON indent is 0 to 16, not %d" % indent)
    return indent


def _read(source):
    """(input, name) of a source. The input is a path as ``str`` when the library can read
    the file itself (it maps a large one instead of copying it), else the bytes. A path is
    opened here first, so that a file that cannot be read raises OSError with its errno."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if stat.S_ISDIR(os.fstat(descriptor).st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            encoded = os.fsencode(path)
            try:
                return encoded.decode("utf-8"), encoded.decode("utf-8")
            except UnicodeDecodeError:
                # A name the library refuses (not UTF-8): read here, named with U+FFFD.
                with os.fdopen(descriptor, "rb", closefd=False) as file:
                    return file.read(), encoded.decode("utf-8", "replace")
        finally:
            os.close(descriptor)
    if hasattr(source, "read"):
        # read() until it answers nothing: a stream may hand its content over in parts.
        parts = []
        while True:
            part = source.read()
            if not isinstance(part, (bytes, bytearray, memoryview)):
                raise TypeError("the file object's read() answered %s, not bytes" %
                                type(part).__name__)
            if not part:
                break
            parts.append(part)
        data = parts[0] if len(parts) == 1 else b"".join(parts)
        name = getattr(source, "name", None)
        if isinstance(name, bytes):
            name = os.fsdecode(name)
        if not isinstance(name, str):
            name = "<bytes>"
        return _contiguous(data), _SURROGATE.sub("\ufffd", name)
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError("arcsift reads a path, bytes or a binary file object, not %s" %
                        type(source).__name__) from None
    return _contiguous(view), "<bytes>"


def load(source, *, nested=True):
    """Decodes a keyed archive or a plain property list.

    For a keyed archive, answers a ``dict`` of every ``$top`` key in file order with its
    decoded object; for a plain property list, its value. Values are Python's own types
    (see docs/python.md): ``str``, ``int``, ``float``, ``bool``, ``None``, ``list``,
    ``dict`` (:class:`Pairs` when Python cannot key a ``dict`` by the keys), ``frozenset``
    (:class:`Set` when the members cannot make one), :class:`OrderedSet`, aware
    ``datetime`` in UTC (:class:`Date` out of its range), ``bytes`` (:class:`Data` with
    ``.plist`` when they hold a property list and ``nested`` is true), ``uuid.UUID``,
    :class:`URL`, :class:`UID`, and :class:`Object` for every placeholder. A shared object
    is one Python object; cycles stay cycles.

    Raises ArchiveError (status and message as the programs'), OSError for a file that
    cannot be read, MemoryError."""
    data, name = _read(source)
    return _arcsift.load(data, name, bool(nested))


def _bound(max_output, default):
    if max_output is None:
        return default
    max_output = operator.index(max_output)
    if max_output < 0:
        raise ValueError("max_output is a number of bytes, 0 or more")
    return max_output


def to_json(source, indent=None, *, nested=True, class_chains=False, max_output=None,
            file=None):
    """The text ``arcsift-json`` writes for the input given alone (``arcsift-json --indent
    N`` when ``indent`` is given, 0 to 16; ``--no-nested`` when ``nested`` is false;
    ``--class-chains`` when ``class_chains`` is true), line feed included. A document larger than ``max_output`` bytes (``None``: 64 times the
    input plus 64 MiB, as the program's default; 0: no bound) raises ArchiveError 1 before
    anything is written. With ``file`` (an object with ``write(str)``), the text goes there
    in pieces and the answer is None. Raises as :func:`load`; an indent out of range is a
    ValueError."""
    indent = _indent(indent)
    data, name = _read(source)
    return _arcsift.to_json(data, name, indent, bool(nested), bool(class_chains),
                            _bound(max_output, -1), file)


def tree(source, *, max_output=None, file=None):
    """The text ``arcsift`` prints for a keyed archive: the tree of the object under the
    first ``$top`` key (only that key is decoded, as the program does). A plain property
    list raises ArchiveError 65 ("NAME: not a keyed archive: ..."). An unpaired surrogate
    of the input stays a lone surrogate code point, so that
    ``tree(f).encode("utf-8", "surrogatepass")`` is the program's bytes.

    The tree is not bounded unless asked: with ``max_output``, a tree that would pass that
    many bytes raises ArchiveError 1 once it gets there (what ``file`` received stays
    written). With ``file`` (an object with ``write(str)``), the text goes there in pieces
    and the answer is None."""
    data, name = _read(source)
    return _arcsift.tree(data, name, _bound(max_output, 0), file)


def to_plain(value, *, archive=None):
    """The value in the JSON mapping of ``arcsift-json`` (docs/json.md) as plain Python
    values: dicts, lists, str, int, float, bool and None, so that
    ``to_plain(load(source)) == json.loads(to_json(source))``.

    Takes what :func:`load` answered, or any value inside it. Objects shared in the
    archive are written once in full, with ``"$id"``, then as ``{"$ref": N}`` (N their
    number in ``$objects``); the numbers of containers are kept by the
    :class:`Archive` that load answers, so for a value inside one pass that Archive as
    ``archive``. Without it, shared containers are written at each place (one Python
    object in the answer) and a cycle through containers alone raises ValueError.

    Returns the plain value, a new object (parts copied at several places may be one
    object: copy.deepcopy before changing it in place). Raises TypeError for a value load
    does not make, ValueError as said."""
    from . import _plain  # on first use: a load alone does not pay for it

    return _plain.to_plain(value, archive=archive)


def walk(value, *, archive=None):
    """Walks a loaded value in the order of :func:`to_plain`: yields ``(path, value)`` for
    the value itself (path ``()``), every container, placeholder, URL and data holding a
    property list once (where the walk first meets it), and every other value at each
    place it stands. A path is the tuple of keys and indices that reaches the value in
    ``to_plain(value)``: escaped keys, list indices, and the mapping's own keys where it
    has them (``"$array"``, ``"$pairs"``, ``"$set"``, ``"$orderedSet"``, ``"$base"``,
    ``"$plist"``). ``archive`` as for to_plain. No depth of the value meets Python's
    recursion limit. Raises TypeError for a value load does not make."""
    from . import _plain  # on first use: a load alone does not pay for it

    return _plain.walk(value, archive=archive)


def find(value, class_name=None, key=None, *, archive=None):
    """Finds values in a loaded value, in :func:`walk`'s order and with its paths: with
    ``class_name``, the placeholders of that class or of a class that names it in its
    chain (``class_chain``); with ``key``, the values stored under that key (a
    placeholder's or a dictionary's); with both, the values under ``key`` of such
    placeholders. Yields ``(path, value)``. Raises TypeError when neither is given."""
    if class_name is None and key is None:
        raise TypeError("find takes class_name=, key= or both")
    from . import _plain  # on first use: a load alone does not pay for it

    return _plain.find(value, class_name, key, archive=archive)
