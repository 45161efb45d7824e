// literal_style: the spelling the formatter gives string and number literals. The escape rules
// are written as the pattern substitutions the formatter applies (leftmost match first, scanning
// on after each replacement), because their overlapping matches decide the result.
#include "scribe/literal_style.hpp"

#include <algorithm>

namespace scribe {

namespace {

template <typename Char>
using View = std::basic_string_view<Char>;
template <typename Char>
using Text = std::basic_string<Char>;

constexpr char32_t backslash = U'\\';

bool is_hex_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

template <typename Char>
Char lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? Char(c + ('a' - 'A')) : c;
}
template <typename Char>
Char upper(Char c) {
    return c >= Char('a') && c <= Char('z') ? Char(c - ('a' - 'A')) : c;
}

// ASCII text in characters of the literal's type.
template <typename Char>
Text<Char> ascii(std::string_view text) {
    return Text<Char>(text.begin(), text.end());
}

template <typename Char>
std::size_t backslash_run(View<Char> text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text[end] == backslash) ++end;
    return end - from;
}

// How many characters after `at` form the body of a \u, \U, \x or \N{...} escape (0: none).
template <typename Char>
std::size_t escape_body_length(View<Char> text, std::size_t at) {
    auto hex_run = [&](std::size_t digits) -> std::size_t {
        if (at + 1 + digits > text.size()) return 0;
        for (std::size_t index = at + 1; index <= at + digits; ++index) {
            if (!is_hex_digit(text[index])) return 0;
        }
        return 1 + digits;
    };
    if (at >= text.size()) return 0;
    switch (text[at]) {
    case U'u': return hex_run(4);
    case U'U': return hex_run(8);
    case U'x': return hex_run(2);
    case U'N': {
        if (at + 1 >= text.size() || text[at + 1] != U'{') return 0;
        std::size_t end = at + 2;
        auto in_name = [](char32_t c) {
            return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U' ' ||
                   c == U'-';
        };
        while (end < text.size() && in_name(text[end])) ++end;
        if (end - (at + 2) < 2 || end >= text.size() || text[end] != U'}') return 0;
        return end + 1 - at;
    }
    default: return 0;
    }
}

// Hexadecimal digits of \x, \u and \U escapes in lower case and \N{...} names in upper case,
// wherever the backslash before them is not itself escaped.
template <typename Char>
Text<Char> with_escape_case(View<Char> text) {
    Text<Char> result;
    result.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        if (text[index] != backslash) {
            result += text[index++];
            continue;
        }
        std::size_t run = backslash_run(text, index);
        std::size_t body_at = index + run;
        result.append(text.substr(index, run));
        std::size_t body = escape_body_length(text, body_at);
        if (body > 0 && run % 2 == 1) {
            result += text[body_at];
            bool name = text[body_at] == U'N';
            for (std::size_t at = body_at + 1; at < body_at + body; ++at) {
                result += name ? upper(text[at]) : lower(text[at]);
            }
        } else {
            result.append(text.substr(body_at, body));
        }
        index = body_at + body;
    }
    return result;
}

// One pass of: a quote preceded by an odd run of backslashes loses one backslash (the pattern
// `([^\\]|^)\\((?:\\\\)*)QUOTE` replaced by `\1\2QUOTE`).
template <typename Char>
Text<Char> without_one_escape(View<Char> body, Char quote) {
    Text<Char> result;
    result.reserve(body.size());
    std::size_t index = 0;
    while (index < body.size()) {
        // The backslash run starts after one non-backslash character, or at the very start.
        std::size_t lead = body[index] != backslash ? 1 : (index == 0 ? 0 : std::size_t(-1));
        if (lead != std::size_t(-1)) {
            std::size_t run_at = index + lead;
            std::size_t run = backslash_run(body, run_at);
            if (run % 2 == 1 && run_at + run < body.size() && body[run_at + run] == quote) {
                result.append(body.substr(index, lead));
                result.append(run - 1, Char(backslash));
                result += quote;
                index = run_at + run + 1;
                continue;
            }
        }
        result += body[index++];
    }
    return result;
}

// One pass of: a quote preceded by an even run of backslashes (none included) gets one more (the
// pattern `(([^\\]|^)(\\\\)*)QUOTE` replaced by `\1\\QUOTE`).
template <typename Char>
Text<Char> with_one_escape(View<Char> body, Char quote) {
    Text<Char> result;
    result.reserve(body.size() + 8);
    std::size_t index = 0;
    while (index < body.size()) {
        auto try_lead = [&](std::size_t lead) {
            std::size_t run_at = index + lead;
            std::size_t run = backslash_run(body, run_at);
            if (run % 2 != 0 || run_at + run >= body.size() || body[run_at + run] != quote) return false;
            result.append(body.substr(index, lead + run));
            result += Char(backslash);
            result += quote;
            index = run_at + run + 1;
            return true;
        };
        if (body[index] != backslash && try_lead(1)) continue;
        if (index == 0 && try_lead(0)) continue;
        result += body[index++];
    }
    return result;
}

