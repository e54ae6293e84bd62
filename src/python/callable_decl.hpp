// Declarations of the module's callables. Each method, constructor and the module function is
// declared once, as its name and its parameters, and everything that names the parameters is
// made from that declaration at compile time: the text signature (the docstring block from
// which the interpreter answers inspect.signature), the parameter list that argument binding
// matches calls against, and the check of the type-stub records. A parameter list cannot be
// changed in one of these places and not in the others.
//
//   inline constexpr auto kTools = py::method("ModelBuilder", "tools", {"tools"});
//   inline constexpr auto kNew = py::constructor("Grade", {"value", "grader_key", py::optional("reasoning")});
//
//   py::text_signature<kTools>()   "tools($self, tools)\n--\n\n"
//   py::text_signature<kNew>()     "Grade(value, grader_key, reasoning=None)\n--\n\n"
//   py::callable_name<kNew>()      "Grade.__new__", as binding messages name it
//
// This header needs no Python headers: the type-stub records include it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace solvane::py {

// One parameter as argument binding sees it. An optional parameter's `shown_default` is what
// its text signature shows after "=": "None", or "..." for a default the text does not spell.
struct Param {
  const char* name;
  bool required;
  const char* shown_default = nullptr;
};

// How the callable is reached, which decides the receiver its text signature names.
enum class CallableKind : unsigned char {
  Method,        // "name($self, ...)"
  StaticMethod,  // "name(...)"
  ClassMethod,   // "name($cls, ...)"
  Constructor,   // "Class(...)", bound as "Class.__new__"
  Function,      // "name(...)", a module function
};

// A parameter as a declaration writes it: a bare name is a required parameter.
struct ParamDecl {
  Param param;
  constexpr ParamDecl(const char* name) : param{name, true, nullptr} {}  // NOLINT: a bare name reads best
  constexpr ParamDecl(Param p) : param(p) {}                             // NOLINT
};

// An optional parameter; the callable sees it as absent when it is not given.
constexpr Param optional(const char* name, const char* shown_default = "None") {
  return {name, false, shown_default};
}

template <std::size_t N>
struct CallableDecl {
  const char* owner;  // the class; null for a module function
  const char* name;   // "__new__" for a constructor
  CallableKind kind;
  std::array<Param, N> params;
  const char* var_keywords = nullptr;  // a final "**name" parameter that collects surplus keywords

  // The same declaration ending with "**name".
  consteval CallableDecl collecting(const char* keywords) const {
    CallableDecl d = *this;
    d.var_keywords = keywords;
    return d;
  }
  constexpr std::span<const Param> parameters() const { return params; }
};

namespace decl_detail {

template <std::size_t N>
consteval CallableDecl<N> make(const char* owner, const char* name, CallableKind kind, const ParamDecl (&params)[N]) {
  CallableDecl<N> d{owner, name, kind, {}};
  for (std::size_t i = 0; i < N; ++i) d.params[i] = params[i].param;
  return d;
}

// Appends text to a buffer that may be absent; measuring and writing are one walk, so the two
// can never disagree about the length.
struct TextSink {
  char* out = nullptr;
  std::size_t size = 0;
  constexpr void put(std::string_view s) {
    for (char c : s) {
      if (out != nullptr) out[size] = c;
      ++size;
    }
  }
};

template <std::size_t N>
constexpr std::size_t write_text_signature(const CallableDecl<N>& d, char* out) {
  TextSink sink{out};
  sink.put(d.kind == CallableKind::Constructor ? d.owner : d.name);
  sink.put("(");
  bool first = true;
  auto next = [&](std::string_view piece) {
    if (!first) sink.put(", ");
    first = false;
    sink.put(piece);
  };
  if (d.kind == CallableKind::Method) next("$self");
  if (d.kind == CallableKind::ClassMethod) next("$cls");
  for (const Param& p : d.params) {
    next(p.name);
    if (!p.required) {
      sink.put("=");
      sink.put(p.shown_default);
    }
  }
  if (d.var_keywords != nullptr) {
    next("**");
    sink.put(d.var_keywords);
  }
  sink.put(")\n--\n\n");
  return sink.size;
}

// "Class.name" (a constructor's name being __new__), or a function's bare name.
template <std::size_t N>
constexpr std::size_t write_callable_name(const CallableDecl<N>& d, char* out) {
  TextSink sink{out};
  if (d.kind != CallableKind::Function) {
    sink.put(d.owner);
    sink.put(".");
  }
  sink.put(d.name);
  return sink.size;
}

// A NUL-terminated static text from a writer that measures when given no buffer.
template <const auto& D, auto Write>
constexpr auto static_text() {
  std::array<char, Write(D, nullptr) + 1> text{};
  Write(D, text.data());
  return text;
}

template <const auto& D>
inline constexpr auto kTextSignature = static_text<D, &write_text_signature<D.params.size()>>();
template <const auto& D>
inline constexpr auto kCallableName = static_text<D, &write_callable_name<D.params.size()>>();

}  // namespace decl_detail

// --- declaring --------------------------------------------------------------------------

consteval CallableDecl<0> method(const char* owner, const char* name) {
  return {owner, name, CallableKind::Method, {}};
}
template <std::size_t N>
consteval CallableDecl<N> method(const char* owner, const char* name, const ParamDecl (&params)[N]) {
  return decl_detail::make(owner, name, CallableKind::Method, params);
}
template <std::size_t N>
consteval CallableDecl<N> static_method(const char* owner, const char* name, const ParamDecl (&params)[N]) {
  return decl_detail::make(owner, name, CallableKind::StaticMethod, params);
}
template <std::size_t N>
consteval CallableDecl<N> class_method(const char* owner, const char* name, const ParamDecl (&params)[N]) {
  return decl_detail::make(owner, name, CallableKind::ClassMethod, params);
}
consteval CallableDecl<0> constructor(const char* owner) {
  return {owner, "__new__", CallableKind::Constructor, {}};
}
template <std::size_t N>
consteval CallableDecl<N> constructor(const char* owner, const ParamDecl (&params)[N]) {
  return decl_detail::make(owner, "__new__", CallableKind::Constructor, params);
}
template <std::size_t N>
consteval CallableDecl<N> function(const char* name, const ParamDecl (&params)[N]) {
  return decl_detail::make(nullptr, name, CallableKind::Function, params);
}

// --- what is made from a declaration -----------------------------------------------------

// The text signature block, the whole docstring of the callable.
template <const auto& D>
constexpr const char* text_signature() {
  return decl_detail::kTextSignature<D>.data();
}

// The name binding messages give the callable, without the "()".
template <const auto& D>
constexpr const char* callable_name() {
  return decl_detail::kCallableName<D>.data();
}

}  // namespace solvane::py
