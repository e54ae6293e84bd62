// Session events: messages without a request identifier that expect no reply. The
// client writes CSE (client-sent) and reads SSE (service-sent), never the other way.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "codec/binary.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/job_messages.hpp"

namespace solvane::protocol {

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  SOLV_RECORD(UserInfo, id, email, name)
};

struct InitMessage {
  UserInfo user_info;
  SOLV_RECORD(InitMessage, user_info)
};

// Compute resources the session asks for, sent once right after connecting.
struct JobRequest {
  std::uint64_t num_gpus = 0;
  SOLV_RECORD(JobRequest, num_gpus)
};

struct CSE {
  struct Init {
    InitMessage value;
    SOLV_NEWTYPE_VARIANT(Init)
  };
  struct JobRequest {
    ::solvane::protocol::JobRequest value;
    SOLV_NEWTYPE_VARIANT(JobRequest)
  };
  struct JobMessage {
    ::solvane::protocol::JobMessage value;
    SOLV_NEWTYPE_VARIANT(JobMessage)
  };
  std::variant<Init, JobRequest, JobMessage> value;
  SOLV_ENUM(CSE)
};

struct SSE {
  // A log line of the service, meant for the user.
  struct Log {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Log)
  };
  // The session's identifier; its arrival completes the connect step.
  struct SessionId {
    codec::Uuid value;
    SOLV_NEWTYPE_VARIANT(SessionId)
  };
  std::variant<Log, SessionId> value;
  SOLV_ENUM(SSE)
};

void encode_cse_binary(const CSE& event, codec::Bytes& out);
void encode_cse_json(const CSE& event, std::string& out);

// Read an SSE from a reader positioned at it (after the envelope's Event tag or member
// name). Trailing input is left to the caller.
Result<SSE, codec::BinaryError> decode_sse_binary(codec::BinaryReader& reader);
Result<SSE, codec::JsonError> decode_sse_json(codec::JsonReader& reader);

}  // namespace solvane::protocol
