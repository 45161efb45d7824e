// literal_style: the spelling the formatter gives string and number literals. The escape rules
// are written as the pattern substitutions the formatter applies (leftmost match first, scanning
// on after each replacement), because their overlapping matches decide the result.
#include "scribe/literal_style.hpp"

#include <algorithm>

namespace scribe {

namespace {

constexpr char32_t backslash = U'\\';

bool is_hex_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }
char32_t upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c; }

std::size_t backslash_run(std::u32string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text[end] == backslash) ++end;
    return end - from;
}

// How many characters after `at` form the body of a \u, \U, \x or \N{...} escape (0: none).
std::size_t escape_body_length(std::u32string_view text, std::size_t at) {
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
std::u32string with_escape_case(std::u32string_view text) {
    std::u32string result;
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
std::u32string without_one_escape(std::u32string_view body, char32_t quote) {
    std::u32string result;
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
                result.append(run - 1, backslash);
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
std::u32string with_one_escape(std::u32string_view body, char32_t quote) {
    std::u32string result;
    result.reserve(body.size() + 8);
    std::size_t index = 0;
    while (index < body.size()) {
        auto try_lead = [&](std::size_t lead) {
            std::size_t run_at = index + lead;
            std::size_t run = backslash_run(body, run_at);
            if (run % 2 != 0 || run_at + run >= body.size() || body[run_at + run] != quote) return false;
            result.append(body.substr(index, lead + run));
            result += backslash;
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

std::u32string twice(std::u32string (*pass)(std::u32string_view, char32_t), std::u32string_view body, char32_t quote) {
    return pass(pass(body, quote), quote);
}

// Double quotes preferred, but only where they do not cost more backslashes.
std::u32string with_preferred_quotes(const std::u32string& literal) {
    char32_t old_quote = literal.front();
    char32_t new_quote = old_quote == U'"' ? U'\'' : U'"';
    std::u32string_view body_view = std::u32string_view(literal).substr(1, literal.size() - 2);
    // Without quotes in the body, no escape is added or taken away: only the quotes change.
    bool quoteless = body_view.find_first_of(U"'\"") == std::u32string_view::npos;
    if (quoteless || (body_view.find(backslash) == std::u32string_view::npos &&
                      body_view.find(new_quote) == std::u32string_view::npos)) {
        if (old_quote == U'"') return literal;
        std::u32string swapped = literal;
        swapped.front() = new_quote;
        swapped.back() = new_quote;
        return swapped;
    }
    std::u32string body(body_view);
    std::u32string kept = literal;
    std::u32string new_body = twice(without_one_escape, body, new_quote);
    if (new_body != body) {
        // The literal without needless escapes counts as the one written.
        body = new_body;
        kept = old_quote + body + old_quote;
    }
    new_body = twice(without_one_escape, new_body, old_quote);
    new_body = twice(with_one_escape, new_body, new_quote);
    auto old_escapes = std::count(body.begin(), body.end(), backslash);
    auto new_escapes = std::count(new_body.begin(), new_body.end(), backslash);
    if (new_escapes > old_escapes) return kept;
    if (new_escapes == old_escapes && old_quote == U'"') return kept;
    return new_quote + new_body + new_quote;
}

std::u32string as_float_or_int(std::u32string_view text) {
    std::size_t point = text.find(U'.');
    if (point == std::u32string_view::npos) return std::u32string(text);
    std::u32string before(text.substr(0, point));
    std::u32string after(text.substr(point + 1));
    return (before.empty() ? U"0" : before) + U"." + (after.empty() ? U"0" : after);
}

}  // namespace

std::u32string styled_string(std::u32string_view literal) {
    if (literal.find(backslash) == std::u32string_view::npos) return with_preferred_quotes(std::u32string(literal));
    return with_preferred_quotes(with_escape_case(literal));
}

std::u32string styled_number(std::u32string_view literal) {
    std::u32string text;
    for (char32_t c : literal) text += lower(c);
    if (text.starts_with(U"0o") || text.starts_with(U"0b")) return text;
    if (text.starts_with(U"0x")) {
        std::transform(text.begin() + 2, text.end(), text.begin() + 2, upper);
        return text;
    }
    std::size_t exponent = text.find(U'e');
    if (exponent != std::u32string::npos) {
        std::u32string after = text.substr(exponent + 1);
        std::u32string sign;
        if (after.starts_with(U'-')) {
            sign = U"-";
            after.erase(0, 1);
        } else if (after.starts_with(U'+')) {
            after.erase(0, 1);
        }
        return as_float_or_int(std::u32string_view(text).substr(0, exponent)) + U"e" + sign + after;
    }
    if (text.ends_with(U'j')) {
        return as_float_or_int(std::u32string_view(text).substr(0, text.size() - 1)) + U"j";
    }
    return as_float_or_int(text);
}

}  // namespace scribe
