// source_reader: reads the subset of Python that migration files are written in into spelled and
// spaced leaves. The text is cut into statements and their tokens (a bracket may span lines;
// blank lines are counted), each statement parsed by the rules of its kind as its tokens come.
#include "scribe/source_reader.hpp"

#include <Python.h>

#include <algorithm>
#include <array>

#include "scribe/display_width.hpp"
#include "scribe/literal_style.hpp"

namespace scribe {

bool is_opening(Token token) { return token == Token::LPar || token == Token::LSqb || token == Token::LBrace; }
bool is_closing(Token token) { return token == Token::RPar || token == Token::RSqb || token == Token::RBrace; }

namespace {

// Anything outside the subset ends the reading.
struct Outside {};

// Deeper nesting is left to the formatter itself.
constexpr int max_nesting = 150;

template <typename Char>
struct RawToken {
    Token token;
    std::basic_string_view<Char> text;  // in the text read
    bool escaped = false;      // a string literal with a backslash in it
    bool narrow = true;        // no character of it takes two columns
};

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_name_char(char32_t c) { return is_ascii_letter(c) || is_digit(c) || c == U'_'; }

// Python's keywords and the soft keywords that start statements: never a name here.
template <typename Char>
bool is_word(std::basic_string_view<Char> text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                      [](Char c, char w) { return static_cast<char32_t>(c) == static_cast<char32_t>(w); });
}

template <typename Char>
bool is_reserved(std::basic_string_view<Char> name) {
    static constexpr std::array<std::string_view, 38> reserved = {
        "and",    "as",     "assert",   "async", "await",  "break",  "class", "continue",
        "def",    "del",    "elif",     "else",  "except", "finally", "for",  "from",
        "global", "if",     "import",   "in",    "is",     "lambda", "nonlocal", "not",
        "or",     "pass",   "raise",    "return", "try",   "while",  "with",  "yield",
        "match",  "case",   "type",     "True",  "False",  "None"};
    for (std::string_view word : reserved) {
        if (is_word(name, word)) return true;
    }
    return false;
}

// Cuts the text into statements (a bracket may span lines; blank lines are counted) and hands out
// their tokens one at a time, so that no statement's tokens are kept.
template <typename Char>
class Tokenizer {
public:
    using View = std::basic_string_view<Char>;
    using RawToken = scribe::RawToken<Char>;

    explicit Tokenizer(View text) : text_(text) {}

    // Moves to the start of the next statement, taking its indentation and the empty lines before
    // it; false at the end of the text. The statement before must have been read to its end.
    bool next_statement(int& indent, int& blank_lines) {
        blank_lines = 0;
        while (at_ < text_.size()) {
            indent = 0;
            while (peek() == U' ') {
                ++indent;
                ++at_;
            }
            if (at_ == text_.size()) break;
            if (peek() != U'\n') {
                depth_ = 0;
                return true;
            }
            ++blank_lines;
            ++at_;
        }
        return false;
    }

    // The statement's next token, or nothing at its end (a newline outside brackets, or the end
    // of the text).
    std::optional<RawToken> next_token() {
        while (peek() == U' ' || (depth_ > 0 && peek() == U'\n')) ++at_;
        if (at_ == text_.size()) {
            if (depth_ > 0) throw Outside{};
            return std::nullopt;
        }
        char32_t c = peek();
        if (c == U'\n') {
            ++at_;
            return std::nullopt;
        }
        if (is_ascii_letter(c) || c == U'_') return RawToken{Token::Name, name()};
        if (is_digit(c) || (c == U'.' && is_digit(peek(1)))) return RawToken{Token::Number, number()};
        if (c == U'\'' || c == U'"') {
            bool escaped = false;
            bool narrow = true;
            View literal = string(escaped, narrow);
            return RawToken{Token::String, literal, escaped, narrow};
        }
        Token token = operator_token(c);
        if (is_opening(token)) ++depth_;
        if (is_closing(token) && --depth_ < 0) throw Outside{};
        return RawToken{token, text_.substr(at_ - 1, 1)};
    }

private:
    char32_t peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : char32_t(0);
    }

    View name() {
        std::size_t start = at_;
        while (is_name_char(peek())) ++at_;
        // A string prefix (r"", b'') or a name going on in other letters.
        if (peek() == U'\'' || peek() == U'"' || peek() >= 0x80) throw Outside{};
        return text_.substr(start, at_ - start);
    }

