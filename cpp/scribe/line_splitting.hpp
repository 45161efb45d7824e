// line_splitting: splits one logical line into the physical lines the formatter writes, each at
// most the line length long where the formatter can make it so: a line that fits stays whole
// unless a magic trailing comma explodes it; otherwise it is split at its commas (inside brackets)
// or around its last bracket pair, and each piece is split again in the same way.
#pragma once

#include <string>
#include <vector>

#include "scribe/source_reader.hpp"

namespace scribe {

// Raised for a line whose splitting takes rules this formatter does not carry.
struct SplitOutsideSubset {};

// Writes the physical lines of `line` to `out`, each ended by a newline. Adds the trailing commas
// of exploded brackets to `leaves`.
template <typename Char>
void write_split_lines(LargeVector<BasicLeaf<Char>>& leaves, const LogicalLine& line, int line_length,
                       LargeText<Char>& out);

extern template void write_split_lines(LargeVector<BasicLeaf<char8_t>>&, const LogicalLine&, int, LargeText<char8_t>&);
extern template void write_split_lines(LargeVector<BasicLeaf<char16_t>>&, const LogicalLine&, int,
                                       LargeText<char16_t>&);
extern template void write_split_lines(LargeVector<BasicLeaf<char32_t>>&, const LogicalLine&, int,
                                       LargeText<char32_t>&);

}  // namespace scribe
