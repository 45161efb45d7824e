// file_values: walks the leaves the source reader accepted (which follow its grammar) and makes
// each literal from its spelling in the text read, as the compiler does: the same escapes, the
// same number conversions. Spellings whose compiled meaning depends on more than their
// characters here (a warning for an unknown escape, a named character, an underscore in a
// number, an imaginary number) are left to the compiler, as is anything the compiler refuses
// that the grammar alone lets through (a repeated keyword argument, a name it reserves).
#include "scribe/file_values.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include "glue/call.hpp"
#include "scribe/source_reader.hpp"

namespace scribe {

namespace {

using glue::Ref;

// Text this reader leaves to the compiler.
struct Compile {};

// Digits of a decimal integer the conversion takes without the limit on digits coming close.
constexpr std::size_t max_integer_digits = 4000;

// The strs made so far, by their spelling in the text read: open addressing over a power-of-two
// table whose slots keep each spelling's hash, so a lookup compares characters only where the
// hashes agree. A file of megabytes spells hundreds of thousands of strings, most of them keys
// spelt again and again, and a table of nodes spent a seventh of the reading finding them.
template <typename Char>
class SpellingTable {
public:
    using View = std::basic_string_view<Char>;

    // The str spelt so, made by `make` the first time it is asked for.
    template <typename Make>
    Ref shared(View spelling, Make make) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t hash = std::hash<View>{}(spelling);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
            Slot& slot = slots_[index];
            if (!slot.value) {
                Ref value = make();
                slot = Slot{spelling, hash, value};
                ++used_;
                return value;
            }
            if (slot.hash == hash && slot.spelling == spelling) return slot.value;
        }
    }

private:
    struct Slot {
        View spelling;
        std::size_t hash = 0;
        Ref value;  // null in a free slot
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_ = std::vector<Slot>(old.empty() ? 1024 : 2 * old.size());
        std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (!slot.value) continue;
            std::size_t index = slot.hash & mask;
            while (slots_[index].value) index = (index + 1) & mask;
            slots_[index] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The str of characters of one width: Latin-1 bytes, two-byte or four-byte code points.
template <typename Char>
Ref text_object(std::basic_string_view<Char> text) {
    constexpr int kind = sizeof(Char) == 1 ? PyUnicode_1BYTE_KIND : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                                                                     : PyUnicode_4BYTE_KIND;
    return glue::check(PyUnicode_FromKindAndData(kind, text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Whether `text` is the ASCII `word`.
template <typename Char>
bool spells(std::basic_string_view<Char> text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                      [](Char c, char w) { return static_cast<char32_t>(c) == static_cast<char32_t>(w); });
}

int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
    return -1;
}

// The value of a one-line string literal without prefix (the reader took only those). An escape
// may stand for a character wider than the text's, so a literal with escapes is decoded in four
// bytes each (the str made of them is as narrow as its widest character all the same).
template <typename Char>
Ref string_value(std::basic_string_view<Char> literal) {
    std::basic_string_view<Char> body = literal.substr(1, literal.size() - 2);
    if (body.find(Char('\\')) == std::basic_string_view<Char>::npos) return text_object(body);
    std::u32string value;
    value.reserve(body.size());
    for (std::size_t at = 0; at < body.size(); ++at) {
        char32_t c = body[at];
        if (c != U'\\') {
            value.push_back(c);
            continue;
        }
        char32_t escaped = body[++at];  // the reader refused a backslash ending the literal
        switch (escaped) {
        case U'\\': value.push_back(U'\\'); break;
        case U'\'': value.push_back(U'\''); break;
        case U'"': value.push_back(U'"'); break;
        case U'a': value.push_back(U'\a'); break;
        case U'b': value.push_back(U'\b'); break;
        case U'f': value.push_back(U'\f'); break;
        case U'n': value.push_back(U'\n'); break;
        case U'r': value.push_back(U'\r'); break;
        case U't': value.push_back(U'\t'); break;
        case U'v': value.push_back(U'\v'); break;
        case U'x':
        case U'u':
        case U'U': {
            std::size_t digits = escaped == U'x' ? 2 : escaped == U'u' ? 4 : 8;
            if (at + digits >= body.size()) throw Compile{};  // too few digits: the compiler's error
            char32_t code = 0;
            for (std::size_t index = 1; index <= digits; ++index) {
                int digit = hex_value(body[at + index]);
                if (digit < 0) throw Compile{};
                code = code * 16 + static_cast<char32_t>(digit);
            }
            if (code > 0x10FFFF) throw Compile{};
            value.push_back(code);
            at += digits;
            break;
        }
        default:
            if (escaped >= U'0' && escaped <= U'7') {
                char32_t code = 0;
                std::size_t digits = 0;
                while (digits < 3 && at + digits < body.size() && body[at + digits] >= U'0' &&
                       body[at + digits] <= U'7') {
                    code = code * 8 + (body[at + digits] - U'0');
                    ++digits;
                }
                if (code > 0377) throw Compile{};  // warned about by the compiler
                value.push_back(code);
                at += digits - 1;
                break;
            }
            throw Compile{};  // an unknown escape (warned about) or a named character
        }
    }
    return text_object(std::u32string_view(value));
}

// The value of a number literal, as the compiler converts it.
template <typename Char>
Ref number_value(std::basic_string_view<Char> literal) {
    std::string ascii;
    ascii.reserve(literal.size());
    bool is_float = false;
    for (char32_t c : literal) {
        if (c >= U'0' && c <= U'9') {
            ascii.push_back(static_cast<char>(c));
        } else if (c == U'.' || c == U'e' || c == U'E' || c == U'+' || c == U'-') {
            ascii.push_back(static_cast<char>(c));
            is_float = true;
        } else {
            throw Compile{};  // a base prefix, an underscore, an imaginary part
        }
    }
    if (!is_float) {
        if (ascii.size() > max_integer_digits) throw Compile{};
        return glue::check(PyLong_FromString(ascii.c_str(), nullptr, 10));
    }
    double value = PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) glue::throw_pending();
    return glue::check(PyFloat_FromDouble(value));
}

Ref tuple_of(const std::vector<Ref>& items) {
    Ref tuple = glue::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t index = 0; index < items.size(); ++index) {
        Ref item = items[index];
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return tuple;
}

Ref pair(const char* tag, Ref value) { return tuple_of({glue::str(tag), std::move(value)}); }

// A value, and whether it is a literal (no name or call anywhere in it).
struct Value {
    Ref object;  // the literal's value, or the node
    bool literal;
};

template <typename Char>
class Walker {
public:
    using View = std::basic_string_view<Char>;