template <typename Char>
Text<Char> twice(Text<Char> (*pass)(View<Char>, Char), View<Char> body, Char quote) {
    return pass(pass(body, quote), quote);
}

// Double quotes preferred, but only where they do not cost more backslashes.
template <typename Char>
Text<Char> with_preferred_quotes(const Text<Char>& literal) {
    Char old_quote = literal.front();
    Char new_quote = old_quote == Char('"') ? Char('\'') : Char('"');
    View<Char> body_view = View<Char>(literal).substr(1, literal.size() - 2);
    // Without quotes in the body, no escape is added or taken away: only the quotes change.
    constexpr Char quotes[] = {Char('\''), Char('"')};
    bool quoteless = body_view.find_first_of(quotes, 0, 2) == View<Char>::npos;
    if (quoteless ||
        (body_view.find(Char(backslash)) == View<Char>::npos && body_view.find(new_quote) == View<Char>::npos)) {
        if (old_quote == Char('"')) return literal;
        Text<Char> swapped = literal;
        swapped.front() = new_quote;
        swapped.back() = new_quote;
        return swapped;
    }
    Text<Char> body(body_view);
    Text<Char> kept = literal;
    Text<Char> new_body = twice<Char>(without_one_escape<Char>, body, new_quote);
    if (new_body != body) {
        // The literal without needless escapes counts as the one written.
        body = new_body;
        kept = old_quote + body + old_quote;
    }
    new_body = twice<Char>(without_one_escape<Char>, new_body, old_quote);
    new_body = twice<Char>(with_one_escape<Char>, new_body, new_quote);
    auto old_escapes = std::count(body.begin(), body.end(), Char(backslash));
    auto new_escapes = std::count(new_body.begin(), new_body.end(), Char(backslash));
    if (new_escapes > old_escapes) return kept;
    if (new_escapes == old_escapes && old_quote == Char('"')) return kept;
    return new_quote + new_body + new_quote;
}

template <typename Char>
Text<Char> as_float_or_int(View<Char> text) {
    std::size_t point = text.find(Char('.'));
    if (point == View<Char>::npos) return Text<Char>(text);
    Text<Char> before(text.substr(0, point));
    Text<Char> after(text.substr(point + 1));
    return (before.empty() ? ascii<Char>("0") : before) + Char('.') + (after.empty() ? ascii<Char>("0") : after);
}

}  // namespace

template <typename Char>
std::basic_string<Char> styled_string(std::basic_string_view<Char> literal) {
    if (literal.find(Char(backslash)) == View<Char>::npos) return with_preferred_quotes(Text<Char>(literal));
    return with_preferred_quotes(with_escape_case(literal));
}

template <typename Char>
std::basic_string<Char> styled_number(std::basic_string_view<Char> literal) {
    Text<Char> text;
    for (Char c : literal) text += lower(c);
    if (text.starts_with(ascii<Char>("0o")) || text.starts_with(ascii<Char>("0b"))) return text;
    if (text.starts_with(ascii<Char>("0x"))) {
        std::transform(text.begin() + 2, text.end(), text.begin() + 2, upper<Char>);
        return text;
    }
    std::size_t exponent = text.find(Char('e'));
    if (exponent != Text<Char>::npos) {
        Text<Char> after = text.substr(exponent + 1);
        Text<Char> sign;
        if (after.starts_with(Char('-'))) {
            sign = ascii<Char>("-");
            after.erase(0, 1);
        } else if (after.starts_with(Char('+'))) {
            after.erase(0, 1);
        }
        return as_float_or_int(View<Char>(text).substr(0, exponent)) + Char('e') + sign + after;
    }
    if (text.ends_with(Char('j'))) {
        return as_float_or_int(View<Char>(text).substr(0, text.size() - 1)) + Char('j');
    }
    return as_float_or_int(View<Char>(text));
}

template std::u8string styled_string(std::u8string_view);
template std::u16string styled_string(std::u16string_view);
template std::u32string styled_string(std::u32string_view);
template std::u8string styled_number(std::u8string_view);
template std::u16string styled_number(std::u16string_view);
template std::u32string styled_number(std::u32string_view);

}  // namespace scribe
