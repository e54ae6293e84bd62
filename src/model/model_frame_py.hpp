// The method frame shared by every method of the model handles. A method is described once,
// by a small struct naming its declaration (model/method_decls.hpp, from which its text
// signature and its binding are made), and `model_method<M>()` turns it into its
// method-table entry:
//
//   struct Generate {
//     static constexpr const auto& kDecl = decl::kGenerate;
//     static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
//   };
//
// The class that defines the method is that of the handle `run` takes, and the declaration
// must be one of that class with a parameter for each argument of `run` (checked when built). `run` returning a
// py::PyOp makes an awaitable method: its arguments are converted in signature order, then
// the receiver is taken (a reference and a shared borrow, kept by the awaitable), and the
// awaitable, named "<Class>.<name>", is returned without sending anything (in a forked child of
// the process that spawned the model the call fails instead, see usable_here). `run` returning
// py::PyResult<py::PyRef> and taking `const Handle&` makes a synchronous method: the receiver
// is taken before the arguments are converted, for the length of the call.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <string_view>

#include "model/method_decls.hpp"
#include "model/model_handle_py.hpp"
#include "python/args.hpp"
#include "python/awaitable.hpp"
#include "python/trampoline.hpp"

namespace solvane::model {

// Conversion of one argument of a model method: the binding layer's conversion, a TypeError
// becoming "argument '<name>': <reason>". Argument types with an extraction of their own
// (the thread classes) specialise it.
template <class T>
struct MethodArg {
  static py::PyResult<T> convert(PyObject* obj, const char* name) {
    auto v = py::FromPy<T>::convert(obj);
    if (!v.ok()) return solvane::Err{py::argument_error(name, std::move(v).error())};
    return v;
  }
};

namespace frame_detail {

template <class H>
struct HandleClass;
template <class C>
struct HandleClass<py::Borrowed<C>> {
  using Type = C;
};

template <class F>
struct RunTraits;
template <class R, class H, class... Ts>
struct RunTraits<R (*)(H, Ts...)> {
  using Handle = std::remove_cvref_t<H>;
  using Class = typename HandleClass<Handle>::Type;
  using Args = std::tuple<Ts...>;
  static constexpr bool kAwaitable = std::is_same_v<R, py::PyOp>;
  static constexpr std::size_t kArity = sizeof...(Ts);
};

template <class M>
using Traits = RunTraits<decltype(&M::run)>;

// The binding of M's arguments, from its declaration; the declaration must be of the class
// whose handle `run` takes and must name each argument `run` converts.
template <class M>
constexpr const py::Signature& signature() {
  static_assert(M::kDecl.kind == py::CallableKind::Method && M::kDecl.var_keywords == nullptr);
  static_assert(std::string_view(M::kDecl.owner) == std::string_view(Traits<M>::Class::kName),
                "a model method is declared for the class whose handle it takes");
  static_assert(M::kDecl.params.size() == Traits<M>::kArity,
                "a model method declares one parameter for each argument of its run function");
  return py::signature<M::kDecl>();
}

// Converts the bound arguments in signature order; the first failure ends the conversion.
template <class Args, std::size_t I = 0, class Out>
py::PyUnit convert_args(Out& out, const py::Bound& bound, const py::Signature& sig) {
  if constexpr (I == std::tuple_size_v<Args>) {
    return {};
  } else {
    using T = std::tuple_element_t<I, Args>;
    std::get<I>(out).emplace(SOLV_TRY(MethodArg<T>::convert(bound[I], sig.params[I].name)));
    return convert_args<Args, I + 1>(out, bound, sig);
  }
}

template <class Args>
struct Converted;
template <class... Ts>
struct Converted<std::tuple<Ts...>> {
  using Type = std::tuple<std::optional<Ts>...>;
};

template <class M, class Handle, class Out>
auto invoke(Handle&& handle, Out& args) {
  return std::apply([&](auto&... a) { return M::run(std::forward<Handle>(handle), std::move(*a)...); }, args);
}

template <class M>
py::PyResult<py::PyRef> awaitable_call(PyObject* self, const py::FastArgs& call) {
  using T = Traits<M>;
  const py::Signature sig = signature<M>();
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  typename Converted<typename T::Args>::Type args;
  SOLV_PY_CHECK(convert_args<typename T::Args>(args, bound, sig));
  auto handle = SOLV_TRY(py::PyClass<typename T::Class>::borrow_owned(self));
  SOLV_PY_CHECK(usable_here(*state(handle).model));
  py::PyOp op = invoke<M>(std::move(handle), args);
  return py::make_awaitable(std::move(op), M::kDecl.name, T::Class::kName);
}

template <class M>
py::PyResult<py::PyRef> awaitable_noargs(PyObject* self) {
  static_assert(signature<M>().params.empty());
  using T = Traits<M>;
  auto handle = SOLV_TRY(py::PyClass<typename T::Class>::borrow_owned(self));
  SOLV_PY_CHECK(usable_here(*state(handle).model));
  return py::make_awaitable(M::run(std::move(handle)), M::kDecl.name, T::Class::kName);
}

template <class M>
py::PyResult<py::PyRef> sync_call(PyObject* self, const py::FastArgs& call) {
  using T = Traits<M>;
  const py::Signature sig = signature<M>();
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  auto handle = SOLV_TRY(py::PyClass<typename T::Class>::borrow(self));
  typename Converted<typename T::Args>::Type args;
  SOLV_PY_CHECK(convert_args<typename T::Args>(args, bound, sig));
  return invoke<M>(handle, args);
}

template <class M>
py::PyResult<py::PyRef> sync_noargs(PyObject* self) {
  static_assert(signature<M>().params.empty());
  auto handle = SOLV_TRY(py::PyClass<typename Traits<M>::Class>::borrow(self));
  return M::run(handle);
}

}  // namespace frame_detail

// The method-table entry of method M (see the top of this file).
template <class M>
PyMethodDef model_method() {
  using T = frame_detail::Traits<M>;
  if constexpr (T::kAwaitable && T::kArity == 0) {
    return py::method_def<M::kDecl, frame_detail::awaitable_noargs<M>>();
  } else if constexpr (T::kAwaitable) {
    return py::method_def<M::kDecl, frame_detail::awaitable_call<M>>();
  } else if constexpr (T::kArity == 0) {
    return py::method_def<M::kDecl, frame_detail::sync_noargs<M>>();
  } else {
    return py::method_def<M::kDecl, frame_detail::sync_call<M>>();
  }
}

}  // namespace solvane::model
