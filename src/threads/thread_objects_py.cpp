// What the two thread classes share, and what the rest of the module uses of them.
#include "threads/thread_objects_py.hpp"

#include "codec/debug_text.hpp"

namespace solvane::threads {
namespace {

using py::PyRef;
using py::PyResult;

// collections.namedtuple(type_name, "role content")(role, content): a class of its own per
// turn, as scripts have always received them.
PyResult<PyRef> make_turn_tuple(const char* type_name, PyRef role, PyRef content) {
  // Every call imports collections and builds a fresh namedtuple class, so turns from separate
  // calls have distinct types. Any failing step returns its Python error through SOLV_TRY.
  PyRef collections = SOLV_TRY(py::new_ref(PyImport_ImportModule("collections")));
  PyRef namedtuple = SOLV_TRY(py::new_ref(PyObject_GetAttrString(collections.get(), "namedtuple")));
  PyRef type = SOLV_TRY(py::new_ref(PyObject_CallFunction(namedtuple.get(), "ss", type_name, "role content")));
  // The nullptr ends the variadic argument list; role and content fill the two fields by position.
  return py::new_ref(PyObject_CallFunctionObjArgs(type.get(), role.get(), content.get(), nullptr));
}

}  // namespace

int StringThreadWithMetadata::traverse(visitproc visit, void* arg) const {
  // Py_VISIT skips a null pointer, so a cleared value reports nothing to the collector.
  Py_VISIT(metadata.get());
  return 0;
}

// Dropping the reference lets the collector break a thread–metadata cycle. The empty metadata left
// behind is mapped back to None by metadata_object.
void StringThreadWithMetadata::clear() { metadata.reset(); }

int TokenizedThreadWithMetadata::traverse(visitproc visit, void* arg) const {
  Py_VISIT(metadata.get());
  return 0;
}

void TokenizedThreadWithMetadata::clear() { metadata.reset(); }

// borrow takes a new reference to the None singleton, so each caller owns its own reference.
PyRef no_metadata() { return PyRef::borrow(Py_None); }

PyRef metadata_object(const PyRef& metadata) { return metadata ? metadata : no_metadata(); }

PyResult<StringThreadWithMetadata> extract_string_thread(PyObject* obj, const char* arg_name) {
  return py::extract_copy<StringThreadClass>(obj, arg_name);  // turns copied; images and metadata shared
}

PyResult<TokenizedThreadWithMetadata> extract_tokenized_thread(PyObject* obj, const char* arg_name) {
  return py::extract_copy<TokenizedThreadClass>(obj, arg_name);
}

PyResult<py::Borrowed<StringThreadClass>> borrow_string_thread(PyObject* self) {
  return py::PyClass<StringThreadClass>::borrow(self);
}

PyResult<py::Borrowed<TokenizedThreadClass>> borrow_tokenized_thread(PyObject* self) {
  return py::PyClass<TokenizedThreadClass>::borrow(self);
}

PyResult<PyRef> new_string_thread_object(StringThreadWithMetadata value) {
  // Empty metadata, for example in a value copied from a cleared thread, becomes None, so a new
  // object never starts without a metadata object.
  if (!value.metadata) value.metadata = no_metadata();
  return py::PyClass<StringThreadClass>::create(std::move(value));
}

PyResult<PyRef> new_tokenized_thread_object(TokenizedThreadWithMetadata value) {
  if (!value.metadata) value.metadata = no_metadata();
  return py::PyClass<TokenizedThreadClass>::create(std::move(value));
}

PyResult<PyRef> make_string_turn(const std::string& role, const std::string& content) {
  PyRef r = SOLV_TRY(py_str(role));
  PyRef c = SOLV_TRY(py_str(content));
  return make_turn_tuple("StringTurn", std::move(r), std::move(c));
}

PyResult<PyRef> make_tokenized_turn(const std::string& role, const std::vector<std::uint32_t>& tokens) {
  PyRef r = SOLV_TRY(py_str(role));
  PyRef list = SOLV_TRY(token_list(tokens));
  return make_turn_tuple("TokenizedTurn", std::move(r), std::move(list));
}

PyResult<PyRef> token_list(const std::vector<std::uint32_t>& tokens) {
  // The list is created at full length with empty slots, and the loop fills each one; if an int
  // cannot be made, the error is returned and the partly filled list is released.
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(tokens.size()))));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyRef token = SOLV_TRY(py::new_ref(PyLong_FromUnsignedLong(tokens[i])));
    // PyList_SET_ITEM takes over the reference, hence release() rather than get().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), token.release());
  }
  return list;
}

std::string debug_string(const StringThreadWithMetadata& value, bool pretty) {
  // None stands in for cleared metadata, so the debug text always shows the address of a real
  // object.
  return debug_string_with_metadata(value.inner, metadata_object(value.metadata).get(), pretty);
}

}  // namespace solvane::threads
