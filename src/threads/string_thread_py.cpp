// The StringThread class: construction from pairs, JSON and (in from_fragments_py.cpp)
// content parts; appending turns; weighting; the text, tuple and content-part views.
#include <array>

#include "protocol/image_helpers.hpp"
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"
#include "threads/from_fragments_py.hpp"
#include "threads/method_decls.hpp"
#include "threads/thread_args_py.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::threads {
namespace {

using py::FastArgs;
using py::Param;
using py::PyClass;
using py::PyErr;
using py::PyRef;
using py::PyResult;
using py::RecipeError;
using py::Signature;

using Class = PyClass<StringThreadClass>;

PyErr recipe(RecipeError err) { return py::recipe_error_into_py_err(std::move(err)); }

// Every thread this file creates goes through here, pairing the inner value with a metadata
// object.
PyResult<PyRef> new_thread(StringThread inner, PyRef metadata) {
  return new_string_thread_object(StringThreadWithMetadata{std::move(inner), std::move(metadata)});
}

// A new thread object from a value derived from the receiver's: same metadata object.
template <class Fn>
PyResult<PyRef> derived(PyObject* self, Fn&& derive) {
  // The borrow of the receiver is given up once the derived value and its metadata object have
  // been taken, before the new Python object is built.
  auto me = SOLV_TRY(borrow_string_thread(self));
  StringThread inner = derive(me->inner);
  PyRef metadata = metadata_object(me->metadata);
  me.release();
  return new_thread(std::move(inner), std::move(metadata));
}

// On failure the error names the parameter from the signature, for example "turns" for index 0 of
// kNewSig.
PyResult<std::vector<TextPair>> turns_argument(const Signature& sig, const py::Bound& bound, std::size_t index) {
  auto pairs = convert_text_pairs(bound[index]);
  if (!pairs.ok()) return Err{py::argument_error(sig.params[index].name, std::move(pairs).error())};
  return pairs;
}

// --- construction ------------------------------------------------------------------------

constexpr const Signature& kNewSig = py::signature<decl::kStringThreadNew>();

// A missing turns argument and None both give an empty thread. Passing cls lets a subclass get an
// instance of its own type. Metadata starts unset.
PyResult<PyRef> construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  py::Bound bound = SOLV_TRY(py::bind(kNewSig, args, kwargs));
  StringThread inner;
  if (bound[0] != nullptr && bound[0] != Py_None) inner = turns_from_pairs(SOLV_TRY(turns_argument(kNewSig, bound, 0)));
  return Class::create_of_type(StringThreadWithMetadata{std::move(inner), no_metadata()}, cls);
}

constexpr const Signature& kFromJsonSig = py::signature<decl::kFromJson>();

// A parse failure is raised as a JSON recipe error; the new thread has no metadata.
PyResult<PyRef> from_json(PyObject*, const FastArgs& args) {
  py::Bound bound = SOLV_TRY(py::bind(kFromJsonSig, args));
  std::string json = SOLV_TRY(py::extract<std::string>(kFromJsonSig, bound, 0));
  auto thread = string_thread_from_json(json);
  if (!thread) return Err{recipe(RecipeError::json(std::move(thread).error()))};
  return new_thread(std::move(thread).value(), no_metadata());
}

constexpr const Signature& kWithMetadataSig = py::signature<decl::kWithMetadata>();

// A class method, but the class it is called on is not used: the result is a StringThread.
PyResult<PyRef> with_metadata(PyObject*, const FastArgs& args) {
  py::Bound bound = SOLV_TRY(py::bind(kWithMetadataSig, args));
  std::vector<TextPair> pairs = SOLV_TRY(turns_argument(kWithMetadataSig, bound, 0));
  // bound[1] becomes the metadata as given, without conversion.
  return new_thread(turns_from_pairs(pairs), PyRef::borrow(bound[1]));
}

// --- appending -----------------------------------------------------------------------------

struct RoleMethod {
  // The role is written into the appended turn and also selects the weight through
  // appended_turn_mult.
  const char* role;
  Signature sig;
};
// The index order must match the append_turn<I> entries in g_methods: 0 user, 1 assistant, 2
// system, 3 tool. Swapping two rows would make .user append a turn of another role.
constexpr std::array<RoleMethod, 4> kRoleMethods{{
    {"user", py::signature<decl::kUser>()},
    {"assistant", py::signature<decl::kAssistant>()},
    {"system", py::signature<decl::kSystem>()},
    {"tool", py::signature<decl::kTool>()},
}};

// A template over the index, so that each role has its own function for the method table.
template <std::size_t I>
PyResult<PyRef> append_turn(PyObject* self, const FastArgs& args) {
  const RoleMethod& m = kRoleMethods[I];
  py::Bound bound = SOLV_TRY(py::bind(m.sig, args));
  std::string content = SOLV_TRY(py::extract<std::string>(m.sig, bound, 0));
  return derived(self, [&](const StringThread& inner) {
    return with_appended_turn(inner, protocol::new_turn(m.role, content), appended_turn_mult(m.role));
  });
}

// --- views ---------------------------------------------------------------------------------

PyResult<PyRef> to_json(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  auto json = string_thread_to_json(me->inner);
  // Serialisation reads no input, so the JSON error carries position 0, 0.
  if (!json) return Err{recipe(RecipeError::json(codec::JsonError{std::move(json).error(), 0, 0}))};
  return py_str(*json);
}

