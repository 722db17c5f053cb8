#pragma once
// Text checks of outline names.

#include <cstddef>
#include <string_view>
#include <utility>

namespace tavro::highlight::outline {

// The name without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);
// Whether a byte offset lies on a character boundary of the UTF-8 text.
bool on_boundary(std::string_view text, std::size_t at);

}  // namespace tavro::highlight::outline
