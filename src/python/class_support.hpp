// Python class support, the same for every class of the module: the type object made once
// per process on first use, objects made from a value of the class, class-checked borrowing
// of a receiver or argument (shared or exclusive use, for one call or for the life of an
// awaitable), and release of the value with the object.
//
// A class is described by a traits type:
//   struct SolvaneClientClass {
//     using Value = ClientHandle;                  // what each object holds
//     using Base = InferenceModelClass;            // optional: the base class of the module
//     static constexpr const char* kName = "SolvaneClient";
//     static ClassSpec spec();                     // doc, tables, flags
//   };
// A Value that holds Python objects declares
//   int traverse(visitproc visit, void* arg) const;   void clear();
// and its class then takes part in cyclic garbage collection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py_err.hpp"
#include "python/trampoline.hpp"

namespace solvane::py {

struct ClassSpec {
  const char* doc = "";  // the text signature block of a constructible class, else empty
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  bool subclassable = false;
  std::span<const PyType_Slot> extra_slots = {};
};

namespace detail {

template <class C>
concept HasBase = requires { typename C::Base; };

template <class V>
concept Traversable = requires(const V& v, V& m, visitproc visit, void* arg) {
  { v.traverse(visit, arg) } -> std::same_as<int>;
  m.clear();
};

// Memory of an object of a class without a base class of the module.
template <class C>
struct RootLayout {
  PyObject_HEAD
  typename C::Value value;
  std::atomic<std::int64_t> borrow;
};

// A subclass's object starts with its base's whole layout, so base operations work on it.
template <class C, class Enable = void>
struct Layout {
  using Type = RootLayout<C>;
};
template <class C>
struct Layout<C, std::enable_if_t<HasBase<C>>> {
  struct Type {
    typename Layout<typename C::Base>::Type base;
    typename C::Value value;
  };
};

template <class C, class Enable = void>
struct RootOf {
  using Type = C;
};
template <class C>
struct RootOf<C, std::enable_if_t<HasBase<C>>> {
  using Type = typename RootOf<typename C::Base>::Type;
};

template <class C>
constexpr bool kClassHasGc = [] {
  if constexpr (HasBase<C>) {
    return Traversable<typename C::Value> || kClassHasGc<typename C::Base>;
  } else {
    return Traversable<typename C::Value>;
  }
}();

// The once-per-process cell holding a class's type object: the first stored type wins.
PyResult<PyTypeObject*> create_type(const char* name, const ClassSpec& spec, PyTypeObject* base,
                                    Py_ssize_t basicsize, bool gc, destructor dealloc, traverseproc traverse,
                                    inquiry clear);
PyErr type_init_error(const char* name, PyErr cause);
[[noreturn]] void type_creation_fault(const char* name, PyErr cause);
PyErr class_check_error(PyObject* obj, const char* class_name);

}  // namespace detail

// Access to the value(s) of one object for as long as the guard lives. Owned guards also keep
// a strong reference (they live inside awaitable operations); all guards must be released
// with the interpreter lock held.
template <class C>
class Borrowed;

template <class C>
class PyClass {
 public:
  using Value = typename C::Value;
  using Object = typename detail::Layout<C>::Type;
  using Root = typename detail::RootOf<C>::Type;
  static constexpr bool kGc = detail::kClassHasGc<C>;

  // The type object, made on first use. Fails with RuntimeError "An error occurred while
  // initializing class <name>" (the cause attached); nothing is stored then.
  static PyResult<PyTypeObject*> type() {
    if (PyTypeObject* t = cell().load(std::memory_order_acquire)) return t;
    PyTypeObject* base = nullptr;
    if constexpr (detail::HasBase<C>) {
      auto b = PyClass<typename C::Base>::type();
      if (!b.ok()) return Err{detail::type_init_error(C::kName, std::move(b).error())};
      base = b.value();
    }
    auto made = detail::create_type(C::kName, C::spec(), base, sizeof(Object), kGc, &dealloc,
                                    kGc ? &traverse : nullptr, kGc ? &clear : nullptr);
    if (!made.ok()) return Err{detail::type_init_error(C::kName, std::move(made).error())};
    PyTypeObject* expected = nullptr;
    if (!cell().compare_exchange_strong(expected, made.value(), std::memory_order_acq_rel)) {
      Py_DECREF(made.value());
      return expected;
    }
    return made.value();
  }

