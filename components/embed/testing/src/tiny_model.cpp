/*
 * Builds a complete one-block BERT embedding model in memory and writes it as a GGUF file that a
 * real loader can read. Two objects carry the work: a ggml context owns the tensor data, and a
 * gguf context collects the metadata, the vocabulary and references to those tensors. The
 * vocabulary is made first because its size sets the shape of the token table and the memory to
 * reserve. Metadata and tensor shapes come from the same options and constants and have to keep
 * agreeing, or the file will not load.
 */
#include "tavro/embed/testing/tiny_model.hpp"

#include <ggml.h>
#include <gguf.h>

#include <memory>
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

// The width is split evenly between the heads, so with 2 heads options.width has to be even.
constexpr std::uint32_t kHeads = 2;
constexpr std::uint32_t kFeedForward = 32;
constexpr std::uint32_t kTokenTypes = 2;

// Two parallel lists: entry i of both describes the token with id i, so they must grow together.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
};

// Word-piece vocabulary: a word start carries the "▁" marker, a continuation
// piece does not.
Vocabulary tiny_vocabulary() {
  Vocabulary vocab;
  // These four take the ids 0 to 3, which write_tiny_model records as literal numbers; a change of
  // order here means changing those ids too.
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]"}) {
    vocab.tokens.emplace_back(special);
    vocab.types.push_back(kControl);
  }
  const std::string word_start = "\xe2\x96\x81";
  for (const char* word : {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "parse", "file", "open",
                           "read", "write", "index", "search", "query"}) {
    vocab.tokens.push_back(word_start + word);
    vocab.types.push_back(kNormal);
  }
  // Having both forms of a letter lets a lower-case word outside the list be spelled: zebra
  // becomes ▁z, e, b, r, a. With 4 special tokens, 16 words and 52 letter pieces the vocabulary
  // holds 72 tokens.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    vocab.tokens.push_back(word_start + letter);
    vocab.types.push_back(kNormal);
    vocab.tokens.emplace_back(1, letter);
    vocab.types.push_back(kNormal);
  }
  return vocab;
}

}  // namespace

bool write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options) {
  const Vocabulary vocab = tiny_vocabulary();
  const auto vocab_size = static_cast<std::int64_t>(vocab.tokens.size());
  const std::int64_t width = options.width;
  const std::int64_t positions = options.positions;

  // The pool cannot grow once created. Attention needs 4 * width rows and the feed-forward
  // matrices 2 * kFeedForward, within the 8 * width and 4 * kFeedForward counted here; a further
  // tensor has to fit in what is left.
  ggml_init_params params{};
  // Room for every tensor of the model plus ggml's per-tensor overhead.
  params.mem_size = static_cast<std::size_t>((vocab_size + positions + 8 * width + 4 * kFeedForward + 64) * width) *
                        sizeof(float) +
                    (std::size_t{1} << 16);
  params.mem_buffer = nullptr;
  // Data must really be allocated, because add writes through tensor->data at once.
  params.no_alloc = false;
  // Has to stay alive until the file is written: the gguf context points at the tensor data and
  // does not copy it.
  std::unique_ptr<ggml_context, ContextFree> tensors(ggml_init(params));
  std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
  if (!tensors || !gguf) return false;
  gguf_context* out = gguf.get();

  gguf_set_val_str(out, "general.architecture", "bert");
  gguf_set_val_str(out, "general.name", "tiny test embedder");
  gguf_set_val_u32(out, "bert.context_length", options.positions);
  gguf_set_val_u32(out, "bert.embedding_length", options.width);
  gguf_set_val_u32(out, "bert.block_count", 1);
  gguf_set_val_u32(out, "bert.feed_forward_length", kFeedForward);
  gguf_set_val_u32(out, "bert.attention.head_count", kHeads);
  gguf_set_val_f32(out, "bert.attention.layer_norm_epsilon", 1e-12F);
  gguf_set_val_bool(out, "bert.attention.causal", false);
  gguf_set_val_u32(out, "bert.pooling_type", static_cast<std::uint32_t>(options.pooling));

  // Borrows the character pointers of vocab.tokens, so that list must not change before the array
  // is set.
  std::vector<const char*> texts;
  texts.reserve(vocab.tokens.size());
  for (const auto& token : vocab.tokens) texts.push_back(token.c_str());
  gguf_set_val_str(out, "tokenizer.ggml.model", "bert");
  gguf_set_arr_str(out, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(out, "tokenizer.ggml.token_type_count", kTokenTypes);
  gguf_set_val_u32(out, "tokenizer.ggml.padding_token_id", 0);
  gguf_set_val_u32(out, "tokenizer.ggml.unknown_token_id", 1);
  gguf_set_val_u32(out, "tokenizer.ggml.bos_token_id", 2);
  gguf_set_val_u32(out, "tokenizer.ggml.cls_token_id", 2);
  // The loader looks the key up with exactly this spelling; correcting it would hide the id.
  gguf_set_val_u32(out, "tokenizer.ggml.seperator_token_id", 3);

  // Values are drawn in the order of the add calls, so inserting or moving a random tensor changes
  // the weights that follow it.
  Weights weights(0x7461767260ULL);
  // Adds an F32 tensor of shape {ne0, ne1} (ne1 = 0: one dimension) filled
  // with `fill` when given, else with pseudo-random values of `scale`.
  const auto add = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale,
                       const float* fill = nullptr) {
    ggml_tensor* tensor = ne1 == 0 ? ggml_new_tensor_1d(tensors.get(), GGML_TYPE_F32, ne0)
                                   : ggml_new_tensor_2d(tensors.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(tensor, name.c_str());
    auto* data = static_cast<float*>(tensor->data);
    const std::int64_t count = ggml_nelements(tensor);
    for (std::int64_t i = 0; i < count; ++i) data[i] = fill != nullptr ? *fill : weights.next(scale);
    gguf_add_tensor(out, tensor);
  };
  const float one = 1.0F;
  const float zero = 0.0F;
  const auto add_norm = [&](const std::string& prefix) {
    // Weight 1 and bias 0 leave the normalised values as they are. The scale is ignored when a
    // fill is given, and no random value is drawn.
    add(prefix + ".weight", width, 0, 0.0F, &one);
    add(prefix + ".bias", width, 0, 0.0F, &zero);
  };

  add("token_embd.weight", width, vocab_size, 1.0F);
  add("token_types.weight", width, kTokenTypes, 0.1F);
  add("position_embd.weight", width, positions, 0.5F);
  add_norm("token_embd_norm");
  for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
    add(std::string("blk.0.") + part + ".weight", width, width, 0.5F);
    add(std::string("blk.0.") + part + ".bias", width, 0, 0.1F);
  }
  add_norm("blk.0.attn_output_norm");
  // ne0 is the input length and ne1 the output length: up maps width to 32, down maps 32 back to
  // width, and a bias has the output length.
  add("blk.0.ffn_up.weight", width, kFeedForward, 0.5F);
  add("blk.0.ffn_up.bias", kFeedForward, 0, 0.1F);
  add("blk.0.ffn_down.weight", kFeedForward, width, 0.5F);
  add("blk.0.ffn_down.bias", width, 0, 0.1F);
  add_norm("blk.0.layer_output_norm");

  // The false asks for tensor data as well as metadata.
  return gguf_write_to_file(out, path.c_str(), false);
}

}  // namespace tavro::embed::testing
