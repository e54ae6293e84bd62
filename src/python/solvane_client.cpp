/*
 * Python's view of one open session: each entry first borrows the ClientShared session held by the
 * SolvaneClient object and fails before doing anything if that borrow is refused. close and
 * __exit__ end the connection, and session_id and repr read it. model hands the session to a new
 * model builder. get_grader_config queues one request on the connection and returns an awaitable
 * whose coroutine waits for the reply on the session's runtime. spec() joins the method table and
 * repr into the class that new_solvane_client_object instantiates.
 */
#include "python/solvane_client.hpp"

#include "codec/json_writer.hpp"
#include "model/method_decls.hpp"
#include "model/model_builder_py.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/requests.hpp"
#include "python/awaitable.hpp"
#include "python/method_decls.hpp"
#include "python/recipe_error.hpp"

namespace solvane::py {
namespace {

using Client = PyClass<SolvaneClientClass>;

PyResult<PyRef> text_object(const std::string& text) {
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Ends the connection. In a forked child the session is the parent's, which only the parent
// can close: nothing is done there (as when the child lets the client go).
void close_connection(const ClientShared& session) {
  if (!session.inherited()) session.protocol().close();
}

PyResult<PyRef> close(PyObject* self) {
  auto me = SOLV_TRY(Client::borrow(self));
  close_connection(*me.value());
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> enter(PyObject* self) {
  SOLV_TRY(Client::borrow(self));
  // The borrow only checks the object and is then dropped; the new reference to self is what `with
  // ... as c` binds.
  return PyRef::borrow(self);
}

// __exit__ takes the client for exclusive use: while a get_grader_config awaitable holds it,
// this fails with "Already borrowed" and closes nothing.
PyResult<PyRef> exit(PyObject* self, const FastArgs& call) {
  constexpr const Signature& sig = signature<decl::kClientExit>();
  // The arguments are bound only so that a call the declaration does not fit is refused; their
  // values are ignored. Returning None means an exception raised in the with-block still
  // propagates.
  SOLV_TRY(bind(sig, call));
  auto me = SOLV_TRY(Client::borrow_mut(self));
  close_connection(*me.value());
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> session_id(PyObject* self) {
  auto me = SOLV_TRY(Client::borrow(self));
  return text_object(me.value()->protocol().session_id().to_string());
}

PyResult<PyRef> repr(PyObject* self) {
  auto me = SOLV_TRY(Client::borrow(self));
  const auto& client = me.value()->protocol();
  return text_object("SolvaneClient(uri=" + client.connection().uri().text() +
                     ", session_id=" + client.session_id().to_string() + ")");
}

// The reply as compact JSON, members in the record's order; grader_config_json stays a string.
std::string grader_config_json(const protocol::GraderConfigResponse& r) {
  // Each member name and value goes through append_json_string. For example, a record with
  // grader_id "g" and key "k" starts as {"grader_id":"g","key":"k", and a JSON text in
  // grader_config_json comes out quoted and escaped.
  std::string out = "{";
  const std::pair<const char*, const std::string*> members[] = {{"grader_id", &r.grader_id},
                                                                {"key", &r.key},
                                                                {"name", &r.name},
                                                                {"solvane_url", &r.solvane_url},
                                                                {"grader_config_json", &r.grader_config_json}};
  for (const auto& [name, value] : members) {
    // The comma goes before every member but the first, since only then is out longer than the
    // lone "{".
    if (out.size() > 1) out += ',';
    codec::append_json_string(out, name);
    out += ':';
    codec::append_json_string(out, *value);
  }
  out += '}';
  return out;
}

PyOp grader_config_op(Borrowed<SolvaneClientClass> self, std::string grader_key) {
  const ClientShared& session = *self.value();
  // The request carries the session's use_case along with the key.
  protocol::GetGraderConfigRequest request{std::move(grader_key), session.use_case};
  auto call = connection::queue_call<protocol::GetGraderConfigRequest, protocol::Response::GraderConfigResponse>(
      session.protocol().connection(),
      protocol::Request{protocol::Request::FrontRequest{protocol::FrontRequest{protocol::FrontRequest::GeneralReq{
          protocol::FrontRequestWithoutTag{protocol::FrontRequestWithoutTag::GetGraderConfig{std::move(request)}}}}}});
  // The wait runs on the session's runtime. A failed reply becomes RecipeError::client and then a
  // SolvaneError with that error's display text.
  OnRuntime wait(*session.runtime, call);
  auto reply = co_await wait;
  if (!reply) co_return Err{recipe_error_into_py_err(RecipeError::client(std::move(reply).error()))};
  co_return text_object(grader_config_json(reply.value()));
}

PyResult<PyRef> get_grader_config(PyObject* self, const FastArgs& call) {
  constexpr const Signature& sig = signature<decl::kGetGraderConfig>();
  Bound b = SOLV_TRY(bind(sig, call));
  std::string key = SOLV_TRY(extract<std::string>(sig, b, 0));
  // The owned borrow moves into the operation and stays held until the awaitable is done, which is
  // why __exit__ fails meanwhile.
  auto me = SOLV_TRY(Client::borrow_owned(self));
  // Checked before the awaitable exists, so a session refused here raises at call time, not at the
  // first await.
  SOLV_PY_CHECK(usable_here(*me.value()));
  return make_awaitable(grader_config_op(std::move(me), std::move(key)), "get_grader_config", "SolvaneClient");
}

PyResult<PyRef> model(PyObject* self, const FastArgs& call) {
  auto me = SOLV_TRY(Client::borrow(self));
  SOLV_PY_CHECK(usable_here(*me.value()));
  return model::new_builder_for_client(me.value(), call);
}

// method_def picks each entry's calling convention from the function's parameters; close, enter
// and session_id take no arguments at all.
PyMethodDef g_methods[] = {
    method_def<model::decl::kClientModel, model>(),
    method_def<decl::kClientClose, close>(),
    method_def<decl::kClientEnter, enter>(),
    method_def<decl::kClientExit, exit>(),
    method_def<decl::kClientSessionId, session_id>(),
    method_def<decl::kGetGraderConfig, get_grader_config>(),
    kMethodsEnd,
};

}  // namespace

ClassSpec SolvaneClientClass::spec() {
  ClassSpec s;
  s.methods = g_methods;
  s.repr = unary_entry<repr>;
  return s;
}

PyResult<PyRef> new_solvane_client_object(std::shared_ptr<ClientShared> session) {
  return Client::create(std::move(session));
}

}  // namespace solvane::py
