#include "connection/upgrade_answer_capture.hpp"

#include "connection/http_text.hpp"

namespace solvane::connection {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// A chunk-size line (with its extensions) or trailer line longer than this is no answer.
constexpr std::size_t kMaxChunkLineBytes = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number without sign or blanks, small enough to hold.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The size at the start of a chunk-size line (extensions after it are ignored).
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (char c : line) {
    int v;
    if (is_digit(c)) v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else break;
    if (++digits > 15) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(v);
  }
  if (digits == 0) return std::nullopt;
  return n;
}

}  // namespace

void UpgradeAnswerCapture::add(std::string_view bytes) {
  switch (stage_) {
    case Stage::Head: add_head(bytes); break;
    case Stage::Body: add_body(bytes); break;
    case Stage::Passive: for_library_.append(bytes); break;
    case Stage::Finished: break;
  }
}

void UpgradeAnswerCapture::end() {
  if (stage_ == Stage::Head) {
    head_cut("headers cut: the answer ended inside its header block");
    return;
  }
  if (stage_ != Stage::Body) return;
  if (framing_ == Framing::Length)
    finish("body cut: " + std::to_string(body_.size()) + " of the announced " + std::to_string(length_) +
           " bytes arrived");
  else if (framing_ == Framing::Chunked)
    finish("body cut: the chunked body did not end");
  else
    finish();
}

std::optional<UpgradeAnswerCapture::Clock::time_point> UpgradeAnswerCapture::take_deadline() {
  if (stage_ != Stage::Body || !deadline_) return std::nullopt;
  auto deadline = *deadline_;
  deadline_.reset();
  return deadline;
}

std::optional<HttpRefusal> UpgradeAnswerCapture::refusal() const {
  if (!refused()) return std::nullopt;
  HttpRefusal refusal{status_, version_, headers_, std::nullopt, cut_};
  if (!body_.empty()) refusal.body = body_;
  return refusal;
}

void UpgradeAnswerCapture::add_head(std::string_view bytes) {
  std::size_t searched = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes);
  while (stage_ == Stage::Head) {
    if (status_ == 0) {
      if (head_.find(kCrlf) == std::string::npos) {
        if (head_.size() >= kMaxHeadBytes) pass_to_library();
        return;
      }
      if (!read_status_line() || status_ == 101) return pass_to_library();
    }
    const std::size_t end = head_.find("\r\n\r\n", searched);
    if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
      // An interim answer is no refusal, whatever becomes of it: the library reads it whole.
      if (head_.size() >= kMaxHeadBytes && interim()) return pass_to_library();
      if (head_.size() >= kMaxHeadBytes) {
        head_.resize(kMaxHeadBytes);
        head_cut("headers cut: the header block is over " + std::to_string(kMaxHeadBytes) + " bytes");
      }
      return;
    }
    if (!interim()) return head_complete(end + 4);
    // An interim answer has no body: the next answer begins after its header block.
    head_.erase(0, end + 4);
    status_ = 0;
    version_.clear();
    searched = 0;
  }
}

void UpgradeAnswerCapture::pass_to_library() {
  stage_ = Stage::Passive;
  for_library_.append(head_);
  std::string().swap(head_);
}

void UpgradeAnswerCapture::head_complete(std::size_t head_end) {
  const std::string rest = head_.substr(head_end);
  head_.resize(head_end - kCrlf.size());  // the last header line keeps its line end
  read_header_lines(std::string_view(head_).substr(head_.find(kCrlf) + kCrlf.size()));
  std::string().swap(head_);
  stage_ = Stage::Body;
  deadline_ = Clock::now() + kBodyWait;
  choose_framing();
  if (framing_ == Framing::None) {
    finish();
    return;
  }
  add_body(rest);
}

void UpgradeAnswerCapture::head_cut(std::string note) {
  // An interim answer cut short refuses nothing: the final answer never came, and the library
  // says so as it does for any answer cut before its header block is whole.
  if (status_ == 0 || interim()) return pass_to_library();
  // Only the lines that arrived whole.
  const std::size_t first = head_.find(kCrlf) + kCrlf.size();
  const std::size_t last = head_.rfind(kCrlf);
  if (last != std::string::npos && last + kCrlf.size() > first)
    read_header_lines(std::string_view(head_).substr(first, last + kCrlf.size() - first));
  std::string().swap(head_);
  finish(std::move(note));
}

// "HTTP/1.1 401 Unauthorized": the version and the three-digit status; the reason is not
// kept (the status names it).
bool UpgradeAnswerCapture::read_status_line() {
  const std::size_t eol = head_.find(kCrlf);
  if (eol == std::string::npos) return false;
  const std::string_view line(head_.data(), eol);
  constexpr std::string_view kHttp = "HTTP/";
  if (line.size() < 12 || line.substr(0, 5) != kHttp || !is_digit(line[5]) || line[6] != '.' || !is_digit(line[7]) ||
      line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]))
    return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  version_ = std::string(line.substr(0, 8));
  status_ = static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  return status_ != 0;
}

