// exact_format: the formatted file, assembled as the formatter assembles it: each logical line
// split into physical lines, the empty lines before it chosen by the kind of line and of the one
// before.
//
// The formatter runs a second time over its own result when the first changed the text, because
// trailing commas it added are magic on the second run. For this subset that second run changes
// nothing, so it is not done: a comma is added only where a bracket's content was split one item
// per line, and the magic comma then explodes that same bracket again; every line here holds at
// most one bracket pair besides the assignment's optional parentheses, so no choice between split
// points depends on the comma. The tests check that formatting the result again gives it back.
#include "scribe/exact_format.hpp"

#include <algorithm>

#include "scribe/line_splitting.hpp"
#include "scribe/source_reader.hpp"

namespace scribe {

namespace {

// Empty lines before a line: none at the top of the file; two before a class and before anything
// at the top level after a class body; otherwise the source's own, at most two at the top level
// and one inside a class.
int empty_lines_before(const LogicalLine& line, const LogicalLine* previous) {
    if (previous == nullptr) return 0;
    if (line.kind == Statement::Class) return 2;
    if (line.depth == 0 && previous->depth > 0) return 2;
    return std::min(line.blank_lines, line.depth == 0 ? 2 : 1);
}

template <typename Char>
std::optional<LargeText<Char>> format_once(std::basic_string_view<Char> text, int line_length) {
    std::optional<BasicSource<Char>> source = read_source_of(text);
    if (!source) return std::nullopt;
    LargeText<Char> out;
    out.reserve(text.size() + text.size() / 2);
    const LogicalLine* previous = nullptr;
    try {
        for (const LogicalLine& line : source->lines) {
            out.append(static_cast<std::size_t>(empty_lines_before(line, previous)), Char('\n'));
            write_split_lines(source->leaves, line, line_length, out);
            previous = &line;
        }
    } catch (const SplitOutsideSubset&) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

template <typename Char>
std::optional<LargeText<Char>> format_exact(std::basic_string_view<Char> text, int line_length) {
    return format_once(text, line_length);
}

template std::optional<LargeText<char8_t>> format_exact(std::u8string_view, int);
template std::optional<LargeText<char16_t>> format_exact(std::u16string_view, int);
template std::optional<LargeText<char32_t>> format_exact(std::u32string_view, int);

}  // namespace scribe
