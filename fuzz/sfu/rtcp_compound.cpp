// A compound RTCP packet from a viewer or the publisher: every item parsed, then written again
// by our own writers and parsed back to the same values.
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "rtc/rtp.h"

using namespace tv::rtc::rtp;

namespace {

// Checks that parsing and writing RTCP agree: the input is parsed into a Compound, its items are
// serialized into one buffer, and that buffer is parsed again and compared field by field. The
// first parse's verdict is ignored, so whatever items it left in the Compound are tested even when
// it reports failure. The block helpers serve both sender and receiver reports.
bool same_block(const ReportBlock& a, const ReportBlock& b) {
  return a.ssrc == b.ssrc && a.fraction_lost == b.fraction_lost && a.cumulative_lost == b.cumulative_lost &&
         a.highest_seq == b.highest_seq && a.jitter == b.jitter && a.lsr == b.lsr && a.dlsr == b.dlsr;
}

bool same_blocks(const std::vector<ReportBlock>& a, const std::vector<ReportBlock>& b) {
  // Must come first: it keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_block(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Compound c;
  (void)parse_compound(std::span(data, size), c);

  // Items are written grouped by kind, so the input's interleaving is lost but the order within a
  // kind stays, which lets the loops below pair items by index.
  std::vector<uint8_t> out;
  for (const auto& sr : c.srs) write_sr(out, sr);
  for (const auto& rr : c.rrs) write_rr(out, rr);
  for (const auto& n : c.nacks) write_nack(out, n);
  for (const auto& p : c.plis) write_pli(out, p);
  for (const auto& fb : c.feedback) write_transport_feedback(out, fb);

  Compound back;
  // With no items the buffer is empty, and that must parse successfully too.
  FUZZ_CHECK(parse_compound(out, back));
  // Equal counts are established before the loops, which index back by the sizes of c.
  FUZZ_CHECK(back.srs.size() == c.srs.size() && back.rrs.size() == c.rrs.size());
  FUZZ_CHECK(back.nacks.size() == c.nacks.size() && back.plis.size() == c.plis.size());
  FUZZ_CHECK(back.feedback.size() == c.feedback.size());
  for (size_t i = 0; i < c.srs.size(); ++i) {
    const auto &a = c.srs[i], &b = back.srs[i];
    FUZZ_CHECK(a.ssrc == b.ssrc && a.ntp == b.ntp && a.rtp_ts == b.rtp_ts && a.packets == b.packets &&
               a.octets == b.octets && same_blocks(a.blocks, b.blocks));
  }
  for (size_t i = 0; i < c.rrs.size(); ++i)
    FUZZ_CHECK(c.rrs[i].ssrc == back.rrs[i].ssrc && same_blocks(c.rrs[i].blocks, back.rrs[i].blocks));
  for (size_t i = 0; i < c.nacks.size(); ++i) {
    FUZZ_CHECK(c.nacks[i].media_ssrc == back.nacks[i].media_ssrc);
    // Compared as sets because order and repeats need not survive the packed NACK form: 7, 5, 5
    // matches 5, 7.
    FUZZ_CHECK(std::set<uint16_t>(c.nacks[i].seqs.begin(), c.nacks[i].seqs.end()) ==
               std::set<uint16_t>(back.nacks[i].seqs.begin(), back.nacks[i].seqs.end()));
  }
  for (size_t i = 0; i < c.plis.size(); ++i) FUZZ_CHECK(c.plis[i].media_ssrc == back.plis[i].media_ssrc);
  for (size_t i = 0; i < c.feedback.size(); ++i) {
    const auto &a = c.feedback[i], &b = back.feedback[i];
    FUZZ_CHECK(a.base_seq == b.base_seq && a.fb_count == b.fb_count && a.reference_time == b.reference_time);
    FUZZ_CHECK(a.arrivals == b.arrivals);
  }
  return 0;
}
