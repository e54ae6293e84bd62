// Codec and hash timings under Google Benchmark. Each codec case reports bytes per second
// over the encoded message's size, beside a memcpy of exactly as many bytes in the same
// run, so the table can state the codec's cost as a ratio to the memory bandwidth of the
// machine it ran on.
//
//   solvane_bench_codec [--tokens=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/binary.hpp"
#include "connection/messages.hpp"
#include "large_messages.hpp"
#include "schema/version_hash.hpp"

namespace {

using namespace solvane;

// What the writer sends for a request: the body encoded by the caller, the envelope's
// head filled in with the identifier.
codec::Bytes request_frame(const protocol::Request& request) {
  auto prepared = connection::PreparedRequest::encode(request, protocol::WireFormat::Binary);
  if (!prepared) std::abort();
  auto frame = prepared.value().frame(false, 1);
  return codec::Bytes(frame.begin(), frame.end());
}

codec::Bytes reply_frame(const protocol::ServerMessage& reply) {
  codec::Bytes out;
  if (codec::encode_binary(reply, out)) std::abort();
  return out;
}

void encode_request(benchmark::State& state, const protocol::Request& request, std::size_t bytes) {
  for (auto _ : state) {
    auto prepared = connection::PreparedRequest::encode(request, protocol::WireFormat::Binary);
    auto frame = prepared.value().frame(false, 1);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode_request(benchmark::State& state, const codec::Bytes& frame) {
  for (auto _ : state) {
    auto message = codec::decode_binary<protocol::ClientMessage>(frame);
    if (!message) state.SkipWithError("the request does not read back");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// As a service writes a reply: into a buffer sized for it from the codec's bound.
void encode_reply(benchmark::State& state, const protocol::ServerMessage& reply, std::size_t bytes) {
  for (auto _ : state) {
    codec::Bytes out;
    out.reserve(codec::binary_size_bound(reply));
    (void)codec::encode_binary(reply, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode_reply(benchmark::State& state, const codec::Bytes& frame) {
  for (auto _ : state) {
    auto message = protocol::decode_server_message_binary(frame);
    if (!message) state.SkipWithError("the reply does not read back");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void copy_bytes(benchmark::State& state, std::size_t bytes) {
  std::vector<unsigned char> from(bytes, 0x5a), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The whole computation, as at start-up: the roots built and printed, then digested. The kept
// value that protocol_version_hash returns would time nothing.
void protocol_hash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(schema::compute_protocol_version_hash());
}

// Takes --tokens=N out of the arguments (Google Benchmark refuses flags it does not know).
std::size_t take_token_count(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--tokens=";
  std::size_t tokens = bench::MessageSizes{}.tokens;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kFlag.size()) == kFlag) {
      tokens = std::strtoull(argv[i] + kFlag.size(), nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  bench::MessageSizes sizes;
  sizes.tokens = take_token_count(argc, argv);
  // Kept alive for the whole run: the registered cases refer to them.
  static const protocol::Request request = bench::large_train_request(sizes);
  static const protocol::ServerMessage reply = bench::large_reply(sizes);
  static const codec::Bytes request_bytes = request_frame(request);
  static const codec::Bytes reply_bytes = reply_frame(reply);

  benchmark::RegisterBenchmark("codec/encode_train_request", encode_request, request, request_bytes.size());
  benchmark::RegisterBenchmark("codec/decode_train_request", decode_request, request_bytes);
  benchmark::RegisterBenchmark("memcpy/train_request", copy_bytes, request_bytes.size());
  benchmark::RegisterBenchmark("codec/encode_reply", encode_reply, reply, reply_bytes.size());
  benchmark::RegisterBenchmark("codec/decode_reply", decode_reply, reply_bytes);
  benchmark::RegisterBenchmark("memcpy/reply", copy_bytes, reply_bytes.size());
  benchmark::RegisterBenchmark("hash/compute_protocol_version_hash", protocol_hash)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("request_bytes", std::to_string(request_bytes.size()));
  benchmark::AddCustomContext("reply_bytes", std::to_string(reply_bytes.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
