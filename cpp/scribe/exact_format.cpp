// exact_format: the formatted file, assembled as the formatter assembles it: each logical line
// split into physical lines, the empty lines before it chosen by the kind of line and of the one
// before, and the whole done a second time on its own result when the first pass changed the
// text (trailing commas the first pass added are magic in the second).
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

std::optional<std::u32string> format_once(std::u32string_view text, int line_length) {
    std::optional<Source> source = read_source(text);
    if (!source) return std::nullopt;
    std::u32string out;
    out.reserve(text.size() + text.size() / 2);
    const LogicalLine* previous = nullptr;
    try {
        for (const LogicalLine& line : source->lines) {
            out.append(static_cast<std::size_t>(empty_lines_before(line, previous)), U'\n');
            write_split_lines(source->leaves, line, line_length, out);
            previous = &line;
        }
    } catch (const SplitOutsideSubset&) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::u32string> format_exact(std::u32string_view text, int line_length) {
    std::optional<std::u32string> first = format_once(text, line_length);
    if (!first || *first == text) return first;
    return format_once(*first, line_length);
}

}  // namespace scribe
