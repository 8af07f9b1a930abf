/*
 * Implements a read-only mapping type whose instances store only their values, while a separate
 * dict, the layout, turns a key into an index among them. A creator completes the layout first
 * with addLayoutKey or makeLayout, then calls newObject, which sizes the value array from it, and
 * then fills the places with setObjectValue or, from Python, with _restore. Lookups go through
 * placeOf and valueAt; iteration walks the layout, whose insertion order is the order of the
 * places. A layout must not gain keys once an object uses it, since the new place would lie past
 * that object's values.
 */
#include "PythonObject.h"

#include <structmember.h>

#include <cstddef>

namespace arcsift::python {
namespace {

struct ObjectBase {
  PyVarObject head;  // ob_size: the number of values
  PyObject* className;
  PyObject* classChain;  // tuple of str: the class description's $classes; shared
  // The builder passes None here for a value that has no object number.
  PyObject* uid;
  PyObject* layout;  // dict: key → place, in file order; shared
  // Declared with one element but allocated with ob_size of them, possibly none, so Py_SIZE is the
  // bound for every loop.
  PyObject* values[1];
};

ObjectBase* asObject(PyObject* self) {
  return reinterpret_cast<ObjectBase*>(self);
}

// The place of `key`, -1 when the object has no such key, -2 with an error set.
Py_ssize_t placeOf(ObjectBase* self, PyObject* key) {
  PyObject* place = PyDict_GetItemWithError(self->layout, key);
  // A null result alone is ambiguous: an unhashable key such as a list leaves a TypeError set, and
  // that must not pass for a missing key.
  if (place == nullptr) return PyErr_Occurred() ? -2 : -1;
  return PyLong_AsSsize_t(place);
}

// A value not yet decoded (only while its object is being built) reads as None.
PyObject* valueAt(ObjectBase* self, Py_ssize_t place) {
  PyObject* value = self->values[place];
  return Py_NewRef(value != nullptr ? value : Py_None);
}

// Objects are made by the module alone (newObject): one made otherwise would lack its
// layout.
PyObject* refuseNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "%s objects are made only by arcsift.load", type->tp_name);
  return nullptr;
}

Py_ssize_t length(PyObject* self) {
  return Py_SIZE(self);
}

PyObject* subscript(PyObject* self, PyObject* key) {
  const Py_ssize_t place = placeOf(asObject(self), key);
  if (place >= 0) return valueAt(asObject(self), place);
  if (place == -1) {
    // PyErr_SetObject takes a tuple as the exception's argument list, so a bare key (1, 2) would
    // give KeyError(1, 2); packed, it stays one argument.
    PyObject* arguments = PyTuple_Pack(1, key);  // KeyError(key), whatever the key is
    if (arguments != nullptr) {
      PyErr_SetObject(PyExc_KeyError, arguments);
      Py_DECREF(arguments);
    }
  }
  return nullptr;
}

int contains(PyObject* self, PyObject* key) {
  return PyDict_Contains(asObject(self)->layout, key);
}

PyObject* iterate(PyObject* self) {
  return PyObject_GetIter(asObject(self)->layout);
}

PyObject* keys(PyObject* self, PyObject*) {
  return PyObject_CallMethod(asObject(self)->layout, "keys", nullptr);
}

// The values in the order of the keys, as a tuple: what the views iterate.
PyObject* valuesTuple(PyObject* self, PyObject*) {
  ObjectBase* object = asObject(self);
  PyObject* values = PyTuple_New(Py_SIZE(self));
  if (values == nullptr) return nullptr;
  for (Py_ssize_t place = 0; place < Py_SIZE(self); ++place) {
    // SET_ITEM takes over the new reference from valueAt, which is None for an unset place, so the
    // tuple has no null items.
    PyTuple_SET_ITEM(values, place, valueAt(object, place));
  }
  return values;
}