    explicit Walker(const BasicSource<Char>& source) : leaves_(source.read_leaves) {}

    Ref statements(const std::vector<LogicalLine>& lines) {
        std::vector<Ref> result;
        std::vector<Ref> body;
        Ref class_name;
        Ref bases;
        auto close_class = [&]() {
            if (class_name) result.push_back(tuple_of({glue::str("class"), class_name, bases, tuple_of(body)}));
            class_name.reset();
            body.clear();
        };
        for (const LogicalLine& line : lines) {
            at_ = line.first;
            end_ = line.end;
            if (line.kind == Statement::Import) {
                close_class();
                result.push_back(import());
            } else if (line.kind == Statement::Class) {
                close_class();
                expect_name("class");
                class_name = plain_name();
                std::vector<Ref> base_nodes;
                if (next_is(Token::LPar)) {
                    ++at_;
                    while (!next_is(Token::RPar)) {
                        base_nodes.push_back(pair("name", dotted_parts()));
                        if (next_is(Token::Comma)) ++at_;
                    }
                    ++at_;
                }
                bases = tuple_of(base_nodes);
                expect(Token::Colon);
            } else {
                Ref target = plain_name();
                expect(Token::Equal);
                Value value = read_value();
                body.push_back(tuple_of({target, node(std::move(value))}));
            }
            if (at_ != end_) throw Compile{};
        }
        close_class();
        return tuple_of(result);
    }

private:
    bool next_is(Token token) const { return at_ < end_ && leaves_[at_].token == token; }

    void expect(Token token) {
        if (!next_is(token)) throw Compile{};
        ++at_;
    }

    void expect_name(std::string_view name) {
        if (!next_is(Token::Name) || !spells(leaves_[at_].read, name)) throw Compile{};
        ++at_;
    }

    Ref plain_name() {
        if (!next_is(Token::Name)) throw Compile{};
        View name = leaves_[at_++].read;
        // The one name the compiler refuses to bind that the reader lets through.
        if (spells(name, "__debug__")) throw Compile{};
        return shared(name, [name] { return text_object(name); });
    }

    // A string literal's value, one object for each spelling (as the compiler shares equal
    // constants): a file repeats the same keys and values thousands of times, and marshal then
    // writes each once.
    Ref string(View literal) {
        return shared(literal, [literal] { return string_value(literal); });
    }

    // The str made of `spelling` (a name, or a string literal with its quotes: the two never
    // spell alike), made once.
    template <typename Make>
    Ref shared(View spelling, Make make) {
        return strings_.shared(spelling, make);
    }

    std::vector<Ref> dotted() {
        std::vector<Ref> parts{plain_name()};
        while (next_is(Token::Dot)) {
            ++at_;
            parts.push_back(plain_name());
        }
        return parts;
    }

    Ref dotted_parts() { return tuple_of(dotted()); }

    Ref dotted_text() {
        std::basic_string<Char> joined;
        std::size_t start = at_;
        dotted();
        for (std::size_t index = start; index < at_; ++index) joined.append(leaves_[index].read);
        return text_object(View(joined));
    }