    // Digits of one kind with single underscores between them; false when there is none.
    bool digits(bool (*kind)(char32_t)) {
        if (!kind(peek())) return false;
        while (true) {
            if (kind(peek())) {
                ++at_;
            } else if (peek() == U'_' && kind(peek(1))) {
                at_ += 2;
            } else {
                return true;
            }
        }
    }

    View number() {
        std::size_t start = at_;
        char32_t base = peek(1);
        if (peek() == U'0' && (base == U'x' || base == U'X' || base == U'o' || base == U'O' || base == U'b' ||
                               base == U'B')) {
            at_ += 2;
            // Accept an underscore right after the base letter, as Python does.
            if (peek() == U'_') ++at_;
            bool (*kind)(char32_t) = base == U'x' || base == U'X'
                                         ? +[](char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
                                     : base == U'o' || base == U'O' ? +[](char32_t c) { return c >= U'0' && c <= U'7'; }
                                                                    : +[](char32_t c) { return c == U'0' || c == U'1'; };
            if (!digits(kind)) throw Outside{};
        } else {
            bool integer_part = digits(is_digit);
            bool is_float = false;
            if (peek() == U'.') {
                ++at_;
                is_float = true;
                bool fraction = digits(is_digit);
                if (!integer_part && !fraction) throw Outside{};
            }
            if (peek() == U'e' || peek() == U'E') {
                ++at_;
                if (peek() == U'+' || peek() == U'-') ++at_;
                if (!digits(is_digit)) throw Outside{};
                is_float = true;
            }
            bool imaginary = peek() == U'j' || peek() == U'J';
            if (imaginary) ++at_;
            if (!is_float && !imaginary && text_[start] == U'0') {
                // Decimal integers have no leading zeros, except zero itself.
                for (std::size_t index = start; index < at_; ++index) {
                    if (text_[index] != U'0' && text_[index] != U'_') throw Outside{};
                }
            }
        }
        if (is_name_char(peek()) || peek() == U'.' || peek() >= 0x80) throw Outside{};
        return text_.substr(start, at_ - start);
    }

    // A one-line literal in single or double quotes, its characters printable. Notes whether it
    // holds a backslash, and whether a character in it may be wide.
    View string(bool& escaped, bool& narrow) {
        std::size_t start = at_;
        char32_t quote = peek();
        if (peek(1) == quote && peek(2) == quote) throw Outside{};
        ++at_;
        while (true) {
            // Line ends are not printable: a literal cut by one is refused here too.
            if (at_ == text_.size()) throw Outside{};
            char32_t c = text_[at_++];
            if (c == quote) break;
            if (c == U'\\') {
                if (at_ == text_.size()) throw Outside{};
                c = text_[at_++];
                escaped = true;
            }
            if (c < 0x80) {
                // Printable ASCII runs from the blank to the tilde.
                if (c < U' ' || c == 0x7F) throw Outside{};
            } else {
                if (!Py_UNICODE_ISPRINTABLE(c) || (c >= 0xD800 && c <= 0xDFFF)) throw Outside{};
                if (c >= first_wide_character) narrow = false;
            }
        }
        return text_.substr(start, at_ - start);
    }

    Token operator_token(char32_t c) {
        ++at_;
        switch (c) {
        case U'(': return Token::LPar;
        case U')': return Token::RPar;
        case U'[': return Token::LSqb;
        case U']': return Token::RSqb;
        case U'{': return Token::LBrace;
        case U'}': return Token::RBrace;
        case U',': return Token::Comma;
        case U'.': return Token::Dot;
        case U':':
            if (peek() == U'=') throw Outside{};
            return Token::Colon;
        case U'=':
            if (peek() == U'=') throw Outside{};
            return Token::Equal;
        case U'-':
            if (peek() == U'=' || peek() == U'>') throw Outside{};
            return Token::Minus;
        default: throw Outside{};
        }
    }

    View text_;
    std::size_t at_ = 0;
    int depth_ = 0;  // brackets open in the statement
};

template <typename Char>
int text_width(std::basic_string_view<Char> text) {
    int width = 0;
    for (Char c : text) width += display_width(c);
    return width;
}

// Parses one statement's tokens into leaves, spelled and spaced as they are written out; read for
// values, into the tokens as they are read.
template <typename Char, Reading reading>
class Parser {
public:
    using View = std::basic_string_view<Char>;
    using RawToken = scribe::RawToken<Char>;
    using Leaf = BasicLeaf<Char>;
    static constexpr bool formatting = reading == Reading::Formatting;

