// A value-or-error result shared by every layer of the core. Each layer picks its own
// error type; conversion between layers is explicit, so nothing is lost by accident.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace solvane {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that only succeeds or fails.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : err_(std::in_place, E(std::move(e.error))) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace solvane

// Propagate an error from an expression yielding a Result; evaluates to the value otherwise.
// Uses a GNU statement expression, which GCC and Clang both accept.
#define SOLV_TRY(expr)                                              \
  ({                                                                \
    auto solv_try_result_ = (expr);                                 \
    if (!solv_try_result_.ok()) return ::solvane::Err{std::move(solv_try_result_).error()}; \
    std::move(solv_try_result_).value();                            \
  })