  // The type object where the caller cannot go on without it: a failure is reported as
  // unraisable and is then an internal fault.
  static PyTypeObject* type_or_fault() {
    auto t = type();
    if (!t.ok()) detail::type_creation_fault(C::kName, std::move(t).error());
    return t.value();
  }

  static PyResult<PyRef> create(Value value) { return create_of_type(std::move(value), type_or_fault()); }

  // An object of `type` (the class or a subclass of it) owning `value`. For a subclass of the
  // module's base class, `base_value` fills the base part.
  static PyResult<PyRef> create_of_type(Value value, PyTypeObject* type)
    requires(!detail::HasBase<C>)
  {
    PyRef obj = SOLV_TRY(allocate(type));
    auto* o = reinterpret_cast<Object*>(obj.get());
    new (&o->value) Value(std::move(value));
    new (&o->borrow) std::atomic<std::int64_t>(0);
    return finish(std::move(obj));
  }
  template <class BaseValue>
  static PyResult<PyRef> create_of_type(BaseValue base_value, Value value, PyTypeObject* type)
    requires(detail::HasBase<C> && !detail::HasBase<typename C::Base>)
  {
    PyRef obj = SOLV_TRY(allocate(type));
    auto* o = reinterpret_cast<Object*>(obj.get());
    new (&o->base.value) typename C::Base::Value(std::move(base_value));
    new (&o->base.borrow) std::atomic<std::int64_t>(0);
    new (&o->value) Value(std::move(value));
    return finish(std::move(obj));
  }
  template <class BaseValue>
  static PyResult<PyRef> create(BaseValue base_value, Value value)
    requires(detail::HasBase<C>)
  {
    return create_of_type(std::move(base_value), std::move(value), type_or_fault());
  }

  // Class check only.
  static bool is_instance(PyObject* obj) { return PyObject_TypeCheck(obj, type_or_fault()) != 0; }

  static PyResult<Borrowed<C>> borrow(PyObject* obj) { return Borrowed<C>::take(obj, false, false); }
  static PyResult<Borrowed<C>> borrow_mut(PyObject* obj) { return Borrowed<C>::take(obj, true, false); }
  static PyResult<Borrowed<C>> borrow_owned(PyObject* obj) { return Borrowed<C>::take(obj, false, true); }
  static PyResult<Borrowed<C>> borrow_owned_mut(PyObject* obj) { return Borrowed<C>::take(obj, true, true); }

  static Object* object(PyObject* obj) { return reinterpret_cast<Object*>(obj); }
  static std::atomic<std::int64_t>& borrow_counter(PyObject* obj) {
    return reinterpret_cast<typename detail::Layout<Root>::Type*>(obj)->borrow;
  }

 private:
  static std::atomic<PyTypeObject*>& cell() {
    static std::atomic<PyTypeObject*> c{nullptr};
    return c;
  }

  static PyResult<PyRef> allocate(PyTypeObject* type) {
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyRef obj = PyRef::steal(alloc(type, 0));
    if (!obj) return Err{PyErr::fetch()};
    // The value is not built yet: keep the collector away until it is.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(obj.get());
    return obj;
  }
  static PyResult<PyRef> finish(PyRef obj) {
    if (PyType_IS_GC(Py_TYPE(obj.get()))) PyObject_GC_Track(obj.get());
    return obj;
  }

