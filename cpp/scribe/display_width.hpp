// display_width: the columns one character takes when a formatted line is measured.
#pragma once

namespace scribe {

// 2 for East Asian wide and fullwidth characters, 1 for every other character.
int display_width(char32_t character);

}  // namespace scribe
