// The native half of arcsift.Object, the Python form of a placeholder: `_arcsift.ObjectBase`,
// which the package's `Object` subclasses (adding the Mapping mixins and the repr).
//
// An object holds its class name, its number in `$objects` and its values inline, in the
// order of its keys. The keys live in a layout: a dict from each key to its value's place,
// in file order, shared by every object of one class written with the same keys (as the
// records of an archive mostly are). So a placeholder costs one allocation and no hashing
// of its own, however many keys it has, and lookups are a dict lookup in the layout.
// Objects are read-only from Python.
#pragma once

#include <Python.h>

namespace arcsift::python {

// The type _arcsift.ObjectBase, made once (a new reference), or nullptr with an error set.
PyObject* makeObjectBaseType();

// Whether `type` is ObjectBase or a subclass of it.
bool isObjectType(PyObject* type);

// A new object of `type` (an ObjectBase type) with its class name, class chain (a tuple of
// str), number and `layout`'s keys, every value unset (reads as None) until
// setObjectValue. Takes no references: the object takes its own.
PyObject* newObject(PyObject* type, PyObject* className, PyObject* classChain, PyObject* uid,
                    PyObject* layout);

// Sets the value at `place` (below the layout's size), taking the reference to `value`.
void setObjectValue(PyObject* object, Py_ssize_t place, PyObject* value);

// Adds `key` to `layout` (a dict from key to place, as makeLayout makes) at the next place,
// unless a key equal to it is there already: answers the key's place, or -1 with an error
// set.
Py_ssize_t addLayoutKey(PyObject* layout, PyObject* key);

// A layout for `keys` (a sequence of distinct str): a dict from each key to its place.
// nullptr with an error set on failure (ValueError for a key given twice).
PyObject* makeLayout(PyObject* keys);

}  // namespace arcsift::python
