// The native part of the Python package `arcsift` (_arcsift): decodes with libarcsift's
// public API, with the GIL released while the library decodes and writes text, and maps
// the library's failures to Python's exceptions by their kinds. The package
// (arcsift/__init__.py) checks the sources and hands a path or bytes, and a name, here.
//
// A signal (Ctrl-C) that arrives while the library works is seen within a fraction of a
// second: the library polls the options' interruption check, which takes the GIL and runs
// Python's signal handlers; an exception they raise (KeyboardInterrupt) ends the call.
//
// One interpreter only: pybind11 keeps its state for the process, so importing the module in
// a subinterpreter raises ImportError, and every function refuses to run in one.
#include <arcsift/arcsift.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PythonObject.h"
#include "PythonValues.h"
#include "tools/json/JsonMain.h"

namespace py = pybind11;

namespace {

PyObject* gArchiveError = nullptr;

constexpr const char* kSubinterpreter =
    "arcsift cannot be imported in a subinterpreter: its native part (pybind11) serves the "
    "main interpreter only";

bool inMainInterpreter() {
  return PyInterpreterState_Get() == PyInterpreterState_Main();
}

void requireMainInterpreter() {
  if (!inMainInterpreter()) throw py::import_error(kSubinterpreter);
}

// The Python exception that a signal handler raised while the library worked, held from the
// moment the interruption check saw it until the call is back under the GIL and raises it.
// The check only acts while `armed`: during the calls that release the GIL, not when a
// Document's options are used later under the GIL (Value::nested while the objects are built).
struct PendingError {
  bool armed = false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
struct Interrupted {};

// Arms the check for one call that releases the GIL.
class Armed {
 public:
  explicit Armed(PendingError& pending) : pending_(pending) { pending_.armed = true; }
  ~Armed() { pending_.armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  PendingError& pending_;
};

// The options' interruption check for a call made by this thread while the GIL is released:
// takes the GIL, runs the signal handlers (which Python does on its main thread only) and
// stops the call when one raised.
std::function<void()> interruptionCheck(PendingError& pending) {
  return [&pending] {
    if (!pending.armed) return;
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() == 0) return;
    PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
    throw Interrupted{};
  };
}

// After an Interrupted call, with the GIL held again: raises what the handler raised.
[[noreturn]] void raisePending(PendingError& pending) {
  PyErr_Restore(pending.type, pending.value, pending.traceback);
  pending = {};
  throw py::error_already_set();
}

// A bytes-like object's bytes, held (and the object kept from resizing) while in scope.
class Bytes {
 public:
  explicit Bytes(py::handle source) {
    if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { PyBuffer_Release(&view_); }
  std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_;
};

// Raises the failure as Python's exception: MemoryError, or ArchiveError(status, message).
[[noreturn]] void raise(const arcsift::Error& error) {
  const std::string& message = error.message();
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  if (error.kind() == arcsift::ErrorKind::outOfMemory) {
    PyErr_SetObject(PyExc_MemoryError, text.ptr());
    throw py::error_already_set();
  }
  py::object exception = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(gArchiveError, "iO", error.status(), text.ptr()));
  if (!exception) throw py::error_already_set();
  PyErr_SetObject(gArchiveError, exception.ptr());
  throw py::error_already_set();
}

// The input the package hands over: a path (str) that the library reads itself, or a
// bytes-like object, held while in scope.
class Input {
 public:
  explicit Input(py::handle source) {
    if (PyUnicode_Check(source.ptr())) {
      path_ = source.cast<std::string>();
    } else {
      bytes_.emplace(source);
    }
  }
  bool isPath() const { return !bytes_; }
  const std::string& path() const { return path_; }
  std::span<const std::uint8_t> bytes() const { return bytes_->span(); }

