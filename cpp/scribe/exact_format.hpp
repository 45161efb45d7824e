// exact_format: formats the text of a migration file as the writer's formatter (Black, in the
// writer's mode) formats it, byte for byte, for the subset of Python the writer renders; other
// text is left to the formatter itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scribe/large_allocator.hpp"

namespace scribe {

// The formatted text, or nothing when `text` holds anything outside that subset. Each character
// of it is ASCII or one of `text`'s own (only strings hold others, and they keep them), so it is
// written in characters of the same type, which may be as narrow as those `text` needs.
template <typename Char>
std::optional<LargeText<Char>> format_exact(std::basic_string_view<Char> text, int line_length);

extern template std::optional<LargeText<char8_t>> format_exact(std::u8string_view, int);
extern template std::optional<LargeText<char16_t>> format_exact(std::u16string_view, int);
extern template std::optional<LargeText<char32_t>> format_exact(std::u32string_view, int);

}  // namespace scribe