    Ref import() {
        if (next_is(Token::Name) && spells(leaves_[at_].read, "from")) {
            ++at_;
            Ref module = dotted_text();
            // Its imports change how the compiler reads the file.
            if (PyUnicode_CompareWithASCIIString(module.get(), "__future__") == 0) throw Compile{};
            expect_name("import");
            std::vector<Ref> names{plain_name()};
            while (next_is(Token::Comma)) {
                ++at_;
                names.push_back(plain_name());
            }
            return tuple_of({glue::str("from"), module, tuple_of(names)});
        }
        expect_name("import");
        std::vector<Ref> modules{dotted_text()};
        while (next_is(Token::Comma)) {
            ++at_;
            modules.push_back(dotted_text());
        }
        return tuple_of({glue::str("import"), tuple_of(modules)});
    }

    static Ref node(Value value) { return value.literal ? pair("const", std::move(value.object)) : value.object; }

    Value read_value() {
        if (next_is(Token::String)) return {string(leaves_[at_++].read), true};
        if (next_is(Token::Number)) return {number_value(leaves_[at_++].read), true};
        if (next_is(Token::Minus)) {
            ++at_;
            if (!next_is(Token::Number)) throw Compile{};
            Ref number = number_value(leaves_[at_++].read);
            return {glue::check(PyNumber_Negative(number.get())), true};
        }
        if (next_is(Token::LSqb)) return list();
        if (next_is(Token::LBrace)) return dict();
        if (!next_is(Token::Name)) throw Compile{};
        View name = leaves_[at_].read;
        if (spells(name, "True") || spells(name, "False") || spells(name, "None")) {
            ++at_;
            return constant(name);
        }
        Ref callee = pair("name", dotted_parts());
        if (!next_is(Token::LPar)) return {callee, false};
        return {call(callee), false};
    }

    static Value constant(View name) {
        PyObject* object = spells(name, "True") ? Py_True : spells(name, "False") ? Py_False : Py_None;
        return {Ref::borrow(object), true};
    }

    Ref call(Ref callee) {
        expect(Token::LPar);
        std::vector<Ref> positional;
        std::vector<Ref> keywords;
        Ref seen = glue::check(PySet_New(nullptr));
        while (!next_is(Token::RPar)) {
            if (next_is(Token::Name) && at_ + 1 < end_ && leaves_[at_ + 1].token == Token::Equal) {
                Ref keyword = plain_name();
                // A keyword given twice is an error of the compiler's.
                if (glue::check_status(PySet_Contains(seen.get(), keyword.get()))) throw Compile{};
                glue::check_status(PySet_Add(seen.get(), keyword.get()));
                ++at_;
                keywords.push_back(tuple_of({keyword, node(read_value())}));
            } else {
                positional.push_back(node(read_value()));
            }
            if (next_is(Token::Comma)) ++at_;
        }
        ++at_;
        return tuple_of({glue::str("call"), callee, tuple_of(positional), tuple_of(keywords)});
    }

    Value list() {
        ++at_;
        std::vector<Value> items;
        bool literal = true;
        while (!next_is(Token::RSqb)) {
            items.push_back(read_value());
            literal = literal && items.back().literal;
            if (next_is(Token::Comma)) ++at_;
        }
        expect(Token::RSqb);
        if (literal) {
            Ref object = glue::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
            for (std::size_t index = 0; index < items.size(); ++index) {
                PyList_SET_ITEM(object.get(), static_cast<Py_ssize_t>(index), items[index].object.release());
            }
            return {object, true};
        }
        std::vector<Ref> nodes;
        for (Value& item : items) nodes.push_back(node(std::move(item)));
        return {pair("list", tuple_of(nodes)), false};
    }

    Value dict() {
        ++at_;
        std::vector<std::pair<Ref, Value>> items;
        bool literal = true;
        while (!next_is(Token::RBrace)) {
            if (!next_is(Token::String)) throw Compile{};
            Ref key = string(leaves_[at_++].read);
            expect(Token::Colon);
            Value value = read_value();
            literal = literal && value.literal;
            items.emplace_back(std::move(key), std::move(value));
            if (next_is(Token::Comma)) ++at_;
        }
        expect(Token::RBrace);
        if (literal) {
            // Set in order: a repeated key keeps its first place and its last value, as in Python.
            Ref object = glue::new_dict();
            for (auto& [key, value] : items) glue::set_item(object, key, value.object);
            return {object, true};
        }
        std::vector<Ref> nodes;
        for (auto& [key, value] : items) nodes.push_back(tuple_of({key, node(std::move(value))}));
        return {pair("dict", tuple_of(nodes)), false};
    }

    const LargeVector<BasicReadLeaf<Char>>& leaves_;
    // By spelling in the text read, which outlives the walk.
    SpellingTable<Char> strings_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

template <typename Char>
glue::Ref file_values(std::basic_string_view<Char> text) {
    std::optional<BasicSource<Char>> source = read_source_of(text, Reading::Values);
    if (!source) return glue::none();
    try {
        return Walker<Char>(*source).statements(source->lines);
    } catch (const Compile&) {
        return glue::none();
    }
}

template glue::Ref file_values(std::u8string_view);
template glue::Ref file_values(std::u16string_view);
template glue::Ref file_values(std::u32string_view);

}  // namespace scribe
