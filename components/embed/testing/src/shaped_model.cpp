/*
 * Builds a model of fixed shape in memory and writes it out as a GGUF file. shaped_vocabulary
 * makes the tokens and merges from the byte alphabet and the word list; write_shaped_model then
 * sizes one ggml context for the weights, records the metadata and tokenizer, fills the tensors
 * and saves them. The shape constants feed the size sums, the metadata and the tensor calls alike,
 * so a tensor added to a layer must also be added to the sums.
 */
#include "tavro/embed/testing/shaped_model.hpp"

#include <ggml.h>
#include <gguf.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "generated_model.hpp"

namespace tavro::embed::testing {

namespace {

using generated::ContextFree;
using generated::GgufFree;
using generated::kControl;
using generated::kNormal;
using generated::Weights;

constexpr std::uint32_t kLayers = 28;
// Matrix row lengths must be multiples of 32, the Q8_0 block size; 1,024, 2,048 and 3,072 all are.
constexpr std::int64_t kWidth = 1024;
constexpr std::uint32_t kHeads = 16;
constexpr std::uint32_t kKvHeads = 8;
constexpr std::int64_t kHeadWidth = 128;
constexpr std::int64_t kFeedForward = 3072;
constexpr std::uint32_t kContext = 32768;

// Words whose pieces become tokens, so that common words of doc comments and
// signatures take one to three tokens, as they do with a trained vocabulary.
constexpr const char* kWords[] = {
    "the", "a", "an", "of", "to", "and", "in", "is", "it", "for", "that", "this", "with", "as", "be", "on", "by",
    "or", "not", "are", "if", "from", "at", "can", "will", "has", "have", "its", "which", "when", "all", "any",
    "one", "no", "new", "returns", "return", "value", "values", "error", "errors", "string", "strings", "name",
    "names", "type", "types", "file", "files", "path", "data", "list", "set", "get", "function", "method", "class",
    "object", "key", "keys", "index", "field", "fields", "number", "count", "size", "length", "first", "last",
    "next", "given", "used", "use", "called", "call", "calls", "default", "model", "models", "query", "request",
    "response", "self", "def", "func", "int", "bool", "byte", "bytes", "true", "false", "nil", "none", "args",
    "kwargs", "context", "reader", "writer", "read", "write", "buffer", "header", "option", "options", "config",
    "form", "field", "test", "tests", "user", "users", "django", "db", "http", "url", "template", "view", "views",
    "time", "date", "format", "parse", "token", "node", "tree", "map", "slice", "array", "struct", "interface",
    "package", "module", "import", "const", "var", "let", "mut", "pub", "fn", "impl", "str", "len", "append",
    "close", "open", "start", "stop", "run", "main", "init", "handler", "server", "client", "connection",
    "database", "table", "column", "row", "rows", "sql", "cache", "lock", "state", "status", "result", "results",
    "should", "must", "may", "only", "more", "than", "each", "other", "also", "such", "into", "then", "there",
    "their", "these", "those", "does", "do", "was", "were", "been", "being", "would", "could", "so", "but",
};

// GPT-2's byte-level alphabet: every byte as one printable character.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> symbols(256);
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    // Unprintable bytes take the code points from 256 up, in byte order. The blank is the 33rd of
    // them, so it becomes 256 + 32 = 288, written below as 0xC4 0xA0. There are 68 in all, so the
    // highest code is 323 and two bytes are enough.
    const int code = printable ? b : 256 + extra++;
    std::string utf8;
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    symbols[static_cast<std::size_t>(b)] = utf8;
  }
  return symbols;
}

// tokens and types run in parallel, and a token's position is its id; merges stand in order of
// priority, earliest first.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  std::vector<std::string> merges;
  std::int32_t end_of_text = 0;
};

