// Control lines as the host writes them: the line reader (one read at once, then small reads
// into a small growing buffer must give the same lines), each line's decoding and dispatch, and
// the writer's JSON for every decoded text read back unchanged.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/stdio.h"
#include "fuzz_check.h"

namespace control = tv::sfu::control;

namespace {

class BytesInput : public control::InputStream {
 public:
  BytesInput(const char* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  tv::sfu::Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const char* data_;
  std::size_t size_, chunk_, pos_ = 0;
};

struct Lines {
  std::vector<std::string> lines;
  bool failed = false;
};

Lines read_all(const char* data, std::size_t size, std::size_t chunk, std::size_t initial, std::size_t max) {
  BytesInput in(data, size, chunk);
  control::LineReader reader(in, initial, max);
  Lines out;
  for (;;) {
    std::string_view line;
    auto next = reader.Read(line);
    if (!next) {
      out.failed = true;
      return out;
    }
    if (next.value() == control::LineReader::Next::End) return out;
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    out.lines.emplace_back(line);
  }
}

// The writer's string form read back by a standard JSON parser gives the text itself
// (every decoded text is valid UTF-8).
void check_string(const std::string& s) {
  std::string out;
  control::AppendJsonString(out, s);
  FUZZ_CHECK(out.find_first_of("<>&\n\r") == std::string::npos);
  FUZZ_CHECK(nlohmann::json::parse(out).get<std::string>() == s);
}

void check_candidate(const control::IceCandidate& c) {
  control::ConsumerCandidateOut m{"consumerCandidate", "id", c};
  auto back = control::DecodeConsumerCandidate(control::Encode(m));
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value().Candidate == c);
}

class Checker : public control::Handler {
 public:
  void HandleConsumerCandidate(const control::ConsumerCandidateIn& m) override {
    check_string(m.ID);
    check_candidate(m.Candidate);
  }
  void HandleProducerCandidate(const control::ProducerCandidateIn& m) override { check_candidate(m.Candidate); }
  void HandleStartConsumer(const control::StartConsumer& m) override {
    control::ConsumerAnswer a{"consumerAnswer", m.ID, m.Offer};
    auto j = nlohmann::json::parse(control::Encode(a));
    FUZZ_CHECK(j["id"] == m.ID && j["answer"]["sdp"] == m.Offer.sdp && j["answer"]["type"] == m.Offer.type);
    for (const auto& s : m.ICEServers) {
      for (const auto& u : s.URLs) check_string(u);
      check_string(s.Username);
      check_string(s.Credential);
    }
  }
  void HandleStartProducer(const control::StartProducer& m) override {
    control::ProducerAnswer a{"producerAnswer", m.Offer};
    auto j = nlohmann::json::parse(control::Encode(a));
    FUZZ_CHECK(j["answer"]["sdp"] == m.Offer.sdp);
  }
  void HandleStopConsumer(const control::StopConsumer& m) override { check_string(m.ID); }
  void HandleStopProducer() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // The line limit is scaled down so that inputs of fuzzing size reach it.
  constexpr std::size_t kMax = 4096;
  Lines whole = read_all(text, size, size + 1, kMax, kMax);
  Lines pieces = read_all(text, size, 1 + size % 13, 1, kMax);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.lines == pieces.lines);

  Lines lines = read_all(text, size, size + 1, control::kInitialLineBuffer, control::kMaxLineBuffer);
  FUZZ_CHECK(!lines.failed);
  Checker checker;
  for (const auto& line : lines.lines) {
    if (line.empty()) continue;
    auto st = control::dispatch(line, checker);
    if (!st) {
      // The reason goes to the log: quoting keeps it on one line.
      FUZZ_CHECK(control::Quote(st.error().message).find_first_of("\n\r") == std::string::npos);
    }
  }
  return 0;
}