    Parser(Tokenizer<Char>& tokenizer, BasicSource<Char>& source) : tokenizer_(tokenizer), source_(source) {}

    bool starts_with_name(std::string_view name) { return next_is_name(name); }

    void from_import() {
        keyword("from", false);
        dotted_name(true);
        keyword("import", true);
        plain_name(true);
        while (next_is(Token::Comma)) {
            take(Token::Comma, false);
            plain_name(true);
        }
        finish();
    }

    void import() {
        keyword("import", false);
        dotted_name(true);
        while (next_is(Token::Comma)) {
            take(Token::Comma, false);
            dotted_name(true);
        }
        finish();
    }

    void class_header() {
        keyword("class", false);
        plain_name(true);
        if (next_is(Token::LPar)) {
            int opening = take(Token::LPar, false);
            dotted_name(false);
            while (next_is(Token::Comma)) {
                take(Token::Comma, false);
                dotted_name(true);
            }
            pair(opening, take(Token::RPar, false));
        }
        take(Token::Colon, false);
        finish();
    }

    // NAME = display, the display inside optional parentheses, as the formatter wraps the value
    // of an assignment.
    void assignment() {
        plain_name(false);
        take(Token::Equal, true);
        if (!next_is(Token::LSqb) && !next_is(Token::LBrace)) throw Outside{};
        if constexpr (!formatting) {
            value(false);
            finish();
            return;
        }
        int opening = add(Token::LPar, View(), true);
        source_.leaves[opening].invisible = true;
        source_.leaves[opening].collection = true;
        value(false);
        int closing = add(Token::RPar, View(), false);
        source_.leaves[closing].invisible = true;
        pair(opening, closing);
        finish();
    }

private:
    // The token `ahead` tokens on in the statement, or nothing past its end; read as needed.
    const RawToken* peek(std::size_t ahead = 0) {
        if (buffered_ <= ahead && !ended_) read_ahead(ahead);
        return ahead < buffered_ ? &ahead_[ahead] : nullptr;
    }

    // The tokenizer is inlined here, the hottest loop of the reading: left to itself, the compiler
    // stops inlining it once both kinds of parser (for formatting, for values) call it.
    [[gnu::flatten]] void read_ahead(std::size_t ahead) {
        while (buffered_ <= ahead && !ended_) {
            std::optional<RawToken> token = tokenizer_.next_token();
            if (!token) {
                ended_ = true;
                break;
            }
            ahead_[buffered_++] = *token;
        }
    }

    RawToken next() {
        const RawToken* token = peek();
        if (token == nullptr) throw Outside{};
        RawToken taken = *token;
        ahead_[0] = ahead_[1];
        --buffered_;
        return taken;
    }

    bool next_is(Token token, std::size_t ahead = 0) {
        const RawToken* next = peek(ahead);
        return next != nullptr && next->token == token;
    }
    bool next_is_name(std::string_view word) { return next_is(Token::Name) && is_word(peek()->text, word); }

    // A leaf of narrow characters (every one but a string literal's) is as wide as it is long.
    // Read for values, the token itself is the leaf, and there is no index to give.
    int add(Token token, View text, bool space_before, bool narrow = true) {
        if constexpr (!formatting) {
            source_.read_leaves.push_back({token, text});
            return -1;
        }
        Leaf leaf{.text = text, .read = text, .token = token};
        leaf.space_before = space_before;
        leaf.length = static_cast<int>(leaf.text.size());
        leaf.width = narrow ? leaf.length : text_width(leaf.text);
        source_.leaves.push_back(leaf);
        return static_cast<int>(source_.leaves.size()) - 1;
    }

    // A literal spelled anew, kept in the source's own storage.
    View spelled(const std::basic_string<Char>& text) {
        LargeVector<Char>& storage = source_.spelled;
        // Reserved for the longest possible spelling: never reallocated under the leaves.
        if (storage.size() + text.size() > storage.capacity()) throw Outside{};
        std::size_t start = storage.size();
        storage.insert(storage.end(), text.begin(), text.end());
        return View(storage.data() + start, text.size());
    }

