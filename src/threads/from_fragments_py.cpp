#include "threads/from_fragments_py.hpp"

#include <array>

#include "python/awaitable.hpp"
#include "python/recipe_error.hpp"
#include "threads/image_download.hpp"
#include "threads/method_decls.hpp"
#include "threads/thread_args_py.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::threads {
namespace {

using py::PyRef;
using py::PyResult;

// The end of a download as something an operation can wait on.
struct DownloadEnd {
  ImageDownload& download;
  std::optional<ImageDownload::Outcome> poll(py::Waker waker) {
    auto shared = std::make_shared<py::Waker>(std::move(waker));  // the callback must be copyable
    return download.poll([shared] { shared->wake(); });
  }
};

py::PyErr failure(std::string message) { return py::recipe_error_into_py_err(py::RecipeError::http(std::move(message))); }

// Text parts, data URLs and files are handled within one step; each web image suspends the
// operation until its download ends. Releasing the awaitable drops the download in flight.
py::PyOp build_thread(std::vector<RawTurn> raw_turns, PyRef metadata) {
  ThreadFromFragments builder(std::move(raw_turns));
  for (;;) {
    auto step = builder.advance();
    if (!step) co_return Err{failure(std::move(step).error())};
    if (auto* thread = std::get_if<StringThread>(&step.value())) {
      co_return new_string_thread_object(StringThreadWithMetadata{std::move(*thread), std::move(metadata)});
    }
    // The environment is read here, on the interpreter's thread, before the download starts.
    ImageDownload download(std::get<ThreadFromFragments::NeedsWebImage>(step.value()).url,
                           DownloadEnvironment::from_process());
    ImageDownload::Outcome body = co_await DownloadEnd{download};
    auto supplied = builder.supply_web_image(std::move(body));
    if (!supplied) co_return Err{failure(std::move(supplied).error())};
  }
}

constexpr const py::Signature& kSig = py::signature<decl::kFromFragments>();

}  // namespace

PyResult<PyRef> from_fragments(PyObject*, const py::FastArgs& args) {
  py::Bound bound = SOLV_TRY(py::bind(kSig, args));
  auto raw_turns = convert_raw_turns(bound[0]);
  if (!raw_turns) return Err{py::argument_error("raw_turns", std::move(raw_turns).error())};
  return py::make_awaitable(build_thread(std::move(raw_turns).value(), PyRef::borrow(bound[1])), "from_fragments",
                            "StringThread");
}

}  // namespace solvane::threads