PyObject* get(PyObject* self, PyObject* const* arguments, Py_ssize_t count) {
  if (count < 1 || count > 2) {
    PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", count);
    return nullptr;
  }
  const Py_ssize_t place = placeOf(asObject(self), arguments[0]);
  if (place >= 0) return valueAt(asObject(self), place);
  // The default stands in only for a missing key; a failed lookup keeps its own error.
  if (place == -2) return nullptr;
  return Py_NewRef(count == 2 ? arguments[1] : Py_None);
}

// Sets every value from a sequence as long, once: what unpickling and copying need. An
// object that has values already stays as it is.
PyObject* restore(PyObject* self, PyObject* values) {
  ObjectBase* object = asObject(self);
  // One filled place is enough to refuse. An object without keys has none, so it accepts an empty
  // sequence repeatedly.
  for (Py_ssize_t place = 0; place < Py_SIZE(self); ++place) {
    if (object->values[place] != nullptr) {
      PyErr_SetString(PyExc_TypeError, "arcsift.Object values are read-only");
      return nullptr;
    }
  }
  PyObject* items = PySequence_Fast(values, "the values must be a sequence");
  if (items == nullptr) return nullptr;
  // Checked before the first store, so a wrong length leaves every place unset and the call can be
  // repeated.
  if (PySequence_Fast_GET_SIZE(items) != Py_SIZE(self)) {
    PyErr_Format(PyExc_ValueError, "%zd values for %zd keys", PySequence_Fast_GET_SIZE(items),
                 Py_SIZE(self));
    Py_DECREF(items);
    return nullptr;
  }
  for (Py_ssize_t place = 0; place < Py_SIZE(self); ++place) {
    object->values[place] = Py_NewRef(PySequence_Fast_GET_ITEM(items, place));
  }
  Py_DECREF(items);
  Py_RETURN_NONE;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  ObjectBase* object = asObject(self);
  // An instance of a heap type owns a reference to its type, so the collector has to be shown it
  // too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(object->className);
  Py_VISIT(object->classChain);
  Py_VISIT(object->uid);
  Py_VISIT(object->layout);
  for (Py_ssize_t place = 0; place < Py_SIZE(self); ++place) Py_VISIT(object->values[place]);
  return 0;
}

// Breaks cycles for the collector and releases the fields for deallocate. Py_CLEAR nulls a field
// before dropping its reference, so code run by that release doesn't find a dying object there.
int clear(PyObject* self) {
  ObjectBase* object = asObject(self);
  Py_CLEAR(object->className);
  Py_CLEAR(object->classChain);
  Py_CLEAR(object->uid);
  Py_CLEAR(object->layout);
  for (Py_ssize_t place = 0; place < Py_SIZE(self); ++place) Py_CLEAR(object->values[place]);
  return 0;
}