 private:
  std::string path_;
  std::optional<Bytes> bytes_;
};

// `maxOutput` below 0 is the default bound of json().
arcsift::Document decode(const Input& input, const std::string& name, bool nested,
                         PendingError& pending, long long maxOutput = -1,
                         bool classChains = false) {
  arcsift::Options options;
  options.name = name;
  options.nestedPropertyLists = nested;
  options.classChains = classChains;
  if (maxOutput >= 0) options.maxOutput = static_cast<std::uint64_t>(maxOutput);
  options.interruptionCheck = interruptionCheck(pending);
  try {
    Armed armed(pending);
    py::gil_scoped_release release;
    return input.isPath() ? arcsift::Document::fromFile(input.path(), options)
                          : arcsift::Document::fromBytes(input.bytes(), options);
  } catch (const arcsift::Error& error) {
    raise(error);
  } catch (const Interrupted&) {
    raisePending(pending);
  }
}

// Frees a decoded graph without holding the GIL.
void discard(std::optional<arcsift::Document>& document) {
  py::gil_scoped_release release;
  document.reset();
}

py::object load(py::handle source, const std::string& name, bool nested) {
  requireMainInterpreter();
  PendingError pending;
  std::optional<arcsift::Document> document;
  {
    Input input(source);
    document.emplace(decode(input, name, nested, pending));
  }
  PyObject* value = nullptr;
  try {
    value = arcsift::python::buildValue(*document, nested);
  } catch (...) {
    discard(document);
    throw;
  }
  discard(document);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// Text written to a Python file object (`file.write(str)`) while the library runs without
// the GIL, or gathered into a string when there is none. A UTF-8 sequence that a piece of
// output splits waits for the next piece. With a bound, the text past `bound` bytes
// throws Bounded.
class PythonSink : public arcsift::Sink {
 public:
  struct Bounded {};

  PythonSink(py::handle file, std::uint64_t bound)
      : file_(file), toFile_(!file.is_none()), bound_(bound) {}

  void write(std::string_view text) override {
    written_ += text.size();
    if (bound_ != 0 && written_ > bound_) throw Bounded{};
    if (!toFile_) {
      text_.append(text);
      return;
    }
    py::gil_scoped_acquire acquire;
    pending_.append(text);
    Py_ssize_t consumed = 0;
    py::object piece = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8Stateful(
        pending_.data(), static_cast<Py_ssize_t>(pending_.size()), "surrogatepass", &consumed));
    if (!piece) throw py::error_already_set();
    pending_.erase(0, static_cast<std::size_t>(consumed));
    file_.attr("write")(piece);
  }

  std::string& text() { return text_; }

 private:
  py::handle file_;
  bool toFile_;
  std::uint64_t bound_;
  std::uint64_t written_ = 0;
  std::string text_;
  std::string pending_;
};

// `maxOutput` below 0 is the default bound; with `file`, the text goes there.
py::object toJson(py::handle source, const std::string& name, int indent, bool nested,
                  bool classChains, long long maxOutput, py::handle file) {
  requireMainInterpreter();
  PendingError pending;
  const bool toFile = !file.is_none();
  std::string text;
  {
    Input input(source);
    std::optional<arcsift::Document> document(
        decode(input, name, nested, pending, maxOutput, classChains));
    try {
      Armed armed(pending);
      py::gil_scoped_release release;
      if (toFile) {
        PythonSink sink(file, 0);
        document->writeJson(sink, indent);
      } else {
        text = document->json(indent);
      }
      document.reset();
    } catch (const arcsift::Error& error) {
      discard(document);
      raise(error);
    } catch (const Interrupted&) {
      discard(document);
      raisePending(pending);
    }
  }
  if (toFile) return py::none();
  PyObject* json = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (json == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(json);
}

// `maxOutput` 0 is no bound: the tree is exactly arcsift's. With one, a tree that goes past
// it stops there (what a file received stays written) and raises ArchiveError 1.
py::object tree(py::handle source, const std::string& name, long long maxOutput, py::handle file) {
  requireMainInterpreter();
  PendingError pending;
  arcsift::Options options;
  options.name = name;
  options.interruptionCheck = interruptionCheck(pending);
  const auto bound = static_cast<std::uint64_t>(maxOutput < 0 ? 0 : maxOutput);
  std::string text;
  {
    Input input(source);
    PythonSink sink(file, bound);
    try {
      Armed armed(pending);
      py::gil_scoped_release release;
      if (file.is_none() && bound == 0) {
        // The library builds the text: memory running out is its "out of memory".
        text = input.isPath() ? arcsift::treeOfFile(input.path(), options)
                              : arcsift::treeOfBytes(input.bytes(), options);
      } else if (input.isPath()) {
        arcsift::writeTreeOfFile(input.path(), sink, options);
      } else {
        arcsift::writeTreeOfBytes(input.bytes(), sink, options);
      }
    } catch (const arcsift::Error& error) {
      raise(error);
    } catch (const Interrupted&) {
      raisePending(pending);
    } catch (const PythonSink::Bounded&) {
      raise(arcsift::Error(arcsift::ErrorKind::outputTooLarge,
                           (input.isPath() ? input.path() : name) +
                               ": the tree would take more than max_output (" +
                               std::to_string(bound) + ") bytes"));
    }
    if (!file.is_none()) return py::none();
    if (bound != 0) text = std::move(sink.text());
  }
  const auto size = static_cast<Py_ssize_t>(text.size());
  PyObject* lines = PyUnicode_DecodeUTF8(text.data(), size, "surrogatepass");
  if (lines == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    lines = PyUnicode_DecodeUTF8(text.data(), size, "surrogateescape");
  }
  if (lines == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(lines);
}

void registerClasses(py::args classes) {
  requireMainInterpreter();
  if (classes.size() != 13) throw py::type_error("_register takes the 13 classes");
  arcsift::python::Classes taken;
  PyObject** slots[] = {&taken.object,      &taken.pairs, &taken.set,  &taken.orderedSet,
                        &taken.date,        &taken.data,  &taken.url,  &taken.uid,
                        &taken.classObject, &taken.other, &taken.uuid, &taken.archive,
                        &gArchiveError};
  // The builder fills Pairs and Set as lists and reads their sizes as lists do.
  auto* list = reinterpret_cast<PyObject*>(&PyList_Type);
  PyObject* const bases[] = {nullptr, list,
                             list,    reinterpret_cast<PyObject*>(&PyTuple_Type),
                             nullptr, reinterpret_cast<PyObject*>(&PyBytes_Type),
                             nullptr, nullptr,
                             nullptr, nullptr,
                             nullptr, reinterpret_cast<PyObject*>(&PyDict_Type)};
  for (std::size_t index = 0; index < classes.size(); ++index) {
    PyObject* type = classes[index].ptr();
    if (!PyType_Check(type)) throw py::type_error("_register takes classes");
    if (index == 0 && !arcsift::python::isObjectType(type)) {
      throw py::type_error("_register takes a subclass of ObjectBase first");
    }
    if (index < std::size(bases) && bases[index] != nullptr &&
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                          reinterpret_cast<PyTypeObject*>(bases[index]))) {
      throw py::type_error(
          "_register takes Pairs and Set as list subclasses, OrderedSet as "
          "a tuple subclass, Data as a bytes subclass and Archive as a dict subclass");
    }
  }
  for (std::size_t index = 0; index < classes.size(); ++index) {
    *slots[index] = Py_NewRef(classes[index].ptr());
  }
  if (!arcsift::python::registerClasses(taken)) throw py::error_already_set();
}

// An object of `type` (arcsift.Object) with these keys and no values yet, for unpickling
// and copying (its values follow by _restore).
py::object makeObject(py::handle type, py::handle className, py::handle classChain, py::handle uid,
                      py::handle keys) {
  if (!arcsift::python::isObjectType(type.ptr())) throw py::type_error("not an Object type");
  if (!PyTuple_Check(classChain.ptr())) throw py::type_error("the class chain is a tuple");
  py::object layout = py::reinterpret_steal<py::object>(arcsift::python::makeLayout(keys.ptr()));
  if (!layout) throw py::error_already_set();
  PyObject* made = arcsift::python::newObject(type.ptr(), className.ptr(), classChain.ptr(),
                                              uid.ptr(), layout.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// `arcsift-json ARGUMENTS...` in this process, over its standard output and error: the
// program's own options, output and status. The GIL is released while it runs.
int jsonMain(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.emplace_back("arcsift-json");
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  py::gil_scoped_release release;
  return arcsift::tools::jsonMain(static_cast<int>(words.size()), argv.data());
}

py::module_::module_def gModuleDefinition;
void defineModule(py::module_& module);

}  // namespace

// What PYBIND11_MODULE defines, with the interpreter checked before pybind11 sets up its
// state for the process.
extern "C" PYBIND11_EXPORT PyObject* PyInit__arcsift() {
  if (!inMainInterpreter()) {
    PyErr_SetString(PyExc_ImportError, kSubinterpreter);
    return nullptr;
  }
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto module = py::module_::create_extension_module("_arcsift", nullptr, &gModuleDefinition);
  try {
    defineModule(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

namespace {

void defineModule(py::module_& module) {
  module.doc() =
      "The native part of the package arcsift: decoding with libarcsift. Use the package's "
      "functions (arcsift.load, arcsift.to_json, arcsift.tree), which read the sources.";
  PyObject* objectBase = arcsift::python::makeObjectBaseType();
  if (objectBase == nullptr) throw py::error_already_set();
  module.add_object("ObjectBase", py::reinterpret_steal<py::object>(objectBase));
  module.def("_object", &makeObject, "An arcsift.Object with keys and no values, to restore.");
  module.def("version", &arcsift::version, "The library's version, MAJOR.MINOR.PATCH.");
  module.def("_register", &registerClasses, "Takes the package's value classes, once.");
  module.def("load", &load, py::arg("data"), py::arg("name"), py::arg("nested"),
             "The decoded value of `data`, a path (str) or bytes-like, named `name` in "
             "messages.");
  module.def("to_json", &toJson, py::arg("data"), py::arg("name"), py::arg("indent"),
             py::arg("nested"), py::arg("class_chains"), py::arg("max_output"), py::arg("file"),
             "What arcsift-json writes for `data`, a path or bytes-like; to `file` when it is "
             "not None.");
  module.def("tree", &tree, py::arg("data"), py::arg("name"), py::arg("max_output"),
             py::arg("file"), "What arcsift prints for `data`, a path or bytes-like.");
  module.def("json_main", &jsonMain, py::arg("arguments"),
             "Runs arcsift-json with these arguments (bytes) over standard output and error; "
             "answers its exit status.");
}

}  // namespace
