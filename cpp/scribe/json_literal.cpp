// json_literal: reads a JSON text as json.loads reads it and writes each value as Python's repr
// writes the object json.loads would make of it: a dict as {'key': value, ...}, a list as
// [a, b], true, false and null as True, False and None, a number as the int or float it parses
// to, a string as str's repr quotes and escapes it. Whatever json.loads would refuse, or read with
// a rule this does not follow, ends the reading: the caller builds the objects instead.
#include "scribe/json_literal.hpp"

#include <Python.h>

#include "glue/error.hpp"

#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

namespace scribe {
namespace {

// Nesting beyond what a migration file holds is left to the objects (and their recursion limit).
constexpr int max_depth = 200;
// Integers of more digits than this may meet int's limit on digits; they are left to int.
constexpr std::size_t max_int_digits = 640;
// Objects of more keys than this look for a key given twice in a set, not by comparing.
constexpr std::size_t keys_compared_one_by_one = 16;

struct Refused {};

class Converter {
public:
    explicit Converter(std::string_view text) : in_(text) { out_.reserve(text.size() + text.size() / 8 + 16); }

    std::optional<LargeText<char>> literal() {
        try {
            skip_blanks();
            // str() of a str is the str itself, not its literal: a schema's dump is an object anyway.
            if (peek() == '"') return std::nullopt;
            value();
            skip_blanks();
            if (at_ != in_.size()) return std::nullopt;
        } catch (const Refused&) {
            return std::nullopt;
        }
        return std::move(out_);
    }

private:
    char peek() const { return at_ < in_.size() ? in_[at_] : '\0'; }

    void skip_blanks() {
        while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r')) ++at_;
    }

    void expect(char c) {
        if (peek() != c) throw Refused{};
        ++at_;
    }

    void value() {
        switch (peek()) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return word("true", "True");
            case 'f': return word("false", "False");
            case 'n': return word("null", "None");
            default: return number();
        }
    }

    void word(std::string_view json, std::string_view python) {
        if (in_.substr(at_, json.size()) != json) throw Refused{};
        at_ += json.size();
        out_ += python;
    }

    void deeper() {
        if (++depth_ > max_depth) throw Refused{};
    }

    void object() {
        if (opened_empty('{', '}')) return;
        // The keys of this object, unescaped: json.loads keeps a key given twice once, at its first
        // place with its last value, which is not what is written here, so that is refused.
        std::vector<std::string_view> keys;
        std::unordered_set<std::string_view> key_set;
        do {
            if (peek() != '"') throw Refused{};
            std::string_view key = this->key();
            if (keys.size() < keys_compared_one_by_one) {
                for (std::string_view seen : keys) {
                    if (seen == key) throw Refused{};
                }
                keys.push_back(key);
                if (keys.size() == keys_compared_one_by_one) key_set.insert(keys.begin(), keys.end());
            } else if (!key_set.insert(key).second) {
                throw Refused{};
            }
            skip_blanks();
            expect(':');
            out_ += ": ";
            skip_blanks();
            value();
        } while (another_item('}'));
    }

    void array() {
        if (opened_empty('[', ']')) return;
        do {
            value();
        } while (another_item(']'));
    }

    // Opens an object or an array at at_; true when it is empty, and then closed again.
    bool opened_empty(char opening, char closing) {
        deeper();
        ++at_;
        out_ += opening;
        skip_blanks();
        if (peek() != closing) return false;
        ++at_;
        out_ += closing;
        --depth_;
        return true;
    }

    // After an item: true when a comma follows (written, with its blank), false at the closing
    // bracket (written).
    bool another_item(char closing) {
        skip_blanks();
        if (peek() == ',') {
            ++at_;
            out_ += ", ";
            skip_blanks();
            return true;
        }
        expect(closing);
        out_ += closing;
        --depth_;
        return false;
    }

    void string() {
        if (plain_string()) return;
        unescape();
        write_repr();
    }

    // Most strings are printable ASCII without a backslash or a quote: their literal is their text
    // in single quotes, written at once. True when the string at at_ was one (and is written).
    bool plain_string() {
        std::size_t end = at_ + 1;
        while (end < in_.size()) {
            auto byte = static_cast<unsigned char>(in_[end]);
            if (byte < 0x20 || byte > 0x7E || byte == '\\' || byte == '\'') return false;
            if (byte == '"') break;
            ++end;
        }
        if (end >= in_.size()) return false;
        out_ += '\'';
        out_.append(in_.data() + at_ + 1, end - at_ - 1);
        out_ += '\'';
        at_ = end + 1;
        return true;
    }

    // A key's unescaped text as UTF-8 (lone surrogates encoded as any code point is), kept while the
    // conversion lasts; written as its literal.
    std::string_view key() {
        std::size_t start = at_ + 1;
        if (plain_string()) return in_.substr(start, at_ - 1 - start);
        std::string_view key = unescaped_key();
        write_repr();
        return key;
    }

    // The key at at_ read into chars_, and its text as above.
    std::string_view unescaped_key() {
        std::size_t start = at_ + 1;
        bool escaped = unescape();
        if (!escaped) return in_.substr(start, at_ - 1 - start);
        auto& kept = kept_keys_.emplace_back(std::make_unique<std::string>());
        for (char32_t c : chars_) append_utf8(*kept, c);
        return *kept;
    }

