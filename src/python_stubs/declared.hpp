// Records of the module's own callables, made from their declarations (python/callable_decl.hpp):
// the name and kind come from the declaration, and the parameters the record lists (with their
// types, which only the records know) must be the declared ones, in order, each with the form
// its declaration gives it. A record that disagrees does not compile: the evaluation reaches a
// call of a function that is not constexpr, whose name says what is wrong.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "python/callable_decl.hpp"
#include "python_stubs/registry.hpp"

namespace solvane::stubs {

// Never defined: reached only during constant evaluation, where calling it is the error.
void record_parameters_differ_from_the_declaration();

namespace declared_detail {

constexpr MethodKind kind_of(py::CallableKind kind) {
  switch (kind) {
    case py::CallableKind::StaticMethod:
      return MethodKind::Static;
    case py::CallableKind::ClassMethod:
      return MethodKind::Class;
    case py::CallableKind::Constructor:
      return MethodKind::Constructor;
    default:
      return MethodKind::Instance;
  }
}

// Whether the form a record gives a parameter fits the declared parameter: a default only where
// the declaration has an optional parameter, and none where it has a required one.
constexpr bool form_fits(ParameterForm form, const py::Param& p) {
  switch (form) {
    case ParameterForm::WithDefault:
      return !p.required;
    case ParameterForm::Plain:
    case ParameterForm::None:
      return p.required;
    case ParameterForm::KeywordCollector:
      return false;
  }
  return false;
}

template <std::size_t N>
consteval bool agrees(const py::CallableDecl<N>& decl, std::span<const ParameterDescription> params) {
  // A binding that takes its receiver by reference names it `slf`; it is the receiver.
  if (decl.kind == py::CallableKind::Method && !params.empty() && params.front().name == "slf") {
    params = params.subspan(1);
  }
  const bool collects = !params.empty() && params.back().form == ParameterForm::KeywordCollector;
  if (collects != (decl.var_keywords != nullptr)) return false;
  if (collects) {
    if (params.back().name != std::string_view(decl.var_keywords)) return false;
    params = params.first(params.size() - 1);
  }
  if (params.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (params[i].name != std::string_view(decl.params[i].name)) return false;
    if (!form_fits(params[i].form, decl.params[i])) return false;
  }
  return true;
}

template <std::size_t N>
consteval void check(const py::CallableDecl<N>& decl, std::span<const ParameterDescription> params) {
  if (!agrees(decl, params)) record_parameters_differ_from_the_declaration();
}

}  // namespace declared_detail

template <std::size_t N>
consteval MethodDescription declared_method(const py::CallableDecl<N>& decl,
                                            std::span<const ParameterDescription> params, TypeTextProducer returns,
                                            bool is_async) {
  if (decl.kind == py::CallableKind::Function) record_parameters_differ_from_the_declaration();
  declared_detail::check(decl, params);
  return {decl.name, params, returns, "", declared_detail::kind_of(decl.kind), is_async, {}, {}};
}

template <std::size_t N>
consteval FunctionRecord declared_function(const py::CallableDecl<N>& decl,
                                           std::span<const ParameterDescription> params, TypeTextProducer returns,
                                           bool is_async) {
  if (decl.kind != py::CallableKind::Function) record_parameters_differ_from_the_declaration();
  declared_detail::check(decl, params);
  return {decl.name, params, returns, "", {}, is_async, {}, {}};
}

}  // namespace solvane::stubs
