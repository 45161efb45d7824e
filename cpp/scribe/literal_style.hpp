// literal_style: the spelling the formatter gives string and number literals.
#pragma once

#include <string>
#include <string_view>

namespace scribe {

// A single-quoted or double-quoted string literal without prefix, as the formatter writes it:
// hexadecimal escapes in lower case, then double quotes preferred unless they need more
// backslashes than the quotes it has.
template <typename Char>
std::basic_string<Char> styled_string(std::basic_string_view<Char> literal);

// A number literal as the formatter writes it: lower-case letters, hexadecimal digits in upper
// case, no plus sign in an exponent, and a zero on either side of a bare decimal point.
template <typename Char>
std::basic_string<Char> styled_number(std::basic_string_view<Char> literal);

extern template std::u8string styled_string(std::u8string_view);
extern template std::u16string styled_string(std::u16string_view);
extern template std::u32string styled_string(std::u32string_view);
extern template std::u8string styled_number(std::u8string_view);
extern template std::u16string styled_number(std::u16string_view);
extern template std::u32string styled_number(std::u32string_view);

}  // namespace scribe