    // Reads the string literal at at_ into chars_, as json.loads unescapes it; true when it held an
    // escape.
    bool unescape() {
        ++at_;  // the opening quote
        chars_.clear();
        bool escaped = false;
        while (true) {
            if (at_ >= in_.size()) throw Refused{};
            auto byte = static_cast<unsigned char>(in_[at_]);
            if (byte == '"') {
                ++at_;
                return escaped;
            }
            if (byte < 0x20) throw Refused{};  // a control character: json.loads refuses it
            if (byte == '\\') {
                escaped = true;
                chars_.push_back(escape());
            } else if (byte < 0x80) {
                chars_.push_back(byte);
                ++at_;
            } else {
                chars_.push_back(utf8_character());
            }
        }
    }

    char32_t escape() {
        ++at_;  // the backslash
        char c = peek();
        ++at_;
        switch (c) {
            case '"': return U'"';
            case '\\': return U'\\';
            case '/': return U'/';
            case 'b': return U'\b';
            case 'f': return U'\f';
            case 'n': return U'\n';
            case 'r': return U'\r';
            case 't': return U'\t';
            case 'u': break;
            default: throw Refused{};
        }
        char32_t unit = hex4();
        // A high surrogate followed by the escape of a low one is the pair's character; any other
        // surrogate stands alone, as json.loads leaves it.
        if (unit >= 0xD800 && unit <= 0xDBFF && in_.substr(at_, 2) == "\\u") {
            std::size_t back = at_;
            at_ += 2;
            char32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00));
            at_ = back;
        }
        return unit;
    }

    char32_t hex4() {
        if (at_ + 4 > in_.size()) throw Refused{};
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                throw Refused{};
            }
        }
        return value;
    }

    // The character whose UTF-8 starts at at_ (the text is well-formed UTF-8, from a str).
    char32_t utf8_character() {
        auto lead = static_cast<unsigned char>(in_[at_]);
        int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (at_ + static_cast<std::size_t>(length) > in_.size()) throw Refused{};
        char32_t c = lead & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        for (int i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(in_[at_ + static_cast<std::size_t>(i)]) & 0x3F);
        at_ += static_cast<std::size_t>(length);
        return c;
    }

    template <typename Text>
    static void append_utf8(Text& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // chars_ as str's repr writes it: in single quotes, unless it holds a single quote and no
    // double one; the quote and the backslash escaped, \t \n \r by name, other controls and
    // characters that are not printable as \xNN, \uNNNN or \UNNNNNNNN, everything else as it is.
    void write_repr() {
        bool single = false, twice = false;
        for (char32_t c : chars_) {
            single = single || c == U'\'';
            twice = twice || c == U'"';
        }
        char quote = single && !twice ? '"' : '\'';
        out_ += quote;
        for (char32_t c : chars_) {
            if (c == static_cast<char32_t>(quote) || c == U'\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c == U'\t') {
                out_ += "\\t";
            } else if (c == U'\n') {
                out_ += "\\n";
            } else if (c == U'\r') {
                out_ += "\\r";
            } else if (c < U' ' || c == 0x7F) {
                hex_escape("\\x%02x", c);
            } else if (c < 0x7F) {
                out_ += static_cast<char>(c);
            } else if (Py_UNICODE_ISPRINTABLE(c)) {
                append_utf8(out_, c);
            } else {
                hex_escape(c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x", c);
            }
        }
        out_ += quote;
    }

    void hex_escape(const char* format, char32_t c) {
        char buffer[16];
        int written = std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(c));
        out_.append(buffer, static_cast<std::size_t>(written));
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?: an int without a fraction or an exponent,
    // else a float, as json.loads parses them.
    void number() {
        std::size_t start = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++at_;
        } else {
            throw Refused{};  // not a value (NaN and Infinity among them)
        }
        bool is_float = false;
        if (peek() == '.') {
            ++at_;
            if (!(peek() >= '0' && peek() <= '9')) throw Refused{};
            while (peek() >= '0' && peek() <= '9') ++at_;
            is_float = true;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!(peek() >= '0' && peek() <= '9')) throw Refused{};
            while (peek() >= '0' && peek() <= '9') ++at_;
            is_float = true;
        }
        std::string_view text = in_.substr(start, at_ - start);
        if (!is_float) {
            if (text.size() > max_int_digits) throw Refused{};
            out_ += text == "-0" ? std::string_view("0") : text;
            return;
        }
        std::string terminated(text);
        char* end = nullptr;
        double parsed = PyOS_string_to_double(terminated.c_str(), &end, nullptr);
        if (parsed == -1.0 && PyErr_Occurred()) glue::throw_pending();
        if (end != terminated.c_str() + terminated.size() || !std::isfinite(parsed)) throw Refused{};
        std::unique_ptr<char, decltype(&PyMem_Free)> spelled(
            PyOS_double_to_string(parsed, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), &PyMem_Free);
        if (!spelled) glue::throw_pending();
        out_ += spelled.get();
    }

    std::string_view in_;
    std::size_t at_ = 0;
    int depth_ = 0;
    LargeText<char> out_;
    std::u32string chars_;
    std::vector<std::unique_ptr<std::string>> kept_keys_;
};

}  // namespace

std::optional<LargeText<char>> python_literal_of_json(std::string_view text) { return Converter(text).literal(); }

}  // namespace scribe