    // `body` in double quotes, kept in the source's own storage.
    View requoted(View body) {
        LargeVector<Char>& storage = source_.spelled;
        if (storage.size() + body.size() + 2 > storage.capacity()) throw Outside{};
        std::size_t start = storage.size();
        storage.push_back(Char('"'));
        storage.insert(storage.end(), body.begin(), body.end());
        storage.push_back(Char('"'));
        return View(storage.data() + start, body.size() + 2);
    }

    // Double-quoted literals without escapes are written as they are; so are those whose new
    // spelling is the same.
    View string_literal(const RawToken& literal) {
        if (literal.text.front() == Char('"') && !literal.escaped) return literal.text;
        // The most common literal by far (a dict's repr spells every key so) is single-quoted,
        // with neither a backslash nor a double quote inside: only its quotes change.
        View body = literal.text.substr(1, literal.text.size() - 2);
        if (literal.text.front() == Char('\'') && !literal.escaped && body.find(Char('"')) == View::npos) {
            return requoted(body);
        }
        std::basic_string<Char> styled = styled_string(literal.text);
        return styled == literal.text ? literal.text : spelled(styled);
    }

    View number_literal(View literal) {
        std::basic_string<Char> styled = styled_number(literal);
        return styled == literal ? literal : spelled(styled);
    }

    // The next token, a string or number literal, spelled as the formatter writes it.
    void literal(Token token, bool space_before) {
        RawToken read = next();
        // The styling never refuses a literal: read for values, its spelling is not needed.
        if constexpr (!formatting) {
            add(token, read.text, space_before);
            return;
        }
        // Respelling changes only ASCII characters: a narrow literal stays narrow.
        int leaf = add(token, token == Token::String ? string_literal(read) : number_literal(read.text), space_before,
                       read.narrow);
        source_.leaves[leaf].read = read.text;
    }

    int take(Token token, bool space_before) {
        if (!next_is(token)) throw Outside{};
        return add(token, next().text, space_before);
    }

    void pair(int opening, int closing) {
        if constexpr (!formatting) return;
        source_.leaves[opening].partner = closing;
        source_.leaves[closing].partner = opening;
    }

    void keyword(std::string_view word, bool space_before) {
        if (!next_is_name(word)) throw Outside{};
        take(Token::Name, space_before);
    }

    void plain_name(bool space_before) {
        if (!next_is(Token::Name) || is_reserved(peek()->text)) throw Outside{};
        take(Token::Name, space_before);
    }

    void dotted_name(bool space_before) {
        plain_name(space_before);
        while (next_is(Token::Dot)) {
            take(Token::Dot, false);
            plain_name(false);
        }
    }

    void finish() {
        if (peek() != nullptr) throw Outside{};
    }

    void value(bool space_before) {
        if (next_is(Token::String)) {
            literal(Token::String, space_before);
            // Adjacent literals are joined by the formatter's own rules.
            if (next_is(Token::String)) throw Outside{};
        } else if (next_is(Token::Number)) {
            literal(Token::Number, space_before);
        } else if (next_is(Token::Minus) && next_is(Token::Number, 1)) {
            take(Token::Minus, space_before);
            literal(Token::Number, false);
        } else if (next_is(Token::LSqb)) {
            list(space_before);
        } else if (next_is(Token::LBrace)) {
            dict(space_before);
        } else if (next_is_name("True") || next_is_name("False") || next_is_name("None")) {
            take(Token::Name, space_before);
        } else if (next_is(Token::Name)) {
            dotted_name(space_before);
            if (next_is(Token::LPar)) call_arguments();
        } else {
            throw Outside{};
        }
        // No subscripts, operators or further calls after a value.
        if (next_is(Token::LPar) || next_is(Token::LSqb) || next_is(Token::Dot)) throw Outside{};
    }

    // Opens a bracket; the nesting this reader takes is bounded.
    int open(Token token, bool space_before, bool collection) {
        if (++nesting_ > max_nesting) throw Outside{};
        int opening = take(token, space_before);
        if constexpr (formatting) source_.leaves[opening].collection = collection;
        return opening;
    }

    void close(int opening, Token token) {
        pair(opening, take(token, false));
        --nesting_;
    }

