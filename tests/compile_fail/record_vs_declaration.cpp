// A type-stub record of a declared method, as the interface records make them. Built as it is
// with the C++ tests; each SOLVANE_COMPILE_FAIL_* case makes the record disagree with the
// declaration in one way, and the compile-fail tests check that the build then stops.
#include "python/callable_decl.hpp"
#include "python_stubs/declared.hpp"

namespace solvane::compile_fail {

using stubs::ParameterDescription;
using stubs::ParameterForm;

inline constexpr auto kDecl =
    py::method("SolvaneClient", "model", {"path", py::optional("kv_cache_len", "..."), py::optional("tokens_to_generate", "...")});

inline constexpr ParameterDescription kRecordParams[] = {
#if defined(SOLVANE_COMPILE_FAIL_RENAMED_PARAMETER)
    {"model_path", ParameterForm::Plain, nullptr, nullptr},
#else
    {"path", ParameterForm::Plain, nullptr, nullptr},
#endif
#if defined(SOLVANE_COMPILE_FAIL_REQUIRED_WITH_DEFAULT)
    {"kv_cache_len", ParameterForm::Plain, nullptr, nullptr},
#else
    {"kv_cache_len", ParameterForm::WithDefault, nullptr, nullptr},
#endif
#if !defined(SOLVANE_COMPILE_FAIL_MISSING_PARAMETER)
    {"tokens_to_generate", ParameterForm::WithDefault, nullptr, nullptr},
#endif
};

inline constexpr stubs::MethodDescription kRecord = stubs::declared_method(kDecl, kRecordParams, nullptr, false);

}  // namespace solvane::compile_fail
