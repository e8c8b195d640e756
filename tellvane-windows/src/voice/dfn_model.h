#pragma once
// The neural noise suppressor's model archive: a gzip-compressed tar holding the three ONNX
// networks (encoder, ERB decoder, deep-filter decoder) and config.ini. Loading unpacks it in
// memory, finds the four members by file name, reads the configuration and checks that it
// describes a model the chain can drive. Running the networks needs an inference runtime that
// this build does not carry; see README.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tv::voice_mic {

inline constexpr std::size_t kDfnMaxUnpackedBytes = 64u << 20;

struct DfnParams {
  std::uint32_t sample_rate = 0;  // [df] sr
  std::size_t fft_size = 0;       // [df] fft_size
  std::size_t hop_size = 0;       // [df] hop_size
  std::size_t nb_erb = 0;         // [df] nb_erb
  std::size_t nb_df = 0;          // [df] nb_df
  std::size_t df_order = 0;       // [df] df_order
  // Frames the model looks ahead: the larger of [df] df_lookahead and [deepfilternet]
  // conv_lookahead, whichever are given.
  std::size_t lookahead = 0;
  bool operator==(const DfnParams&) const = default;
};

struct DfnModel {
  DfnParams params;
  std::string encoder;      // enc.onnx
  std::string erb_decoder;  // erb_dec.onnx
  std::string df_decoder;   // df_dec.onnx
};

// Reads config.ini (sections, key = value, '#' and ';' comments). Every [df] key of DfnParams
// is required and must be a positive whole number, at least one lookahead is required; the values
// must fit together: even FFT size, hop not above the FFT size, ERB bands and deep-filter bins
// not above the FFT's bins.
Result<DfnParams> parse_dfn_config(std::string_view ini);

// Unpacks a .tar.gz in memory (at most kDfnMaxUnpackedBytes) and loads the model from it. Each of
// enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini must be present once, in any folder, and
// not empty.
Result<DfnModel> load_dfn_model(std::span<const std::uint8_t> archive);

// gzip in memory, refused beyond `limit` bytes of output (exposed for tests).
Result<std::string> gunzip(std::span<const std::uint8_t> data, std::size_t limit);

}  // namespace tv::voice_mic