    void list(bool space_before) {
        int opening = open(Token::LSqb, space_before, true);
        bool first = true;
        while (!next_is(Token::RSqb)) {
            value(!first);
            first = false;
            if (!next_is(Token::Comma)) break;
            take(Token::Comma, false);
        }
        close(opening, Token::RSqb);
    }

    void dict(bool space_before) {
        int opening = open(Token::LBrace, space_before, true);
        bool first = true;
        while (!next_is(Token::RBrace)) {
            if (!next_is(Token::String) || next_is(Token::String, 1)) throw Outside{};
            literal(Token::String, !first);
            take(Token::Colon, false);
            value(true);
            first = false;
            if (!next_is(Token::Comma)) break;
            take(Token::Comma, false);
        }
        close(opening, Token::RBrace);
    }

    // (positional, ..., keyword=value, ...), keywords after the positional arguments.
    void call_arguments() {
        int opening = open(Token::LPar, false, false);
        bool first = true;
        bool keywords = false;
        while (!next_is(Token::RPar)) {
            if (next_is(Token::Name) && next_is(Token::Equal, 1)) {
                plain_name(!first);
                take(Token::Equal, false);
                value(false);
                keywords = true;
            } else {
                if (keywords) throw Outside{};
                value(!first);
            }
            first = false;
            if (!next_is(Token::Comma)) break;
            take(Token::Comma, false);
        }
        close(opening, Token::RPar);
    }

    Tokenizer<Char>& tokenizer_;
    BasicSource<Char>& source_;
    std::array<RawToken, 2> ahead_{};  // the tokens peeked at and not taken yet
    std::size_t buffered_ = 0;
    bool ended_ = false;  // the statement's end was reached
    int nesting_ = 0;
};

template <typename Char, Reading reading>
BasicSource<Char> parsed(std::basic_string_view<Char> text) {
    constexpr bool formatting = reading == Reading::Formatting;
    Tokenizer<Char> tokenizer(text);
    BasicSource<Char> source;
    if constexpr (formatting) {
        // A literal's new spelling is at most one character longer (a number's added zero).
        source.spelled.reserve(2 * text.size() + 16);
        source.leaves.reserve(text.size() / 3 + 16);
    } else {
        // Twice as many tokens as a written migration file has (about one in sixteen characters).
        source.read_leaves.reserve(text.size() / 8 + 16);
    }
    auto leaf_count = [&source] {
        return static_cast<int>(formatting ? source.leaves.size() : source.read_leaves.size());
    };
    int body_indent = 0;  // the indentation of the class body being read, 0 outside one
    bool body_expected = false;
    int indent = 0;
    int blank_lines = 0;
    while (tokenizer.next_statement(indent, blank_lines)) {
        int first = leaf_count();
        Parser<Char, reading> parser(tokenizer, source);
        Statement kind;
        int depth;
        if (indent == 0) {
            if (body_expected) throw Outside{};
            body_indent = 0;
            depth = 0;
            if (parser.starts_with_name("from")) {
                kind = Statement::Import;
                parser.from_import();
            } else if (parser.starts_with_name("import")) {
                kind = Statement::Import;
                parser.import();
            } else if (parser.starts_with_name("class")) {
                kind = Statement::Class;
                parser.class_header();
                body_expected = true;
            } else {
                throw Outside{};
            }
        } else {
            if (body_expected) {
                body_indent = indent;
                body_expected = false;
            }
            if (body_indent == 0 || indent != body_indent) throw Outside{};
            depth = 1;
            kind = Statement::Assignment;
            parser.assignment();
        }
        source.lines.push_back({kind, depth, blank_lines, first, leaf_count()});
    }
    if (body_expected || source.lines.empty()) throw Outside{};
    return source;
}

}  // namespace

template <typename Char>
std::optional<BasicSource<Char>> read_source_of(std::basic_string_view<Char> text, Reading reading) {
    try {
        if (reading == Reading::Values) return parsed<Char, Reading::Values>(text);
        return parsed<Char, Reading::Formatting>(text);
    } catch (const Outside&) {
        return std::nullopt;
    }
}

template std::optional<BasicSource<char8_t>> read_source_of(std::u8string_view, Reading);
template std::optional<BasicSource<char16_t>> read_source_of(std::u16string_view, Reading);
template std::optional<BasicSource<char32_t>> read_source_of(std::u32string_view, Reading);

}  // namespace scribe
