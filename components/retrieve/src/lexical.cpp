#include "lexical.hpp"

#include "tavro/retrieve/search.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <deque>

namespace tavro::retrieve {
namespace {

constexpr std::uint8_t kOther = 37;

// ASCII capitals share their small letter's class, so an ASCII text is
// scanned as its lower-cased form without being copied.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    if (c >= 'a' && c <= 'z') {
      classes[c] = static_cast<std::uint8_t>(c - 'a');
    } else if (c >= 'A' && c <= 'Z') {
      classes[c] = static_cast<std::uint8_t>(c - 'A');
    } else if (c >= '0' && c <= '9') {
      classes[c] = static_cast<std::uint8_t>(26 + (c - '0'));
    } else if (c == '_') {
      classes[c] = 36;
    } else {
      classes[c] = kOther;
    }
  }
  return classes;
}();

std::size_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// A byte that a query token could continue with: an ASCII letter, digit or "_".
bool is_word_byte(char c) { return byte_class(c) < kOther; }

// Calls `word(piece)` for every non-empty piece of `text` between Unicode
// white space.
template <class Word>
void for_each_word(std::string_view text, Word&& word) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t before = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (before > start) word(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(before - start)));
      start = at;
    }
  }
  if (length > start) word(text.substr(static_cast<std::size_t>(start)));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lower-casing of `text` into `out`, reusing its memory.
const std::string& lower_into(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::string lower_full(std::string_view text) {
  std::string out;
  lower_into(out, text);
  return out;
}

LexicalScorer::LexicalScorer(const std::vector<std::string>& tokens) : tokens_(tokens) {
  // The trie of the tokens, then the failure links breadth first, folded into
  // a complete transition table.
  std::vector<std::int32_t> next(kClasses, -1);  // state * kClasses + class -> state
  output_.assign(1, -1);
  for (std::size_t t = 0; t < tokens_.size(); ++t) {
    std::int32_t state = 0;
    for (char c : tokens_[t]) {
      const std::size_t slot = static_cast<std::size_t>(state) * kClasses + byte_class(c);
      if (next[slot] < 0) {
        next[slot] = static_cast<std::int32_t>(output_.size());
        output_.push_back(-1);
        next.resize(next.size() + kClasses, -1);
      }
      state = next[slot];
    }
    output_[static_cast<std::size_t>(state)] = static_cast<std::int32_t>(t);
    index_.emplace(tokens_[t], static_cast<std::int32_t>(t));
    whole_.push_back(matches_whole_words_only(tokens_[t]) ? 1 : 0);
  }
  const std::size_t states = output_.size();
  std::vector<std::int32_t> fail(states, 0);
  dictionary_.assign(states, -1);
  std::deque<std::int32_t> queue;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (next[c] < 0) {
      next[c] = 0;
    } else {
      queue.push_back(next[c]);
    }
  }
  while (!queue.empty()) {
    const auto state = static_cast<std::size_t>(queue.front());
    queue.pop_front();
    const auto f = static_cast<std::size_t>(fail[state]);
    dictionary_[state] = output_[f] >= 0 ? static_cast<std::int32_t>(f) : dictionary_[f];
    for (std::size_t c = 0; c < kClasses; ++c) {
      std::int32_t& to = next[state * kClasses + c];
      const std::int32_t via_fail = next[f * kClasses + c];
      if (to < 0) {
        to = via_fail;
      } else {
        fail[static_cast<std::size_t>(to)] = via_fail;
        queue.push_back(to);
      }
    }
  }
  // The scan steps through offsets rather than states, and the low bit
  // tells it where a token ends without a second look-up.
  steps_.resize(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    const auto to = static_cast<std::size_t>(next[i]);
    const bool ends = output_[to] >= 0 || dictionary_[to] >= 0;
    steps_[i] = to * kClasses << 1 | (ends ? 1U : 0U);
  }
  for (auto& marks : marks_) marks.assign(tokens_.size(), 0);
}

