// source_reader: reads the Python that the migration writer renders (imports, classes whose
// bodies assign list and dict displays, calls with arguments, strings, numbers, True, False,
// None) into the leaves of its logical lines, each leaf spelled and spaced as the formatter writes
// it. Anything else is refused, so that only text whose formatting is known gets formatted here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scribe/large_allocator.hpp"

namespace scribe {

// One byte each: a leaf keeps one.
enum class Token : unsigned char {
    Name, Number, String, Dot, Comma, Colon, Equal, Minus, LPar, RPar, LSqb, RSqb, LBrace, RBrace
};

// A token as the formatter writes it, its members in an order that packs them (a file of megabytes
// has hundreds of thousands). Char is the character type of the text read: char8_t, char16_t or
// char32_t, as wide as its widest character.
template <typename Char>
struct BasicLeaf {
    std::basic_string_view<Char> text;  // as it is written out (in the text read, or in spelled)
    std::basic_string_view<Char> read;  // as it is in the text read (empty for an optional parenthesis)
    Token token;
    bool space_before = false;  // one blank before it, unless it starts a physical line
    bool invisible = false;     // an optional parenthesis: written as nothing
    bool collection = false;    // an opening bracket of a display (list, dict, optional parentheses)
    int partner = -1;           // the index of the matching bracket
    int length = 0;             // characters of `text`
    int width = 0;              // columns of `text`
};

bool is_opening(Token token);
bool is_closing(Token token);

enum class Statement { Import, Class, Assignment };

struct LogicalLine {
    Statement kind;
    int depth;           // indentation level
    int blank_lines;     // empty lines written before it in the source
    int first;           // its leaves: [first, end)
    int end;
};

// A token of the text read as the values reader takes it: its kind and its text.
template <typename Char>
struct BasicReadLeaf {
    Token token;
    std::basic_string_view<Char> read;
};

template <typename Char>
struct BasicSource {
    LargeVector<BasicLeaf<Char>> leaves;           // read for formatting
    LargeVector<BasicReadLeaf<Char>> read_leaves;  // read for values, in place of `leaves`
    std::vector<LogicalLine> lines;
    // The literals whose spelling differs from the text read; reserved once, never reallocated.
    LargeVector<Char> spelled;
};

using Leaf = BasicLeaf<char32_t>;
using Source = BasicSource<char32_t>;

// What the leaves are read for: the formatter writes them out, spelled, measured and paired; the
// values reader takes only each token's kind and its text as read, so nothing more is made for it.
// The same texts are accepted either way.
enum class Reading { Formatting, Values };

// The leaves and logical lines of `text`, or nothing when it is not of that subset of Python.
// The leaves refer to `text`, which must outlive them. Read for values, the leaves are the text's
// own tokens, in `read_leaves` (a line's `first` and `end` index those; an assignment's value has
// no optional parentheses around it), and `leaves` and `spelled` stay empty.
template <typename Char>
std::optional<BasicSource<Char>> read_source_of(std::basic_string_view<Char> text,
                                                Reading reading = Reading::Formatting);

extern template std::optional<BasicSource<char8_t>> read_source_of(std::u8string_view, Reading);
extern template std::optional<BasicSource<char16_t>> read_source_of(std::u16string_view, Reading);
extern template std::optional<BasicSource<char32_t>> read_source_of(std::u32string_view, Reading);

}  // namespace scribe