// Header lines, each ended by CRLF; a line that begins with a blank continues the value
// before it (the obsolete line folding), a line without a colon is passed over.
void UpgradeAnswerCapture::read_header_lines(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t eol = lines.find(kCrlf);
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + kCrlf.size());
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
      headers_.back().second.append(" ").append(trim_ows(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
}

// How the body ends (RFC 9112 section 6.3): none after 1xx, 204 and 304; the chunked
// coding when it is the last transfer coding, else the end of the connection (a transfer
// coding overrides any Content-Length); else the Content-Length; else the end of the
// connection. A Content-Length that is no length, or several that disagree, leave the
// body's end unknown: it is then what arrives before the connection ends or the wait runs
// out, and the refusal says why.
void UpgradeAnswerCapture::choose_framing() {
  if (status_ < 200 || status_ == 204 || status_ == 304) {
    framing_ = Framing::None;
    return;
  }
  const std::pair<std::string, std::string>* coding = nullptr;
  for (const auto& field : headers_) {
    if (same_token(field.first, "Transfer-Encoding")) coding = &field;
  }
  if (coding) {
    std::string_view codings = coding->second;
    const std::size_t comma = codings.rfind(',');
    if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
    framing_ = same_token(trim_ows(codings), "chunked") ? Framing::Chunked : Framing::UntilClose;
    return;
  }
  framing_ = Framing::UntilClose;
  const auto lengths = content_lengths();
  if (!lengths) {
    cut_ = "body cut: a Content-Length is not a length; the body is what arrived within the wait";
  } else if (lengths->size() > 1) {
    std::string values;
    for (const std::uint64_t n : *lengths) values += (values.empty() ? "" : ", ") + std::to_string(n);
    cut_ = "body cut: the Content-Length headers disagree (" + values + "); the body is what arrived within the wait";
  } else if (lengths->size() == 1) {
    length_ = lengths->front();
    framing_ = length_ == 0 ? Framing::None : Framing::Length;
  }
}

// The distinct values of the Content-Length headers, in order; a header may list the same
// value more than once ("8, 8"). None when one of them is no decimal number.
std::optional<std::vector<std::uint64_t>> UpgradeAnswerCapture::content_lengths() const {
  std::vector<std::uint64_t> lengths;
  for (const auto& [name, value] : headers_) {
    if (!same_token(name, "Content-Length")) continue;
    std::string_view list = value;
    for (;;) {
      const std::size_t comma = list.find(',');
      const auto n = decimal(trim_ows(list.substr(0, comma)));
      if (!n) return std::nullopt;
      if (std::find(lengths.begin(), lengths.end(), *n) == lengths.end()) lengths.push_back(*n);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return lengths;
}

void UpgradeAnswerCapture::add_body(std::string_view bytes) {
  switch (framing_) {
    case Framing::None: break;
    case Framing::UntilClose: keep_body(bytes); break;
    case Framing::Chunked: add_chunked(bytes); break;
    case Framing::Length: {
      const std::uint64_t left = length_ - body_.size();
      if (!keep_body(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()))))) return;
      if (body_.size() == length_) finish();
      break;
    }
  }
}

void UpgradeAnswerCapture::add_chunked(std::string_view bytes) {
  // Appends to the line being read up to its line feed; true once it is whole.
  auto take_line = [this, &bytes] {
    const std::size_t lf = bytes.find('\n');
    chunk_line_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (chunk_line_.size() > kMaxChunkLineBytes) finish("body cut: the chunked body is malformed");
    if (lf == std::string_view::npos || stage_ != Stage::Body) return false;
    if (!chunk_line_.empty() && chunk_line_.back() == '\r') chunk_line_.pop_back();
    return true;
  };
  while (!bytes.empty() && stage_ == Stage::Body) {
    switch (chunk_) {
      case Chunk::Size: {
        if (!take_line()) break;
        auto size = chunk_size(chunk_line_);
        chunk_line_.clear();
        if (!size) return finish("body cut: the chunked body is malformed");
        chunk_left_ = *size;
        chunk_ = *size == 0 ? Chunk::Trailer : Chunk::Data;
        break;
      }
      case Chunk::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, bytes.size()));
        if (!keep_body(bytes.substr(0, n))) return;
        bytes.remove_prefix(n);
        chunk_left_ -= n;
        if (chunk_left_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd: {
        if (!take_line()) break;
        const bool empty = chunk_line_.empty();
        chunk_line_.clear();
        if (!empty) return finish("body cut: the chunked body is malformed");
        chunk_ = Chunk::Size;
        break;
      }
      case Chunk::Trailer: {
        if (!take_line()) break;
        const bool last = chunk_line_.empty();
        chunk_line_.clear();
        if (last) {
          chunk_ = Chunk::Done;
          finish();
        }
        break;
      }
      case Chunk::Done: return;
    }
  }
}

bool UpgradeAnswerCapture::keep_body(std::string_view bytes) {
  if (body_.size() + bytes.size() <= kMaxBodyBytes) {
    body_.append(bytes);
    return true;
  }
  body_.append(bytes.substr(0, kMaxBodyBytes - body_.size()));
  finish("body cut: the body is over " + std::to_string(kMaxBodyBytes) + " bytes");
  return false;
}

void UpgradeAnswerCapture::finish(std::string note) {
  stage_ = Stage::Finished;
  if (cut_.empty()) cut_ = std::move(note);
}

}  // namespace solvane::connection