Vocabulary shaped_vocabulary() {
  Vocabulary vocab;
  std::set<std::string> known;
  const auto add_token = [&](const std::string& text, std::int32_t type) {
    if (known.insert(text).second) {
      vocab.tokens.push_back(text);
      vocab.types.push_back(type);
    }
  };
  const auto add_merge = [&](const std::string& left, const std::string& right) {
    // Each merge splits off one last character, so a given result has a single possible split and
    // skipping a known one loses nothing. The left part must be a token already, which the
    // left-to-right building below ensures.
    if (known.count(left + right) != 0) return;
    vocab.merges.push_back(left + " " + right);
    add_token(left + right, kNormal);
  };
  const std::vector<std::string> bytes = byte_alphabet();
  for (const std::string& symbol : bytes) add_token(symbol, kNormal);
  const std::string space = bytes[' '];
  // Whole words, with and without the leading blank, each built left to
  // right from its letters.
  for (const char* word : kWords) {
    // The first word, "the", adds blank+t, blank+th and blank+the, then th and the: five merges in
    // all.
    for (const std::string& start : {space, std::string()}) {
      std::string piece = start.empty() ? std::string(1, word[0]) : start + word[0];
      if (!start.empty()) add_merge(start, std::string(1, word[0]));
      for (const char* c = word + 1; *c != '\0'; ++c) {
        add_merge(piece, std::string(1, *c));
        piece += *c;
      }
    }
  }
  // Any other lower-case word falls into pieces of about two letters.
  for (char a = 'a'; a <= 'z'; ++a) {
    add_merge(space, std::string(1, a));
    // Pairs not yet known are added last and so rank below the word merges, which win when both
    // could apply.
    for (char b = 'a'; b <= 'z'; ++b) add_merge(std::string(1, a), std::string(1, b));
  }
  // Read before add_token runs, the size is the id that the next new token gets.
  vocab.end_of_text = static_cast<std::int32_t>(vocab.tokens.size());
  add_token("<|endoftext|>", kControl);
  add_token("<|im_start|>", kControl);
  add_token("<|im_end|>", kControl);
  return vocab;
}

}  // namespace

