#include "lexical.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <deque>

namespace tavro::retrieve {
namespace {

constexpr std::int32_t kOther = 37;

// ASCII capitals share their small letter's class, so an ASCII text is
// scanned as its lower-cased form without being copied.
std::int32_t byte_class(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c == '_') return 36;
  return kOther;
}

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

}  // namespace

std::string lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

LexicalScorer::LexicalScorer(const std::vector<std::string>& tokens) : tokens_(tokens) {
  // The trie of the tokens, then the failure links breadth first, folded into
  // a complete transition table.
  next_.assign(kClasses, -1);
  output_.assign(1, -1);
  for (std::size_t t = 0; t < tokens_.size(); ++t) {
    std::int32_t state = 0;
    for (char c : tokens_[t]) {
      const std::size_t slot = static_cast<std::size_t>(state) * kClasses +
                               static_cast<std::size_t>(byte_class(static_cast<unsigned char>(c)));
      if (next_[slot] < 0) {
        next_[slot] = static_cast<std::int32_t>(output_.size());
        output_.push_back(-1);
        next_.resize(next_.size() + kClasses, -1);
      }
      state = next_[slot];
    }
    output_[static_cast<std::size_t>(state)] = static_cast<std::int32_t>(t);
    index_.emplace(tokens_[t], static_cast<std::int32_t>(t));
  }
  const std::size_t states = output_.size();
  std::vector<std::int32_t> fail(states, 0);
  dictionary_.assign(states, -1);
  std::deque<std::int32_t> queue;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (next_[c] < 0) {
      next_[c] = 0;
    } else {
      queue.push_back(next_[c]);
    }
  }
  while (!queue.empty()) {
    const auto state = static_cast<std::size_t>(queue.front());
    queue.pop_front();
    const auto f = static_cast<std::size_t>(fail[state]);
    dictionary_[state] = output_[f] >= 0 ? static_cast<std::int32_t>(f) : dictionary_[f];
    for (std::size_t c = 0; c < kClasses; ++c) {
      std::int32_t& to = next_[state * kClasses + c];
      const std::int32_t via_fail = next_[f * kClasses + c];
      if (to < 0) {
        to = via_fail;
      } else {
        fail[static_cast<std::size_t>(to)] = via_fail;
        queue.push_back(to);
      }
    }
  }
  for (auto& marks : marks_) marks.assign(tokens_.size(), 0);
}

bool LexicalScorer::mark(Mark mark, std::int32_t token) {
  std::uint32_t& at = marks_[mark][static_cast<std::size_t>(token)];
  if (at == stamp_) return false;
  at = stamp_;
  return true;
}

template <class Found>
void LexicalScorer::scan(std::string_view text, Mark which, Found&& found) {
  std::int32_t state = 0;
  for (char c : text) {
    state = next_[static_cast<std::size_t>(state) * kClasses +
                  static_cast<std::size_t>(byte_class(static_cast<unsigned char>(c)))];
    std::int32_t at = output_[static_cast<std::size_t>(state)] >= 0 ? state : dictionary_[static_cast<std::size_t>(state)];
    // A token already marked for this text had its shorter suffix tokens
    // marked with it, so the walk stops there.
    while (at >= 0) {
      const std::int32_t token = output_[static_cast<std::size_t>(at)];
      if (!mark(which, token)) break;
      found(token);
      at = dictionary_[static_cast<std::size_t>(at)];
    }
  }
}

float LexicalScorer::score(const LexicalRow& row) {
  if (tokens_.empty()) return 0.0F;
  if (++stamp_ == 0) {  // after 2^32 rows the stamps start over
    for (auto& marks : marks_) std::fill(marks.begin(), marks.end(), 0U);
    stamp_ = 1;
  }
  float total = 0.0F;
  const std::string name = lower_full(row.name);
  const std::string display = lower_full(row.display_name);
  const std::string expanded = lower_full(row.name_expanded);

  for (const std::string* text : {&name, &display}) {
    if (const auto hit = index_.find(*text); hit != index_.end() && mark(NameEqual, hit->second)) total += 4.0F;
  }
  scan(name, NameContains, [&](std::int32_t) { total += 3.0F; });
  scan(display, NameContains, [&](std::int32_t) { total += 3.0F; });
  for_each_word(expanded, [&](std::string_view word) {
    if (const auto hit = index_.find(word); hit != index_.end() && mark(WordEqual, hit->second)) total += 3.0F;
  });
  scan(expanded, ExpandedContains, [&](std::int32_t token) {
    if (marks_[WordEqual][static_cast<std::size_t>(token)] != stamp_) total += 2.0F;
  });
  // The long texts are lower-cased by the scan itself unless they hold a
  // non-ASCII character, whose full lower case may even be ASCII.
  auto scan_folded = [&](const std::string& text, Mark which, float points) {
    auto add = [&](std::int32_t) { total += points; };
    if (is_ascii(text)) {
      scan(text, which, add);
    } else {
      scan(lower_full(text), which, add);
    }
  };
  scan_folded(row.object_path, Path, 1.5F);
  scan_folded(row.signature_structured, Signature, 1.0F);
  scan_folded(row.doc, Doc, 1.0F);
  return total;
}

}  // namespace tavro::retrieve
