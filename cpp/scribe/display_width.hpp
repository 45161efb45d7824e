// display_width: the columns one character takes when a formatted line is measured.
#pragma once

namespace scribe {

// The first character that may take two columns.
constexpr char32_t first_wide_character = 0x1100;

// The columns of a character from `first_wide_character` on.
int table_display_width(char32_t character);

// 2 for East Asian wide and fullwidth characters, 1 for every other character. Inline, since it
// is asked for every character of every literal, nearly all of them below the wide ones.
inline int display_width(char32_t character) {
    return character < first_wide_character ? 1 : table_display_width(character);
}

}  // namespace scribe
