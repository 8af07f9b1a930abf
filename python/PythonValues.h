// Builds the Python objects of a decoded Document: the value mapping of the module
// `arcsift` (docs/python.md). The walk keeps its own stack, so the depth of the input never
// decides the depth of the C++ stack, and a memo by identity, so an object shared in the
// archive is one Python object and a cycle closes on the object that started it. Mutable
// containers (lists, dicts, placeholders) are made before they are filled, as the decoder
// makes its objects; immutable ones (frozensets, ordered sets, URLs) when their members are
// done. The caller holds the GIL throughout.
#pragma once

#include <Python.h>
#include <arcsift/arcsift.h>

namespace arcsift::python {

// The classes the mapping makes, defined by the package (arcsift/__init__.py) and handed
// over once, at import. The references are kept for the life of the process.
struct Classes {
  PyObject* object = nullptr;       // arcsift.Object, a subclass of _arcsift.ObjectBase
  PyObject* pairs = nullptr;        // arcsift.Pairs, a list subclass
  PyObject* set = nullptr;          // arcsift.Set, a list subclass
  PyObject* orderedSet = nullptr;   // arcsift.OrderedSet, a tuple subclass
  PyObject* date = nullptr;         // arcsift.Date(seconds)
  PyObject* data = nullptr;         // arcsift.Data, a bytes subclass with .plist
  PyObject* url = nullptr;          // arcsift.URL(relative, base)
  PyObject* uid = nullptr;          // arcsift.UID(value)
  PyObject* classObject = nullptr;  // arcsift.ClassObject(name)
  PyObject* other = nullptr;        // arcsift.Other(class_name)
  PyObject* uuid = nullptr;         // uuid.UUID
  PyObject* archive = nullptr;      // arcsift.Archive, a dict subclass: a keyed archive's top
};

// Takes the classes (new references) and prepares the datetime C API. False with a Python
// error set when that fails.
bool registerClasses(const Classes& classes);

// The Python value of `document`: for a keyed archive a dict of its `$top` keys in order,
// for a plain property list its value. Data holding a property list becomes arcsift.Data
// when `nested` is true. A new reference, or nullptr with a Python error set (a C++
// exception from the library, such as std::bad_alloc, propagates after the objects built so
// far are released).
PyObject* buildValue(const Document& document, bool nested);

}  // namespace arcsift::python