  // Releases this class's own value, then the base's (by the base's release function).
  static void destroy_values(PyObject* self) {
    guard_unraisable(self, [&] {
      std::destroy_at(&object(self)->value);
      if constexpr (!detail::HasBase<C>) std::destroy_at(&object(self)->borrow);
    });
    if constexpr (detail::HasBase<C>) PyClass<typename C::Base>::destroy_values(self);
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // A class with a finaliser (Py_tp_finalize among its slots) runs it first, on the whole
    // object; should it make the object reachable again, the object lives on. (A Python
    // subclass's own release runs the finaliser before it gets here.)
    if (tp->tp_finalize != nullptr && tp->tp_dealloc == &dealloc && PyObject_CallFinalizerFromDealloc(self) < 0)
      return;
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    destroy_values(self);
    freefunc free_fn = tp->tp_free != nullptr ? tp->tp_free : PyObject_Free;
    free_fn(self);
    Py_DECREF(tp);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return traverse_values(self, visit, arg);
  }
  static int traverse_values(PyObject* self, visitproc visit, void* arg) {
    if constexpr (detail::Traversable<Value>) {
      if (int r = object(self)->value.traverse(visit, arg)) return r;
    }
    if constexpr (detail::HasBase<C>) return PyClass<typename C::Base>::traverse_values(self, visit, arg);
    return 0;
  }
  static int clear(PyObject* self) {
    clear_values(self);
    return 0;
  }
  static void clear_values(PyObject* self) {
    if constexpr (detail::Traversable<Value>) object(self)->value.clear();
    if constexpr (detail::HasBase<C>) PyClass<typename C::Base>::clear_values(self);
  }

  template <class>
  friend class PyClass;
};

template <class C>
class Borrowed {
 public:
  using Object = typename PyClass<C>::Object;

  Borrowed(Borrowed&& o) noexcept
      : obj_(std::exchange(o.obj_, nullptr)), exclusive_(o.exclusive_), owned_(o.owned_) {}
  Borrowed& operator=(Borrowed&& o) noexcept {
    if (this != &o) {
      end();
      obj_ = std::exchange(o.obj_, nullptr);
      exclusive_ = o.exclusive_;
      owned_ = o.owned_;
    }
    return *this;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() { end(); }

  typename C::Value& value() const { return PyClass<C>::object(obj_)->value; }
  typename C::Value* operator->() const { return &value(); }
  Object* object() const { return PyClass<C>::object(obj_); }
  PyObject* get() const { return obj_; }
  // Ends the use early (and drops the reference of an owned borrow).
  void release() { end(); }

  static PyResult<Borrowed> take(PyObject* obj, bool exclusive, bool owned) {
    PyTypeObject* type = PyClass<C>::type_or_fault();
    if (!PyObject_TypeCheck(obj, type)) return Err{detail::class_check_error(obj, C::kName)};
    auto& counter = PyClass<C>::borrow_counter(obj);
    if (exclusive) {
      std::int64_t expected = 0;
      if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        return Err{PyErr::runtime_error("Already borrowed")};
      }
    } else {
      std::int64_t current = counter.load(std::memory_order_relaxed);
      do {
        if (current == -1) return Err{PyErr::runtime_error("Already mutably borrowed")};
      } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
    }
    if (owned) Py_INCREF(obj);
    return Borrowed(obj, exclusive, owned);
  }

  int traverse(visitproc visit, void* arg) const {
    if (owned_) Py_VISIT(obj_);
    return 0;
  }

 private:
  Borrowed(PyObject* obj, bool exclusive, bool owned) : obj_(obj), exclusive_(exclusive), owned_(owned) {}

  void end() {
    if (obj_ == nullptr) return;
    auto& counter = PyClass<C>::borrow_counter(obj_);
    if (exclusive_) {
      counter.store(0, std::memory_order_release);
    } else {
      counter.fetch_sub(1, std::memory_order_release);
    }
    if (owned_) drop_ref(obj_);
    obj_ = nullptr;
  }

  PyObject* obj_;
  bool exclusive_;
  bool owned_;
};

// A copy of the value of an object that must be of class C (or of a subclass), taken under a
// shared borrow.
template <class C>
PyResult<typename C::Value> copy_value(PyObject* obj) {
  auto borrowed = SOLV_TRY(PyClass<C>::borrow(obj));
  return borrowed.value();
}

// The same for an argument: the class check's TypeError names it; a borrow error passes.
template <class C>
PyResult<typename C::Value> extract_copy(PyObject* obj, const char* arg_name) {
  auto copy = copy_value<C>(obj);
  if (!copy.ok()) return Err{argument_error(arg_name, std::move(copy).error())};
  return copy;
}

}  // namespace solvane::py
