// source_reader: reads the Python that the migration writer renders (imports, classes whose
// bodies assign list and dict displays, calls with arguments, strings, numbers, True, False,
// None) into the leaves of its logical lines, each leaf spelled and spaced as the formatter writes
// it. Anything else is refused, so that only text whose formatting is known gets formatted here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribe {

enum class Token : unsigned char { Name, Number, String, Dot, Comma, Colon, Equal, Minus, LPar, RPar, LSqb, RSqb, LBrace, RBrace };

// Its members in an order that packs them: a file of megabytes has hundreds of thousands.
struct Leaf {
    std::u32string_view text;   // as it is written out (in the text read, or in Source::spelled)
    std::u32string_view read;   // as it is in the text read (empty for an optional parenthesis)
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

struct Source {
    std::vector<Leaf> leaves;
    std::vector<LogicalLine> lines;
    // The literals whose spelling differs from the text read; reserved once, never reallocated.
    std::vector<char32_t> spelled;
};

// The leaves and logical lines of `text`, or nothing when it is not of that subset of Python.
// The leaves refer to `text`, which must outlive them.
std::optional<Source> read_source(std::u32string_view text);

}  // namespace scribe
