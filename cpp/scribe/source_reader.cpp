// source_reader: reads the subset of Python that migration files are written in into spelled and
// spaced leaves. The text is first cut into statements and their tokens (a bracket may span
// lines; blank lines are counted), then each statement is parsed by the rules of its kind.
#include "scribe/source_reader.hpp"

#include <Python.h>

#include <array>
#include <span>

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

using RawToken = ReadLeaf;

// A statement's tokens are [first, end) of the text's tokens.
struct RawStatement {
    int indent;
    int blank_lines;
    std::size_t first;
    std::size_t end;
};

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_name_char(char32_t c) { return is_ascii_letter(c) || is_digit(c) || c == U'_'; }

// Python's str.isprintable of one character, or a blank; most characters of a migration file are
// ASCII, printable from the blank to the tilde.
bool is_printable(char32_t c) { return c < 0x80 ? c >= U' ' && c < 0x7F : Py_UNICODE_ISPRINTABLE(c) != 0; }

// Python's keywords and the soft keywords that start statements: never a name here.
bool is_reserved(std::u32string_view name) {
    static constexpr std::array<std::u32string_view, 38> reserved = {
        U"and",    U"as",     U"assert",   U"async", U"await",  U"break",  U"class", U"continue",
        U"def",    U"del",    U"elif",     U"else",  U"except", U"finally", U"for",  U"from",
        U"global", U"if",     U"import",   U"in",    U"is",     U"lambda", U"nonlocal", U"not",
        U"or",     U"pass",   U"raise",    U"return", U"try",   U"while",  U"with",  U"yield",
        U"match",  U"case",   U"type",     U"True",  U"False",  U"None"};
    for (std::u32string_view word : reserved) {
        if (word == name) return true;
    }
    return false;
}

class Tokenizer {
public:
    // Every token goes into `tokens`, one list for the whole text, reserved for twice as many as
    // a formatted migration file has (about one in sixteen characters): it is seldom copied to grow.
    Tokenizer(std::u32string_view text, std::vector<RawToken>& tokens) : text_(text), tokens_(tokens) {
        tokens_.reserve(text.size() / 8 + 16);
    }

