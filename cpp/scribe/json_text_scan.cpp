// json_text_scan: one pass over the code points of the text, tracking whether it is inside a
// string; escapes are read as Python's JSON decoder reads them.
#include "scribe/json_text_scan.hpp"

#include <string>

namespace scribe {

namespace {

bool is_surrogate(Py_UCS4 code) { return code >= 0xD800 && code <= 0xDFFF; }
bool is_high_surrogate(Py_UCS4 code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(Py_UCS4 code) { return code >= 0xDC00 && code <= 0xDFFF; }

template <class Unit>
class Scanner {
public:
    Scanner(const Unit* units, Py_ssize_t length) : units_(units), length_(length) {}

    JsonTextFacts run() {
        Py_ssize_t depth = 0;
        while (at_ < length_) {
            Py_UCS4 code = units_[at_];
            if (code == '"') {
                ++at_;
                string_body();
            } else if (code == '{' || code == '[') {
                ++at_;
                if (++depth > facts_.deepest) facts_.deepest = depth;
            } else if (code == '}' || code == ']') {
                ++at_;
                --depth;
            } else if (code == '-' || (code >= '0' && code <= '9')) {
                number();
            } else {
                // true, false and null are the only words of JSON in lower case; NaN, Infinity and
                // -Infinity (after its sign, read as a number above) are the constants.
                if (code == 'N' || code == 'I') facts_.non_finite = true;
                if (is_surrogate(code)) facts_.lone_surrogate = true;
                ++at_;
            }
        }
        return facts_;
    }

private:
    // From just after the opening quote to just after the closing one.
    void string_body() {
        while (at_ < length_) {
            Py_UCS4 code = units_[at_];
            if (code == '"') {
                ++at_;
                return;
            }
            if (code != '\\') {
                if (is_surrogate(code)) facts_.lone_surrogate = true;
                ++at_;
                continue;
            }
            if (at_ + 1 < length_ && units_[at_ + 1] == 'u') {
                unicode_escape();
            } else {
                at_ += 2;  // \" \\ \/ \b \f \n \r \t: one character, none of them a quote
            }
        }
    }

    // At a \u escape: a high surrogate escape directly followed by a low surrogate escape is one
    // character, as the decoder joins them; any other surrogate escape stays a lone surrogate.
    void unicode_escape() {
        Py_UCS4 code = 0;
        if (!hex_escape(at_, code)) {
            at_ += 2;
            return;
        }
        at_ += 6;
        if (!is_surrogate(code)) return;
        Py_UCS4 next = 0;
        if (is_high_surrogate(code) && hex_escape(at_, next) && is_low_surrogate(next)) {
            at_ += 6;
            return;
        }
        facts_.lone_surrogate = true;
    }

    // Whether a \uXXXX escape starts at `start`, and its code.
    bool hex_escape(Py_ssize_t start, Py_UCS4& code) const {
        if (start + 6 > length_ || units_[start] != '\\' || units_[start + 1] != 'u') return false;
        code = 0;
        for (Py_ssize_t index = start + 2; index < start + 6; ++index) {
            Py_UCS4 digit = units_[index];
            code <<= 4;
            if (digit >= '0' && digit <= '9') {
                code |= digit - '0';
            } else if (digit >= 'a' && digit <= 'f') {
                code |= digit - 'a' + 10;
            } else if (digit >= 'A' && digit <= 'F') {
                code |= digit - 'A' + 10;
            } else {
                return false;
            }
        }
        return true;
    }

    // A number: an integer is always finite; a literal with a fraction or an exponent is a float,
    // converted as float() converts it (the decoder does), and past the largest float it is inf.
    void number() {
        Py_ssize_t start = at_;
        bool is_float = false;
        while (at_ < length_) {
            Py_UCS4 code = units_[at_];
            if (code == '.' || code == 'e' || code == 'E') {
                is_float = true;
            } else if (!(code == '-' || code == '+' || (code >= '0' && code <= '9'))) {
                break;
            }
            ++at_;
        }
        if (!is_float) return;
        std::string literal(units_ + start, units_ + at_);
        double value = PyOS_string_to_double(literal.c_str(), nullptr, nullptr);
        if (value == -1.0 && PyErr_Occurred()) {
            // Not a literal float() reads: json.loads would not have accepted the text.
            PyErr_Clear();
            facts_.non_finite = true;
            return;
        }
        if (Py_IS_INFINITY(value) || Py_IS_NAN(value)) facts_.non_finite = true;
    }

    const Unit* units_;
    Py_ssize_t length_;
    Py_ssize_t at_ = 0;
    JsonTextFacts facts_;
};

template <class Unit>
JsonTextFacts scan(const void* data, Py_ssize_t length) {
    return Scanner<Unit>(static_cast<const Unit*>(data), length).run();
}

}  // namespace

JsonTextFacts scan_json_text(PyObject* text) {
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return scan<Py_UCS1>(data, length);
        case PyUnicode_2BYTE_KIND:
            return scan<Py_UCS2>(data, length);
        default:
            return scan<Py_UCS4>(data, length);
    }
}

}  // namespace scribe