void deallocate(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started while the fields are released doesn't traverse
  // this object.
  PyObject_GC_UnTrack(self);
  // A chain of objects (each naming the one before) is freed without recursing through it.
  Py_TRASHCAN_BEGIN(self, deallocate) clear(self);
  type->tp_free(self);
  // The type's reference goes last, because tp_free is still read from the type.
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyMethodDef gMethods[] = {
    {"keys", keys, METH_NOARGS, "The keys, in file order."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get)), METH_FASTCALL,
     "get(key, default=None): the key's value, or default."},
    {"_restore", restore, METH_O, "Sets the values of an object made without them."},
    {"_values", valuesTuple, METH_NOARGS, "The values in the order of the keys, as a tuple."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gMembers[] = {
    {"class_name", T_OBJECT, offsetof(ObjectBase, className), READONLY,
     "The archived class's name."},
    {"class_chain", T_OBJECT, offsetof(ObjectBase, classChain), READONLY,
     "The $classes names of the object's class description, in stored order: the class, "
     "then its superclasses; () when the description has none."},
    {"uid", T_OBJECT, offsetof(ObjectBase, uid), READONLY,
     "The object's index in the archive's $objects."},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no slot for item assignment, so object[key] = value raises TypeError on this type.
PyType_Slot gSlots[] = {
    {Py_tp_doc, const_cast<char*>("The storage of arcsift.Object: use arcsift.Object.")},
    {Py_tp_new, reinterpret_cast<void*>(refuseNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(iterate)},
    {Py_tp_methods, gMethods},
    {Py_tp_members, gMembers},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {0, nullptr},
};

// The basic size stops where values begins and each item adds one pointer, so an object with 3
// keys gets room for 3 values after the fixed fields.
PyType_Spec gSpec = {
    "arcsift._arcsift.ObjectBase",
    static_cast<int>(offsetof(ObjectBase, values)),
    static_cast<int>(sizeof(PyObject*)),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    gSlots,
};

PyObject* gBaseType = nullptr;  // borrowed from the module that holds it

}  // namespace

PyObject* makeObjectBaseType() {
  PyObject* type = PyType_FromSpec(&gSpec);
  if (type != nullptr) gBaseType = type;
  return type;
}

bool isObjectType(PyObject* type) {
  return gBaseType != nullptr && PyType_Check(type) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                          reinterpret_cast<PyTypeObject*>(gBaseType));
}

PyObject* newObject(PyObject* type, PyObject* className, PyObject* classChain, PyObject* uid,
                    PyObject* layout) {
  auto* objectType = reinterpret_cast<PyTypeObject*>(type);
  // tp_alloc zeroes the memory, which is what makes every value start unset. It bypasses tp_new,
  // which refuses all callers.
  PyObject* made = objectType->tp_alloc(objectType, PyDict_GET_SIZE(layout));
  if (made == nullptr) return nullptr;
  ObjectBase* object = asObject(made);
  object->className = Py_NewRef(className);
  object->classChain = Py_NewRef(classChain);
  object->uid = Py_NewRef(uid);
  object->layout = Py_NewRef(layout);
  return made;
}

// The place isn't checked against the size. It may be filled already: when the builder maps three
// keys to places 0, 1, 0, the third value replaces the first.
void setObjectValue(PyObject* object, Py_ssize_t place, PyObject* value) {
  PyObject*& slot = asObject(object)->values[place];
  Py_XDECREF(slot);
  slot = value;
}

Py_ssize_t addLayoutKey(PyObject* layout, PyObject* key) {
  const Py_ssize_t next = PyDict_GET_SIZE(layout);
  PyObject* number = PyLong_FromSsize_t(next);
  if (number == nullptr) return -1;
  PyObject* stored = PyDict_SetDefault(layout, key, number);  // borrowed
  Py_DECREF(number);
  if (stored == nullptr) return -1;
  // Growth tells a new key from a known one. With a at 0 and b at 1, next is 2: adding c grows the
  // dict to 3 and answers 2, while adding a leaves it at 2 and answers the stored 0.
  return PyDict_GET_SIZE(layout) > next ? next : PyLong_AsSsize_t(stored);
}

PyObject* makeLayout(PyObject* keys) {
  PyObject* items = PySequence_Fast(keys, "the keys must be a sequence");
  if (items == nullptr) return nullptr;
  PyObject* layout = PyDict_New();
  for (Py_ssize_t place = 0; layout != nullptr && place < PySequence_Fast_GET_SIZE(items);
       ++place) {
    PyObject* key = PySequence_Fast_GET_ITEM(items, place);
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "the keys must be str");
      Py_CLEAR(layout);
    } else if (const Py_ssize_t added = addLayoutKey(layout, key); added != place) {
      // For distinct keys the place equals the loop index, so a smaller one means a repeat; -1
      // means addLayoutKey has already set the error.
      if (added >= 0) PyErr_SetString(PyExc_ValueError, "a key given twice");
      Py_CLEAR(layout);
    }
  }
  Py_DECREF(items);
  return layout;
}

}  // namespace arcsift::python