    std::vector<RawStatement> statements() {
        std::vector<RawStatement> result;
        int blank_lines = 0;
        while (at_ < text_.size()) {
            int indent = 0;
            while (peek() == U' ') {
                ++indent;
                ++at_;
            }
            if (at_ == text_.size()) break;
            if (peek() == U'\n') {
                ++blank_lines;
                ++at_;
                continue;
            }
            RawStatement statement{indent, blank_lines, tokens_.size(), 0};
            blank_lines = 0;
            read_statement(tokens_);
            statement.end = tokens_.size();
            result.push_back(statement);
        }
        return result;
    }

private:
    char32_t peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : char32_t(0);
    }

    void read_statement(std::vector<RawToken>& tokens) {
        int depth = 0;
        while (true) {
            while (peek() == U' ' || (depth > 0 && peek() == U'\n')) ++at_;
            if (at_ == text_.size()) {
                if (depth > 0) throw Outside{};
                return;
            }
            char32_t c = peek();
            if (c == U'\n') {
                ++at_;
                return;
            }
            if (is_ascii_letter(c) || c == U'_') {
                tokens.push_back({Token::Name, name()});
            } else if (is_digit(c) || (c == U'.' && is_digit(peek(1)))) {
                tokens.push_back({Token::Number, number()});
            } else if (c == U'\'' || c == U'"') {
                tokens.push_back({Token::String, string()});
            } else {
                Token token = operator_token(c);
                if (is_opening(token)) ++depth;
                if (is_closing(token) && --depth < 0) throw Outside{};
                tokens.push_back({token, text_.substr(at_ - 1, 1)});
            }
        }
    }

    std::u32string_view name() {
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

    std::u32string_view number() {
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

    // A one-line literal in single or double quotes, its characters printable.
    std::u32string_view string() {
        std::size_t start = at_;
        char32_t quote = peek();
        if (peek(1) == quote && peek(2) == quote) throw Outside{};
        ++at_;
        while (true) {
            char32_t c = peek();
            if (at_ == text_.size() || c == U'\n' || c == U'\r') throw Outside{};
            ++at_;
            if (c == quote) break;
            if (c == U'\\') {
                char32_t escaped = peek();
                if (at_ == text_.size() || escaped == U'\n' || escaped == U'\r') throw Outside{};
                c = escaped;
                ++at_;
            }
            if (!is_printable(c)) throw Outside{};
            if (c >= 0xD800 && c <= 0xDFFF) throw Outside{};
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

    std::u32string_view text_;
    std::vector<RawToken>& tokens_;
    std::size_t at_ = 0;
};

int text_width(std::u32string_view text) {
    int width = 0;
    for (char32_t c : text) width += display_width(c);
    return width;
}

// Parses one statement's tokens into leaves, spelled and spaced as they are written out.
class Parser {
public:
    Parser(std::span<const RawToken> tokens, Source& source, Reading reading)
        : tokens_(tokens), source_(source), formatting_(reading == Reading::Formatting) {}

    void from_import() {
        keyword(U"from", false);
        dotted_name(true);
        keyword(U"import", true);
        plain_name(true);
        while (next_is(Token::Comma)) {
            take(Token::Comma, false);
            plain_name(true);
        }
        finish();
    }

    void import() {
        keyword(U"import", false);
        dotted_name(true);
        while (next_is(Token::Comma)) {
            take(Token::Comma, false);
            dotted_name(true);
        }
        finish();
    }

    void class_header() {
        keyword(U"class", false);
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
        if (!formatting_) {
            value(false);
            finish();
            return;
        }
        int opening = add(Token::LPar, U"", true);
        value(false);
        int closing = add(Token::RPar, U"", false);
        source_.leaves[opening].invisible = true;
        source_.leaves[opening].collection = true;
        source_.leaves[closing].invisible = true;
        pair(opening, closing);
        finish();
    }

private:
    bool next_is(Token token, std::size_t ahead = 0) const {
        return at_ + ahead < tokens_.size() && tokens_[at_ + ahead].token == token;
    }
    bool next_is_name(std::u32string_view text) const { return next_is(Token::Name) && tokens_[at_].read == text; }

    // The leaf of a token taken (read for values, the token itself is the leaf: nothing is added).
    int add(Token token, std::u32string_view text, bool space_before) {
        if (!formatting_) return -1;
        Leaf leaf{token, text, text};
        leaf.space_before = space_before;
        leaf.length = static_cast<int>(leaf.text.size());
        leaf.width = text_width(leaf.text);
        source_.leaves.push_back(leaf);
        return static_cast<int>(source_.leaves.size()) - 1;
    }

    // A literal spelled anew, kept in the source's own storage.
    std::u32string_view spelled(const std::u32string& text) {
        std::vector<char32_t>& storage = source_.spelled;
        // Reserved for the longest possible spelling: never reallocated under the leaves.
        if (storage.size() + text.size() > storage.capacity()) throw Outside{};
        std::size_t start = storage.size();
        storage.insert(storage.end(), text.begin(), text.end());
        return std::u32string_view(storage.data() + start, text.size());
    }

    // Double-quoted literals without escapes are written as they are.
    std::u32string_view string_literal(std::u32string_view literal) {
        if (literal.front() == U'"' && literal.find(U'\\') == std::u32string_view::npos) return literal;
        return spelled(styled_string(literal));
    }

    std::u32string_view number_literal(std::u32string_view literal) {
        std::u32string styled = styled_number(literal);
        return styled == literal ? literal : spelled(styled);
    }

    // The next token, a string or number literal, spelled as the formatter writes it.
    void literal(Token token, bool space_before) {
        std::u32string_view read = tokens_[at_++].read;
        // The styling never refuses a literal: read for values, its spelling is not needed.
        if (!formatting_) return;
        int leaf = add(token, token == Token::String ? string_literal(read) : number_literal(read), space_before);
        source_.leaves[leaf].read = read;
    }

    int take(Token token, bool space_before) {
        if (!next_is(token)) throw Outside{};
        return add(token, tokens_[at_++].read, space_before);
    }

    void pair(int opening, int closing) {
        if (!formatting_) return;
        source_.leaves[opening].partner = closing;
        source_.leaves[closing].partner = opening;
    }

    void keyword(std::u32string_view word, bool space_before) {
        if (!next_is_name(word)) throw Outside{};
        take(Token::Name, space_before);
    }

    void plain_name(bool space_before) {
        if (!next_is(Token::Name) || is_reserved(tokens_[at_].read)) throw Outside{};
        take(Token::Name, space_before);
    }

    void dotted_name(bool space_before) {
        plain_name(space_before);
        while (next_is(Token::Dot)) {
            take(Token::Dot, false);
            plain_name(false);
        }
    }

    void finish() const {
        if (at_ != tokens_.size()) throw Outside{};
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
        } else if (next_is_name(U"True") || next_is_name(U"False") || next_is_name(U"None")) {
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
        if (formatting_) source_.leaves[opening].collection = collection;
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

    std::span<const RawToken> tokens_;
    Source& source_;
    bool formatting_;
    std::size_t at_ = 0;
    int nesting_ = 0;
};

bool starts_with_name(std::span<const RawToken> tokens, std::u32string_view name) {
    return !tokens.empty() && tokens[0].token == Token::Name && tokens[0].read == name;
}

Source parsed(std::u32string_view text, Reading reading) {
    Source source;
    bool formatting = reading == Reading::Formatting;
    // Read for values, the text's tokens are the leaves.
    std::vector<RawToken> formatted_tokens;
    std::vector<RawToken>& tokens = formatting ? formatted_tokens : source.read_leaves;
    std::vector<RawStatement> statements = Tokenizer(text, tokens).statements();
    if (formatting) {
        // A literal's new spelling is at most one character longer (a number's added zero).
        source.spelled.reserve(2 * text.size() + 16);
        source.leaves.reserve(text.size() / 3 + 16);
    }
    int body_indent = 0;  // the indentation of the class body being read, 0 outside one
    bool body_expected = false;
    for (const RawStatement& statement : statements) {
        std::span<const RawToken> statement_tokens(tokens.data() + statement.first, statement.end - statement.first);
        int first = formatting ? static_cast<int>(source.leaves.size()) : static_cast<int>(statement.first);
        Parser parser(statement_tokens, source, reading);
        Statement kind;
        int depth;
        if (statement.indent == 0) {
            if (body_expected) throw Outside{};
            body_indent = 0;
            depth = 0;
            if (starts_with_name(statement_tokens, U"from")) {
                kind = Statement::Import;
                parser.from_import();
            } else if (starts_with_name(statement_tokens, U"import")) {
                kind = Statement::Import;
                parser.import();
            } else if (starts_with_name(statement_tokens, U"class")) {
                kind = Statement::Class;
                parser.class_header();
                body_expected = true;
            } else {
                throw Outside{};
            }
        } else {
            if (body_expected) {
                body_indent = statement.indent;
                body_expected = false;
            }
            if (body_indent == 0 || statement.indent != body_indent) throw Outside{};
            depth = 1;
            kind = Statement::Assignment;
            parser.assignment();
        }
        int end = formatting ? static_cast<int>(source.leaves.size()) : static_cast<int>(statement.end);
        source.lines.push_back({kind, depth, statement.blank_lines, first, end});
    }
    if (body_expected || source.lines.empty()) throw Outside{};
    return source;
}

}  // namespace

std::optional<Source> read_source(std::u32string_view text, Reading reading) {
    try {
        return parsed(text, reading);
    } catch (const Outside&) {
        return std::nullopt;
    }
}

}  // namespace scribe
