// The three tasks of every connection: the writer (the only code that writes to the
// websocket), the reader (the only code that reads from it) and the supervisor, which
// ends the connection as a whole once either of the others ends or the connection's
// token is cancelled.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/coroutine.hpp"

#include "codec/result.hpp"
#include "connection/errors.hpp"
#include "connection/messages.hpp"
#include "connection/pending_replies.hpp"
#include "connection/websocket.hpp"
#include "protocol/wire_format.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace solvane::connection {

// Every log event of the connection has this target.
inline constexpr std::string_view kLogTarget = "korvu::client";

// A message larger than this goes out as several frames of this size, and the writer
// waits for the socket between them: the queue under the websocket (socket_layer.hpp)
// then holds at most about two frames, and a pong or our close frame goes out between
// frames. Smaller messages are one frame each.
inline constexpr std::size_t kOutgoingFrameBytes = 1u << 20;

using TaskOutcome = Result<void, SocketError>;
using TaskHandle = runtime::JoinHandle<TaskOutcome>;

// Sends every queued item in queue order; requests get the connection's identifiers from
// 0 upward, registered in `pending` before any byte leaves.
template <class Ws>
boost::asio::awaitable<TaskOutcome> write_task(std::shared_ptr<Ws> ws, runtime::Receiver<OutboundMessage> outbound,
                                               std::shared_ptr<PendingReplies> pending, protocol::WireFormat format,
                                               runtime::AbortSignal abort);

// Decodes every incoming message and routes it: replies and stream items to their
// channels, events and raw texts to the event channel.
template <class Ws>
boost::asio::awaitable<TaskOutcome> read_task(std::shared_ptr<Ws> ws, std::shared_ptr<PendingReplies> pending,
                                              runtime::Sender<IncomingEvent> events, protocol::WireFormat format,
                                              runtime::AbortSignal abort);

// Waits for the first of: the writer ends, the reader ends, `token` is cancelled (checked
// from a random start each time); then aborts both tasks, ends `socket` (which a task that
// ended by itself no longer does) and logs why: the error of each task that had ended with
// one by then, whichever branch won, and "Closing connection" when the token's branch won.
// `ended` goes with the supervisor's frame, once all that is done.
boost::asio::awaitable<void> monitor_task(TaskHandle writer, TaskHandle reader, runtime::CancellationToken token,
                                          OpenSocket socket, runtime::DropGuard ended);

// Ends every operation on the socket, on its strand: the layer under the websocket closes
// it, after our close frame if that is still on its way.
void end_socket(const OpenSocket& socket);

// The byte-string debug text of a frame payload: b"..." with \n \r \t \0 \" \\ escapes
// and \xNN for other non-printable bytes.
std::string byte_string_debug(std::string_view bytes);

}  // namespace solvane::connection
