// literal_style: the spelling the formatter gives string and number literals.
#pragma once

#include <string>
#include <string_view>

namespace scribe {

// A single-quoted or double-quoted string literal without prefix, as the formatter writes it:
// hexadecimal escapes in lower case, then double quotes preferred unless they need more
// backslashes than the quotes it has.
std::u32string styled_string(std::u32string_view literal);

// A number literal as the formatter writes it: lower-case letters, hexadecimal digits in upper
// case, no plus sign in an exponent, and a zero on either side of a bare decimal point.
std::u32string styled_number(std::u32string_view literal);

}  // namespace scribe
