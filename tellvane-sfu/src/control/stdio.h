#pragma once
// The control channel: a line reader that turns input lines into Handler calls, and an
// Emitter that writes each outbound record as one whole line.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/error.h"
#include "control/protocol.h"

namespace tv::sfu::control {

// Implemented by the relay session. Called on the reading thread, one line at a time.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleConsumerCandidate(const ConsumerCandidateIn& m) = 0;
  virtual void HandleProducerCandidate(const ProducerCandidateIn& m) = 0;
  virtual void HandleStartConsumer(const StartConsumer& m) = 0;
  virtual void HandleStartProducer(const StartProducer& m) = 0;
  virtual void HandleStopConsumer(const StopConsumer& m) = 0;
  virtual void HandleStopProducer() = 0;
};

// Every outbound line goes through this. Callers fill every field but Type. Safe from any
// thread; never fails towards the caller.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void EmitConsumerAnswer(const ConsumerAnswer& m) = 0;
  virtual void EmitConsumerCandidate(const ConsumerCandidateOut& m) = 0;
  virtual void EmitConsumerState(const ConsumerState& m) = 0;
  virtual void EmitError(std::string_view context, std::string_view message, std::string_view id) = 0;
  virtual void EmitProducerAnswer(const ProducerAnswer& m) = 0;
  virtual void EmitProducerCandidate(const ProducerCandidateOut& m) = 0;
  virtual void EmitProducerState(const ProducerState& m) = 0;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Bytes read, 0 at the end of input.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all bytes.
  virtual Status Write(std::string_view bytes) = 0;
};

class FdInput : public InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  int fd_;
};

class FdOutput : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxLineBuffer = 1024 * 1024;

// Splits at LF and drops one CR before it; the last line may lack its LF. A line and its LF
// must fit in `max_buffer` bytes; the buffer starts at `initial` and doubles as needed.
class LineReader {
 public:
  LineReader(InputStream& in, std::size_t initial = kInitialLineBuffer, std::size_t max_buffer = kMaxLineBuffer);
  enum class Next { Line, End };
  // On Line, `line` views the buffer until the next call.
  Result<Next> Read(std::string_view& line);
  std::size_t buffer_size() const { return buf_.size(); }

 private:
  InputStream& in_;
  std::size_t max_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

class Stdio : public Emitter {
 public:
  Stdio(InputStream& in, OutputStream& out);

  // Reads and dispatches lines until the input ends (ok) or the reader fails (its error).
  Status Run(Handler& handler);

  void EmitConsumerAnswer(const ConsumerAnswer& m) override;
  void EmitConsumerCandidate(const ConsumerCandidateOut& m) override;
  void EmitConsumerState(const ConsumerState& m) override;
  void EmitError(std::string_view context, std::string_view message, std::string_view id) override;
  void EmitProducerAnswer(const ProducerAnswer& m) override;
  void EmitProducerCandidate(const ProducerCandidateOut& m) override;
  void EmitProducerState(const ProducerState& m) override;

 private:
  // The record as one line, its type field set to `type`.
  template <class T>
  void write(T record, std::string_view type);
  LineReader in_;
  OutputStream& out_;
  std::mutex writeMu;
};

// The channel with a 64 KiB line buffer and a 1 MiB line limit.
std::unique_ptr<Stdio> NewStdio(InputStream& in, OutputStream& out);

// Decodes one line and calls its handler; an error for a malformed line or unknown type.
Status dispatch(std::string_view line, Handler& handler);

}  // namespace tv::sfu::control
