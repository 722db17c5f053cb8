// Writes a tiny BERT-style embedding model (GGUF) with fixed pseudo-random
// weights: real enough for llama.cpp to load and run, meaningless as
// embeddings.
//
//   tavro-tiny-model OUT.gguf [--width N] [--positions N] [--pooling none|mean|cls]

#include <charconv>
#include <cstdio>
#include <string_view>

#include "tavro/embed/testing/tiny_model.hpp"

namespace {

bool parse_count(std::string_view text, std::uint32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s OUT.gguf [--width N] [--positions N] [--pooling none|mean|cls]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tavro::embed::testing::DeclaredPooling;
  if (argc < 2 || argc % 2 != 0) return usage(argv[0]);
  tavro::embed::testing::TinyModelOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string_view value = argv[i + 1];
    // Two attention heads share the width.
    if (option == "--width" && parse_count(value, options.width) && options.width % 2 == 0) continue;
    if (option == "--positions" && parse_count(value, options.positions)) continue;
    if (option == "--pooling") {
      if (value == "none") options.pooling = DeclaredPooling::None;
      else if (value == "mean") options.pooling = DeclaredPooling::Mean;
      else if (value == "cls") options.pooling = DeclaredPooling::Cls;
      else return usage(argv[0]);
      continue;
    }
    return usage(argv[0]);
  }
  if (!tavro::embed::testing::write_tiny_model(argv[1], options)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