bool LexicalScorer::mark(Mark mark, std::int32_t token) {
  std::uint32_t& at = marks_[mark][static_cast<std::size_t>(token)];
  if (at == stamp_) return false;
  at = stamp_;
  return true;
}

template <bool kAsciiOnly, class Found>
bool LexicalScorer::scan(std::string_view text, Mark which, Found&& found) {
  std::size_t step = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kAsciiOnly && static_cast<unsigned char>(c) >= 0x80) return false;
    step = steps_[(step >> 1) + byte_class(c)];
    if ((step & 1U) == 0) continue;
    const auto state = static_cast<std::int32_t>((step >> 1) / kClasses);
    std::int32_t at = output_[static_cast<std::size_t>(state)] >= 0 ? state : dictionary_[static_cast<std::size_t>(state)];
    // Before a non-ASCII character the ASCII pass cannot tell (its lower case
    // may be a letter); the pass over the full lower case decides.
    const bool word_ends_here =
        i + 1 == text.size() ||
        (!is_word_byte(text[i + 1]) && !(kAsciiOnly && static_cast<unsigned char>(text[i + 1]) >= 0x80));
    // A token already marked for this text had its shorter suffix tokens
    // marked with it, so the walk stops there. A whole-word token left
    // unmarked here stands inside a word; so do its suffix tokens, preceded
    // by its own characters, but a suffix that may match anywhere does not.
    while (at >= 0) {
      const std::int32_t token = output_[static_cast<std::size_t>(at)];
      at = dictionary_[static_cast<std::size_t>(at)];
      const auto t = static_cast<std::size_t>(token);
      if (whole_[t] != 0) {
        const std::size_t length = tokens_[t].size();
        const bool word_starts_here = i + 1 == length || !is_word_byte(text[i + 1 - length - 1]);
        if (!word_ends_here || !word_starts_here) continue;
      }
      if (!mark(which, token)) break;
      found(token);
    }
  }
  return true;
}

float LexicalScorer::score(const LexicalRow& row) {
  if (tokens_.empty()) return 0.0F;
  if (++stamp_ == 0) {  // after 2^32 rows the stamps start over
    for (auto& marks : marks_) std::fill(marks.begin(), marks.end(), 0U);
    stamp_ = 1;
  }
  float total = 0.0F;
  const std::string& name = lower_into(name_, row.name);
  const std::string& display = lower_into(display_, row.display_name);
  const std::string& expanded = lower_into(expanded_, row.name_expanded);

  for (const std::string* text : {&name, &display}) {
    if (const auto hit = index_.find(*text); hit != index_.end() && mark(NameEqual, hit->second)) total += 4.0F;
  }
  scan<false>(name, NameContains, [&](std::int32_t) { total += 3.0F; });
  scan<false>(display, NameContains, [&](std::int32_t) { total += 3.0F; });
  for_each_word(expanded, [&](std::string_view word) {
    if (const auto hit = index_.find(word); hit != index_.end() && mark(WordEqual, hit->second)) total += 3.0F;
  });
  scan<false>(expanded, ExpandedContains, [&](std::int32_t token) {
    if (marks_[WordEqual][static_cast<std::size_t>(token)] != stamp_) total += 2.0F;
  });
  // The long texts are lower-cased by the scan itself while they are ASCII.
  // At the first other character the text is scanned again in its full lower
  // case (which may even be ASCII); the tokens found before are marked, so
  // they count once, and the lower case of an ASCII start is that start.
  auto scan_folded = [&](std::string_view text, Mark which, float points) {
    auto add = [&](std::int32_t) { total += points; };
    if (!scan<true>(text, which, add)) scan<false>(lower_into(folded_, text), which, add);
  };
  scan_folded(row.object_path, Path, 1.5F);
  scan_folded(row.signature_structured, Signature, 1.0F);
  scan_folded(row.doc, Doc, 1.0F);
  return total;
}

}  // namespace tavro::retrieve