// PyList_SET_ITEM steals the reference, hence release(). On a failure part way through, the list
// still holds empty slots and is dropped by its PyRef.
PyResult<PyRef> pair_list(const std::vector<TextPair>& pairs) {
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PyRef role = SOLV_TRY(py_str(pairs[i].first));
    PyRef text = SOLV_TRY(py_str(pairs[i].second));
    PyRef tuple = SOLV_TRY(py::new_ref(PyTuple_Pack(2, role.get(), text.get())));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

PyResult<PyRef> messages(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  return pair_list(turns_to_messages(me->inner.turns));
}

// Returns None when the thread has no completion text.
PyResult<PyRef> completion(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  auto text = completion_text(me->inner);
  if (!text) return PyRef::borrow(Py_None);
  return py_str(*text);
}

// An empty thread and a last turn that is not plain text are reported as two different recipe
// errors.
PyResult<PyRef> last_content(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  auto text = last_text_content(me->inner);
  if (text) return py_str(*text);
  if (text.error() == LastContentError::EmptyThread) return Err{recipe(RecipeError::empty_thread())};
  return Err{recipe(RecipeError::non_string_fragment())};
}

PyResult<PyRef> get_turns(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  // pairs is a value of its own, so the borrow can end before the Python turn objects are made.
  const std::vector<TextPair> pairs = turns_to_text_pairs(me->inner.turns);
  me.release();
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PyRef turn = SOLV_TRY(make_string_turn(pairs[i].first, pairs[i].second));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), turn.release());
  }
  return list;
}

py::PyUnit set_item(PyObject* dict, const char* key, const std::string& value) {
  PyRef v = SOLV_TRY(py_str(value));
  // PyDict_SetItemString does not steal the value, so `v` keeps its own reference and drops it on
  // return.
  return py::status(PyDict_SetItemString(dict, key, v.get()));
}

PyResult<PyRef> content_part_dict(const TurnContentFragment& fragment) {
  auto part = protocol::fragment_to_content_part(fragment);
  // Only an image of floating-point samples (read from an OpenEXR or HDR file) has no PNG
  // form; the caller learns why rather than getting a dict that cannot be read back.
  if (!part) return Err{recipe(RecipeError::http("error encoding image as PNG: " + part.error()))};
  PyRef dict = SOLV_TRY(py::new_ref(PyDict_New()));
  // "type" is set first so it leads the dict's insertion order; the loop skips it so it is not set
  // twice.
  SOLV_PY_CHECK(set_item(dict.get(), "type", part->at("type")));
  for (const auto& [key, value] : *part) {
    if (key != "type") SOLV_PY_CHECK(set_item(dict.get(), key.c_str(), value));
  }
  return dict;
}

// Builds the pair (role, list of part dicts) for one turn, failing as a whole if any part cannot
// be encoded.
PyResult<PyRef> turn_fragments(const Turn& turn) {
  PyRef parts = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(turn.content.size()))));
  for (std::size_t i = 0; i < turn.content.size(); ++i) {
    PyRef part = SOLV_TRY(content_part_dict(turn.content[i]));
    PyList_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i), part.release());
  }
  PyRef role = SOLV_TRY(py_str(turn.role));
  return py::new_ref(PyTuple_Pack(2, role.get(), parts.get()));
}

PyResult<PyRef> get_fragments(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  const auto& turns = me->inner.turns;
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(turns.size()))));
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Each entry of turns is a pair; only its turn (.first) is shown here.
    PyRef item = SOLV_TRY(turn_fragments(turns[i].first));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<PyRef> weight_all_assistant(PyObject* self) {
  return derived(self, [](const StringThread& t) { return with_weight_all_assistant_turns(t); });
}

PyResult<PyRef> weight_last_assistant(PyObject* self) {
  return derived(self, [](const StringThread& t) { return with_weight_last_assistant_turn(t); });
}

// Returns None when the thread has no uuid; otherwise its text form.
PyResult<PyRef> uuid(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  if (!me->inner.uuid) return PyRef::borrow(Py_None);
  return py_str(me->inner.uuid->to_string());
}

PyResult<PyRef> repr(PyObject* self) {
  auto me = SOLV_TRY(borrow_string_thread(self));
  return py_str(string_thread_repr(me->inner));
}

// --- the class -------------------------------------------------------------------------

PyMethodDef g_methods[] = {
    py::method_def<decl::kFromFragments, from_fragments>(),
    py::method_def<decl::kFromJson, from_json>(),
    py::method_def<decl::kToJson, to_json>(),
    py::method_def<decl::kWithMetadata, with_metadata>(),
    py::method_def<decl::kUser, append_turn<0>>(),
    py::method_def<decl::kAssistant, append_turn<1>>(),
    py::method_def<decl::kSystem, append_turn<2>>(),
    py::method_def<decl::kTool, append_turn<3>>(),
    py::method_def<decl::kMessages, messages>(),
    py::method_def<decl::kCompletion, completion>(),
    py::method_def<decl::kStringLastContent, last_content>(),
    py::method_def<decl::kStringGetTurns, get_turns>(),
    py::method_def<decl::kGetFragments, get_fragments>(),
    py::method_def<decl::kStringWeightAll, weight_all_assistant>(),
    py::method_def<decl::kStringWeightLast, weight_last_assistant>(),
    py::method_def<decl::kStringUuid, uuid>(),
    py::kMethodsEnd,
};

// The metadata attribute can be both read and assigned, through the templated getter and setter;
// the null row ends the table.
PyGetSetDef g_getset[] = {
    {"metadata", py::getter_entry<get_metadata<StringThreadClass>>, py::setter_entry<set_metadata<StringThreadClass>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The docstring is the constructor's text signature, taken from the same record that binds its
// arguments.
py::ClassSpec StringThreadClass::spec() {
  py::ClassSpec s;
  s.doc = py::text_signature<decl::kStringThreadNew>();
  s.methods = g_methods;
  s.getset = g_getset;
  s.constructor = py::new_entry<construct>;
  s.repr = py::unary_entry<repr>;
  return s;
}

}  // namespace solvane::threads
