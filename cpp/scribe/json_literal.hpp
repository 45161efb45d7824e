// json_literal: the Python literal of a JSON text, as `str(json.loads(text))` spells it, made
// from the text directly: the writer prints every schema so, and building the objects of a
// schema of megabytes only to print them costs more than reading the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scribe/large_allocator.hpp"

namespace scribe {

// The literal, in UTF-8, of the JSON text `text` (UTF-8), or nothing where the objects must be
// built to know it: text that json.loads refuses or reads with a rule of its own (a key given
// twice, NaN and Infinity, an integer of hundreds of digits, a float beyond the largest, a
// control character in a string, nesting deeper than a migration file holds).
std::optional<LargeText<char>> python_literal_of_json(std::string_view text);

}  // namespace scribe
