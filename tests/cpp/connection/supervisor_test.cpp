// What the supervisor reports when more than one of its branches is ready by the time it
// first runs: a working task's failure is logged whichever branch the random start picks,
// and a task that fails only because it was stopped is not.
#include <boost/asio/strand.hpp>

#include "connection/tasks.hpp"
#include "runtime/coroutine.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

namespace asio = boost::asio;

// How a working task stands when the supervisor starts: ended with success, ended with an
// error, or still running (it then ends with an error once the supervisor stops it).
enum class Task { Succeeded, Failed, Running };

struct AllEnded {
  const char* name;
  Task writer;
  Task reader;
  bool closed;                      // the connection's token was cancelled
  std::vector<std::string> errors;  // the supervisor's ERROR lines, in order
};

SocketError write_error() { return SocketError(WsError::of(WsError::Kind::Io, "Broken pipe")); }
SocketError read_error() { return SocketError(ws_error(make_error_code(websocket::error::bad_opcode))); }

std::string line(std::string_view task, const SocketError& e) {
  return std::string(task) + " task ended with error `" + e.debug() + "`";
}

const AllEnded kCases[] = {
    // The handshake's case: the reader's failure ends the event channel, the handshake
    // fails and releases the connection, which ends the writer and cancels the token.
    {"ReaderFailedAndTheRestEndedBecauseOfIt", Task::Succeeded, Task::Failed, true, {line("read", read_error())}},
    {"WriterFailedAndTheRestEnded", Task::Failed, Task::Succeeded, true, {line("write", write_error())}},
    {"BothFailed", Task::Failed, Task::Failed, false, {line("write", write_error()), line("read", read_error())}},
    {"ReaderFailedWhileTheWriterRuns", Task::Running, Task::Failed, false, {line("read", read_error())}},
    {"ClosedWhileBothRun", Task::Running, Task::Running, true, {}},
};

void PrintTo(const AllEnded& c, std::ostream* os) { *os << c.name; }

class SupervisorTest : public ConnectionTest, public ::testing::WithParamInterface<AllEnded> {
 protected:
  TaskHandle spawn(Task how, SocketError error) {
    auto task = runtime_->spawn([how, error](runtime::AbortSignal abort) -> asio::awaitable<TaskOutcome> {
      if (how == Task::Succeeded) co_return TaskOutcome{};
      if (how == Task::Running) {
        auto aborted = abort.wait();
        co_await runtime::async_select(runtime::Order::Biased, asio::use_awaitable, aborted);
      }
      co_return Err{error};
    });
    if (how != Task::Running) {
      for (int i = 0; i < 2000 && !task.is_finished(); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(task.is_finished());
    }
    return task;
  }

  // Runs the supervisor over the tasks of `c` and waits for it to finish.
  void supervise(const AllEnded& c) {
    auto writer = spawn(c.writer, write_error());
    auto reader = spawn(c.reader, read_error());
    runtime::CancellationToken token;
    if (c.closed) token.cancel();
    OpenSocket socket = std::make_shared<PlainStream>(asio::make_strand(*runtime_->handle().executor()));
    runtime::CancellationToken ended;
    auto supervisor = runtime_->spawn([=](runtime::AbortSignal) {
      return monitor_task(writer, reader, token, socket, runtime::DropGuard(ended));
    });
    ASSERT_TRUE(wait_task(supervisor).ok());
    EXPECT_TRUE(ended.is_cancelled());  // told once all is done
  }
};

TEST_P(SupervisorTest, ReportsEveryTaskThatHadFailedWhicheverBranchWins) {
  const AllEnded& c = GetParam();
  const bool only_the_token = c.closed && c.writer == Task::Running && c.reader == Task::Running;
  // The start of the supervisor's check is random: enough rounds that every start is taken.
  for (int round = 0; round < 30; ++round) {
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    supervise(c);
    EXPECT_EQ(log_->messages(log::Level::Error, kLogTarget), c.errors) << "round " << round;
    const std::size_t closing = log_->count("Closing connection");
    if (!c.closed) {
      EXPECT_EQ(closing, 0u) << "round " << round;
    } else if (only_the_token) {
      EXPECT_EQ(closing, 1u) << "round " << round;
    } else {
      EXPECT_LE(closing, 1u) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SupervisorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvane::connection::test
