// The Python classes StringThread and TokenizedThread: the values their objects hold (the
// thread plus a reference to the caller's metadata object), and what every other operation of
// the module uses of them: taking a thread argument out of a Python object, making new thread
// objects, and the turn named tuples.
#pragma once

#include "python/py_values.hpp"

#include <string>
#include <vector>

#include "python/class_support.hpp"
#include "threads/thread_values.hpp"

namespace solvane::threads {

// The value of a StringThread object. `metadata` is held by reference and shared with every
// copy: a change made inside the object is seen through all threads derived from it.
struct StringThreadWithMetadata {
  StringThread inner;
  py::PyRef metadata;  // None unless given; empty only after the cycle collector cleared it

  // Metadata may refer back to the thread (directly or through other objects); the collector
  // must see the reference to break such cycles.
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// The value of a TokenizedThread object: its turns and uuid, and the metadata as above.
struct TokenizedThreadWithMetadata : TokenizedThread {
  py::PyRef metadata;

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

struct StringThreadClass {
  using Value = StringThreadWithMetadata;
  static constexpr const char* kName = "StringThread";
  static py::ClassSpec spec();
};

struct TokenizedThreadClass {
  using Value = TokenizedThreadWithMetadata;
  static constexpr const char* kName = "TokenizedThread";
  static py::ClassSpec spec();
};

// A new reference to None, the metadata of threads made without any.
py::PyRef no_metadata();

// The metadata object to hand to Python: the object itself (None once cleared).
py::PyRef metadata_object(const py::PyRef& metadata);

// A copy of the value of a thread argument (turns copied, images and metadata shared). The
// class check's TypeError names the argument ("argument 'thread': 'str' object cannot be
// converted to 'StringThread'"); a thread whose metadata is being assigned gives the borrow
// error unchanged.
py::PyResult<StringThreadWithMetadata> extract_string_thread(PyObject* obj, const char* arg_name);
py::PyResult<TokenizedThreadWithMetadata> extract_tokenized_thread(PyObject* obj, const char* arg_name);

// Shared use of a method's receiver for the length of the call.
py::PyResult<py::Borrowed<StringThreadClass>> borrow_string_thread(PyObject* self);
py::PyResult<py::Borrowed<TokenizedThreadClass>> borrow_tokenized_thread(PyObject* self);

// New objects owning the value (released again when the object cannot be made).
py::PyResult<py::PyRef> new_string_thread_object(StringThreadWithMetadata value);
py::PyResult<py::PyRef> new_tokenized_thread_object(TokenizedThreadWithMetadata value);

// The named tuples of turns handed to Python: StringTurn(role, content: str) and
// TokenizedTurn(role, content: list of int). Each call makes its own named-tuple class.
py::PyResult<py::PyRef> make_string_turn(const std::string& role, const std::string& content);
py::PyResult<py::PyRef> make_tokenized_turn(const std::string& role, const std::vector<std::uint32_t>& tokens);
// A new list of int.
py::PyResult<py::PyRef> token_list(const std::vector<std::uint32_t>& tokens);

using py::py_str;

// The `metadata` attribute of both classes: reading gives the object itself; assigning
// replaces the reference and needs the thread to be in no other use.
template <class C>
py::PyResult<py::PyRef> get_metadata(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow(self));
  return metadata_object(me->metadata);
}
template <class C>
py::PyUnit set_metadata(PyObject* self, PyObject* value) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow_mut(self));
  py::PyRef old = std::exchange(me->metadata, py::PyRef::borrow(value));
  me.release();  // the old object may run arbitrary code when it goes; the thread is free then
  return {};
}

// The debug form of a string thread value, as other classes' representations embed it:
// "StringThreadWithMetadata { inner: StringThread { turns: [...], uuid: None }, metadata: Py(0x...) }".
std::string debug_string(const StringThreadWithMetadata& value, bool pretty = false);

}  // namespace solvane::threads
