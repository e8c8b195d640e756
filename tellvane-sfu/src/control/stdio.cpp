/*
 * Moves newline-ended control messages between two byte streams and a message handler. On the way
 * in, Run asks LineReader for a line, which refills its buffer from the input stream when it holds
 * no complete one, and dispatch picks by the message type which record to decode and which handler
 * method to call. On the way out, the Emit methods pass their record to write, which encodes and
 * sends it under one mutex, so lines from several threads do not mix. A bad message or a failed
 * write is logged and dropped; a reader error ends Run.
 */
#include "control/stdio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "control/log.h"

namespace tv::sfu::control {

Result<std::size_t> FdInput::Read(char* buf, std::size_t size) {
  // Loops only when a signal interrupts the call; a result of 0 passes through as end of input.
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return MakeError(std::string("read stdin: ") + std::strerror(errno));
  }
}

Status FdOutput::Write(std::string_view bytes) {
  std::size_t off = 0;
  // One call may take only part of the bytes: if 60 of 100 are accepted, the next call sends the
  // other 40.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::string("write stdout: ") + std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

LineReader::LineReader(InputStream& in, std::size_t initial, std::size_t max_buffer)
    : in_(in), max_(max_buffer), buf_(std::min(initial, max_buffer)) {}

// Keeps start_ <= scanned_ <= end_: the unreturned line begins at start_, no LF lies between
// start_ and scanned_, and the data read so far stops at end_.
Result<LineReader::Next> LineReader::Read(std::string_view& line) {
  for (;;) {
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(scanned_);
    auto stop = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto nl = std::find(begin, stop, '\n');
    if (nl != stop) {
      std::size_t at = static_cast<std::size_t>(nl - buf_.begin());
      std::size_t len = at - start_;
      // For an empty line, the byte before the LF is not part of it, hence the length test.
      if (len > 0 && buf_[at - 1] == '\r') --len;
      line = std::string_view(buf_.data() + start_, len);
      start_ = scanned_ = at + 1;
      return Next::Line;
    }
    // The next search begins at the new bytes, so a long line arriving in pieces is not rescanned
    // from its start.
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return Next::End;
      std::size_t len = end_ - start_;
      if (buf_[end_ - 1] == '\r') --len;
      line = std::string_view(buf_.data() + start_, len);
      start_ = scanned_ = end_;
      return Next::Line;
    }
    // Moving the partial line to the front reuses the space of returned lines before the buffer
    // has to grow.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // By default the buffer doubles from 64 KiB to 1024 KiB; if that fills without an LF, the
      // line is refused.
      if (buf_.size() >= max_)
        return MakeError("control line too long: more than " + std::to_string(max_ - 1) + " bytes before LF");
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
    // A non-empty buffer has free room by now, so 0 bytes means end of input, not a zero-sized
    // request.
    auto n = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return n.error();
    if (n.value() == 0) eof_ = true;
    else end_ += n.value();
  }
}

Stdio::Stdio(InputStream& in, OutputStream& out) : in_(in), out_(out) {}

std::unique_ptr<Stdio> NewStdio(InputStream& in, OutputStream& out) { return std::make_unique<Stdio>(in, out); }

namespace {

// The line decoded as one message kind, handed on when it decodes.
template <class Decode, class Handle>
Status decode_then(std::string_view line, Decode decode, Handle handle) {
  auto r = decode(line);
  if (!r) return r.error();
  handle(r.value());
  return {};
}

}  // namespace

Status dispatch(std::string_view line, Handler& handler) {
  auto env = DecodeEnvelope(line);
  if (!env) return Wrap("decode envelope", env.error());
  const std::string& type = env.value().Type;
  if (type == kStopConsumer) {
    return decode_then(line, DecodeStopConsumer, [&](const auto& m) { handler.HandleStopConsumer(m); });
  } else if (type == kStopProducer) {
    // Needs nothing beyond the type, so there is no second decode.
    handler.HandleStopProducer();
  } else if (type == kStartConsumer) {
    return decode_then(line, DecodeStartConsumer, [&](const auto& m) { handler.HandleStartConsumer(m); });
  } else if (type == kStartProducer) {
    return decode_then(line, DecodeStartProducer, [&](const auto& m) { handler.HandleStartProducer(m); });
  } else if (type == kConsumerCandidate) {
    return decode_then(line, DecodeConsumerCandidate, [&](const auto& m) { handler.HandleConsumerCandidate(m); });
  } else if (type == kProducerCandidate) {
    return decode_then(line, DecodeProducerCandidate, [&](const auto& m) { handler.HandleProducerCandidate(m); });
  } else {
    return MakeError("unknown message type " + Quote(type));
  }
  return {};
}

Status Stdio::Run(Handler& handler) {
  for (;;) {
    // Views the reader's buffer, so dispatch must finish with it before the next Read.
    std::string_view line;
    auto next = in_.Read(line);
    if (!next) return next.error();
    if (next.value() == LineReader::Next::End) return {};
    if (line.empty()) continue;
    Status s = dispatch(line, handler);
    if (!s) Log("control: dropping malformed message: " + s.error().message);
  }
}

// Takes the record by value, so setting Type leaves the caller's const record alone.
template <class T>
void Stdio::write(T record, std::string_view type) {
  record.Type = std::string(type);
  std::lock_guard lock(writeMu);
  std::string line;
  try {
    line = Encode(record);
    // The LF joins the same string, so line and ending go out in one Write.
    line.push_back('\n');
  } catch (const std::exception& e) {
    Log(std::string("control: failed to encode outgoing message: ") + e.what());
    return;
  }
  Status s = out_.Write(line);
  if (!s) Log("control: failed to write outgoing message: " + s.error().message);
}

void Stdio::EmitConsumerAnswer(const ConsumerAnswer& m) { write(m, kConsumerAnswer); }

// Shares its type name with the inbound candidate message, though the record differs.
void Stdio::EmitConsumerCandidate(const ConsumerCandidateOut& m) { write(m, kConsumerCandidate); }

void Stdio::EmitConsumerState(const ConsumerState& m) { write(m, kConsumerState); }

void Stdio::EmitError(std::string_view context, std::string_view message, std::string_view id) {
  write(Error{{}, std::string(context), std::string(message), std::string(id)}, kError);
}

void Stdio::EmitProducerAnswer(const ProducerAnswer& m) { write(m, kProducerAnswer); }

void Stdio::EmitProducerCandidate(const ProducerCandidateOut& m) { write(m, kProducerCandidate); }

void Stdio::EmitProducerState(const ProducerState& m) { write(m, kProducerState); }

}  // namespace tv::sfu::control