bool write_shaped_model(const std::filesystem::path& path) {
  const Vocabulary vocab = shaped_vocabulary();
  const auto vocab_size = static_cast<std::int64_t>(vocab.tokens.size());
  // Head width is independent of model width: 16 * 128 = 2,048 for queries, twice kWidth, and 8 *
  // 128 = 1,024 for keys and values, where each head serves two query heads.
  const std::int64_t q_width = kHeads * kHeadWidth;
  const std::int64_t kv_width = kKvHeads * kHeadWidth;

  // Every matrix {ne0, ne1} at Q8_0, every norm at F32.
  const std::int64_t per_layer = kWidth * q_width + 2 * kWidth * kv_width + q_width * kWidth +
                                 3 * kWidth * kFeedForward;
  // A layer has 15,728,640 matrix elements; Q8_0 packs 32 into 34 bytes, giving 16,711,680 bytes a
  // layer and about 468 MB over 28 layers, before the token embedding.
  const std::size_t matrix_bytes =
      ggml_row_size(GGML_TYPE_Q8_0, kWidth) * static_cast<std::size_t>(vocab_size) +
      static_cast<std::size_t>(kLayers) * ggml_row_size(GGML_TYPE_Q8_0, per_layer);
  // Two norms of kWidth and two of kHeadWidth per layer, plus the output norm: 28 * 2,304 + 1,024
  // = 65,536 floats, or 262,144 bytes.
  const std::size_t norm_bytes = (kLayers * (2 * kWidth + 2 * kHeadWidth) + kWidth) * sizeof(float);
  ggml_init_params params{};
  // A ggml context does not grow, so this must cover everything allocated below. There are 11
  // tensors a layer and 2 outside the layers, 310 in all, against 464 overhead slots; the extra 1
  // MiB leaves room for alignment.
  params.mem_size = matrix_bytes + norm_bytes + (kLayers * 16 + 16) * ggml_tensor_overhead() + (std::size_t{1} << 20);
  params.mem_buffer = nullptr;
  params.no_alloc = false;
  std::unique_ptr<ggml_context, ContextFree> tensors(ggml_init(params));
  std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
  if (!tensors || !gguf) return false;
  gguf_context* out = gguf.get();

  gguf_set_val_str(out, "general.architecture", "qwen3");
  gguf_set_val_str(out, "general.name", SHAPED_MODEL_VERSION);
  gguf_set_val_u32(out, "general.file_type", 7);  // mostly Q8_0
  gguf_set_val_u32(out, "qwen3.context_length", kContext);
  gguf_set_val_u32(out, "qwen3.embedding_length", static_cast<std::uint32_t>(kWidth));
  gguf_set_val_u32(out, "qwen3.block_count", kLayers);
  gguf_set_val_u32(out, "qwen3.feed_forward_length", static_cast<std::uint32_t>(kFeedForward));
  gguf_set_val_u32(out, "qwen3.attention.head_count", kHeads);
  gguf_set_val_u32(out, "qwen3.attention.head_count_kv", kKvHeads);
  gguf_set_val_u32(out, "qwen3.attention.key_length", static_cast<std::uint32_t>(kHeadWidth));
  gguf_set_val_u32(out, "qwen3.attention.value_length", static_cast<std::uint32_t>(kHeadWidth));
  gguf_set_val_f32(out, "qwen3.attention.layer_norm_rms_epsilon", 1e-6F);
  gguf_set_val_f32(out, "qwen3.rope.freq_base", 1000000.0F);
  gguf_set_val_u32(out, "qwen3.pooling_type", 3);  // last token, as the model declares it

  std::vector<const char*> texts;
  texts.reserve(vocab.tokens.size());
  // The pointers lead into vocab, whose strings must stay put until the arrays are set. No token
  // holds a zero byte, as byte 0 is remapped too, so c_str loses nothing.
  for (const auto& token : vocab.tokens) texts.push_back(token.c_str());
  std::vector<const char*> merges;
  merges.reserve(vocab.merges.size());
  for (const auto& merge : vocab.merges) merges.push_back(merge.c_str());
  gguf_set_val_str(out, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(out, "tokenizer.ggml.pre", "qwen2");
  gguf_set_arr_str(out, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_arr_str(out, "tokenizer.ggml.merges", merges.data(), merges.size());
  const auto end = static_cast<std::uint32_t>(vocab.end_of_text);
  gguf_set_val_u32(out, "tokenizer.ggml.eos_token_id", end);
  gguf_set_val_u32(out, "tokenizer.ggml.bos_token_id", end);
  gguf_set_val_u32(out, "tokenizer.ggml.padding_token_id", end);
  gguf_set_val_bool(out, "tokenizer.ggml.add_bos_token", false);
  // Pooling takes the last token, so the end token added to a text is where its vector is read.
  gguf_set_val_bool(out, "tokenizer.ggml.add_eos_token", true);

  // All matrices draw from this one sequence in call order, so moving or resizing one changes the
  // values after it and calls for a new SHAPED_MODEL_VERSION.
  Weights weights(0x71776e33ULL);
  std::vector<float> row;
  const auto add_matrix = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale) {
    ggml_tensor* tensor = ggml_new_tensor_2d(tensors.get(), GGML_TYPE_Q8_0, ne0, ne1);
    ggml_set_name(tensor, name.c_str());
    row.resize(static_cast<std::size_t>(ne0));
    const std::size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, ne0);
    auto* data = static_cast<char*>(tensor->data);
    // Going row by row, the unquantized floats take at most 3,072 * 4 = 12,288 bytes instead of a
    // whole matrix.
    for (std::int64_t r = 0; r < ne1; ++r) {
      for (float& value : row) value = weights.next(scale);
      ggml_quantize_chunk(GGML_TYPE_Q8_0, row.data(), data + static_cast<std::size_t>(r) * row_bytes, 0, 1, ne0,
                          nullptr);
    }
    // The GGUF context keeps the data pointer, not a copy, so tensors must outlive the write at
    // the end.
    gguf_add_tensor(out, tensor);
  };
  const auto add_norm = [&](const std::string& name, std::int64_t ne0) {
    ggml_tensor* tensor = ggml_new_tensor_1d(tensors.get(), GGML_TYPE_F32, ne0);
    ggml_set_name(tensor, name.c_str());
    auto* data = static_cast<float*>(tensor->data);
    for (std::int64_t i = 0; i < ne0; ++i) data[i] = 1.0F;
    gguf_add_tensor(out, tensor);
  };

  // Uniform in [-s, s) has the spread of a trained layer's weights when s is
  // about sqrt(3 / fan-in): activations neither vanish nor blow up over 28
  // layers.
  const float in_scale = 0.054F;   // fan-in 1,024
  // A uniform value in [-s, s) has variance s * s / 3, so a sum over n inputs keeps its variance
  // when s = sqrt(3 / n); sqrt(3 / 3,072) is 0.03125.
  const float out_scale = 0.031F;  // fan-in 3,072
  add_matrix("token_embd.weight", kWidth, vocab_size, 0.05F);
  add_norm("output_norm.weight", kWidth);
  for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
    const std::string prefix = "blk." + std::to_string(layer) + ".";
    add_norm(prefix + "attn_norm.weight", kWidth);
    add_matrix(prefix + "attn_q.weight", kWidth, q_width, in_scale);
    add_matrix(prefix + "attn_k.weight", kWidth, kv_width, in_scale);
    add_matrix(prefix + "attn_v.weight", kWidth, kv_width, in_scale);
    // Fan-in is q_width here: sqrt(3 / 2,048) is about 0.038.
    add_matrix(prefix + "attn_output.weight", q_width, kWidth, 0.038F);
    add_norm(prefix + "attn_q_norm.weight", kHeadWidth);
    add_norm(prefix + "attn_k_norm.weight", kHeadWidth);
    add_norm(prefix + "ffn_norm.weight", kWidth);
    add_matrix(prefix + "ffn_gate.weight", kWidth, kFeedForward, in_scale);
    add_matrix(prefix + "ffn_up.weight", kWidth, kFeedForward, in_scale);
    add_matrix(prefix + "ffn_down.weight", kFeedForward, kWidth, out_scale);
  }
  // The false asks for the tensor data as well as the metadata.
  return gguf_write_to_file(out, path.c_str(), false);
}

}  // namespace tavro::embed::testing
