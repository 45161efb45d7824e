// line_splitting: the formatter's splitting of a logical line, for the leaves source_reader
// makes. The steps and their names follow the formatter's own: a line is transformed by the
// first transform that applies (a delimiter split inside brackets, then a right-hand split),
// each resulting line transformed again; a transform whose result is the line itself does not
// apply. Within these lines the only delimiters are commas, and a trailing comma before a closing
// bracket is always magic (it explodes the bracket).
#include "scribe/line_splitting.hpp"

#include <algorithm>
#include <optional>

namespace scribe {

namespace {

// What a transform makes of a line: its pieces, or nothing when it does not apply.
struct Line;
using Pieces = std::optional<std::vector<Line>>;

struct Line {
    int depth = 0;
    bool inside_brackets = false;
    bool should_split_rhs = false;
    bool magic_trailing_comma = false;
    bool has_invisible = false;  // holds optional parentheses that it tracks
    int open_brackets = 0;       // while the line is built: brackets opened and not closed yet
    int text_length = 0;         // characters of its leaves and the blanks between them
    int text_width = 0;          // the columns they take
    std::vector<int> leaves;
    std::vector<int> delimiters;  // positions in `leaves` of the commas outside its brackets
};

struct RhsResult {
    Line head;
    Line body;
    Line tail;
    int opening;
    int closing;
};

bool contains(const std::vector<int>& set, int value) { return std::find(set.begin(), set.end(), value) != set.end(); }

class Splitter {
public:
    Splitter(std::vector<Leaf>& leaves, int line_length) : leaves_(leaves), line_length_(line_length) {}

    Line new_line(int depth, bool inside_brackets) const {
        Line line;
        line.depth = depth;
        line.inside_brackets = inside_brackets;
        return line;
    }

    // Adds a leaf at the end of the line. A tracked leaf counts for the line's brackets: commas
    // outside them are its delimiters, and a closing bracket right after a comma makes the comma
    // magic. A closing bracket whose opening one is not on the line is not counted.
    void append(Line& line, int leaf, bool tracked) const {
        Token token = leaves_[leaf].token;
        if (tracked) {
            bool unmatched = is_closing(token) && line.open_brackets == 0;
            if (!unmatched) {
                if (is_closing(token)) {
                    --line.open_brackets;
                    line.has_invisible = line.has_invisible || leaves_[leaf].invisible;
                }
                if (line.open_brackets == 0 && token == Token::Comma) {
                    line.delimiters.push_back(static_cast<int>(line.leaves.size()));
                }
                if (is_opening(token)) {
                    ++line.open_brackets;
                    line.has_invisible = line.has_invisible || leaves_[leaf].invisible;
                }
            }
            if (is_closing(token) && !line.leaves.empty() && leaves_[line.leaves.back()].token == Token::Comma) {
                line.magic_trailing_comma = true;
            }
        }
        // The blank before a leaf is written unless the leaf starts the line.
        int blank = !line.leaves.empty() && leaves_[leaf].space_before ? 1 : 0;
        line.text_length += blank + leaves_[leaf].length;
        line.text_width += blank + leaves_[leaf].width;
        line.leaves.push_back(leaf);
    }

    // The characters a leaf adds at this position: its blank, unless it starts the line.
    int leaf_length(const Line& line, std::size_t position) const {
        const Leaf& leaf = leaves_[line.leaves[position]];
        return (position > 0 && leaf.space_before ? 1 : 0) + leaf.length;
    }

    int length(const Line& line) const { return 4 * line.depth + line.text_length; }

    bool fits(const Line& line) const { return 4 * line.depth + line.text_width <= line_length_; }

    void render(const Line& line, std::u32string& out) const {
        out.append(4 * static_cast<std::size_t>(line.depth), U' ');
        for (std::size_t position = 0; position < line.leaves.size(); ++position) {
            const Leaf& leaf = leaves_[line.leaves[position]];
            if (position > 0 && leaf.space_before) out += U' ';
            out += leaf.text;
        }
    }

    bool same_text(const Line& left, const Line& right) const {
        if (length(left) != length(right)) return false;
        std::u32string left_text;
        std::u32string right_text;
        render(left, left_text);
        render(right, right_text);
        return left_text == right_text;
    }

    // A line that fits and has nothing forcing it open stays whole; otherwise the first
    // transform that applies splits it and its pieces are transformed again. A line no transform
    // applies to stays whole, too long.
    void transform_line(Line line, std::vector<Line>& out) {
        if (!line.should_split_rhs && !line.magic_trailing_comma && fits(line)) {
            out.push_back(std::move(line));
            return;
        }
        if (line.inside_brackets && run_transform(line, &Splitter::delimiter_split, out)) return;
        if (run_transform(line, &Splitter::right_hand_split_with_omits, out)) return;
        out.push_back(std::move(line));
    }

private:
    using Transform = Pieces (Splitter::*)(const Line&);

    bool run_transform(const Line& line, Transform transform, std::vector<Line>& out) {
        Pieces pieces = (this->*transform)(line);
        if (!pieces) return false;
        std::vector<Line> result;
        for (Line& piece : *pieces) {
            if (same_text(piece, line)) return false;
            transform_line(std::move(piece), result);
        }
        // The formatter takes a second opinion, with the optional parentheses kept, on a split
        // that leaves its first line too long; that is not done here.
        if (transform == &Splitter::right_hand_split_with_omits && line.has_invisible && !fits(result.front())) {
            throw SplitOutsideSubset{};
        }
        for (Line& piece : result) out.push_back(std::move(piece));
        return true;
    }

    // One line per comma outside the line's brackets, the comma ending its line; the last line
    // gets a trailing comma when it has none.
    Pieces delimiter_split(const Line& line) {
        if (line.leaves.empty()) return std::nullopt;
        int last = static_cast<int>(line.leaves.size()) - 1;
        if (std::none_of(line.delimiters.begin(), line.delimiters.end(), [&](int at) { return at != last; })) {
            return std::nullopt;
        }
        bool trailing_comma_safe = !has_unmatched_closing_bracket(line);
        std::vector<Line> result;
        Line current = new_line(line.depth, line.inside_brackets);
        auto next_delimiter = line.delimiters.begin();  // in line order
        for (std::size_t position = 0; position < line.leaves.size(); ++position) {
            append(current, line.leaves[position], current.inside_brackets);
            if (next_delimiter != line.delimiters.end() && *next_delimiter == static_cast<int>(position)) {
                ++next_delimiter;
                result.push_back(std::move(current));
                current = new_line(line.depth, line.inside_brackets);
            }
        }
        if (!current.leaves.empty()) {
            if (trailing_comma_safe && leaves_[current.leaves.back()].token != Token::Comma) {
                append(current, new_comma(), true);
            }
            result.push_back(std::move(current));
        }
        return result;
    }

    bool has_unmatched_closing_bracket(const Line& line) const {
        int depth = 0;
        for (int leaf : line.leaves) {
            Token token = leaves_[leaf].token;
            if (is_opening(token)) {
                ++depth;
            } else if (is_closing(token)) {
                if (depth == 0) return true;
                --depth;
            }
        }
        return false;
    }

    int new_comma() {
        Leaf comma{Token::Comma, U","};
        comma.length = 1;
        comma.width = 1;
        leaves_.push_back(std::move(comma));
        return static_cast<int>(leaves_.size()) - 1;
    }

    // Splits around the last bracket pair; when its first line is too long, tries again with
    // trailing bracket pairs glued to the tail (omitted), keeping the first attempt otherwise.
    Pieces right_hand_split_with_omits(const Line& line) {
        std::vector<int> prefix_lengths;
        int running = 4 * line.depth;
        for (std::size_t position = 0; position < line.leaves.size(); ++position) {
            prefix_lengths.push_back(running);
            running += leaf_length(line, position);
        }
        Pieces first_lines;
        for (const std::vector<int>& omit : trailers_to_omit(line)) {
            if (!omit.empty()) {
                // A split at a bracket that starts past the line length cannot give a short head.
                int target = -1;
                for (std::size_t position = line.leaves.size(); position-- > 0;) {
                    int leaf = line.leaves[position];
                    if (is_closing(leaves_[leaf].token) && !contains(omit, leaf)) {
                        target = leaves_[leaf].partner;
                        break;
                    }
                }
                if (target >= 0 && !leaves_[target].invisible) {
                    auto found = std::find(line.leaves.begin(), line.leaves.end(), target);
                    int prefix = found == line.leaves.end() ? 0 : prefix_lengths[found - line.leaves.begin()];
                    if (prefix > line_length_) continue;
                }
            }
            Pieces lines = right_hand_split(line, omit);
            if (!lines) return std::nullopt;
            if (!first_lines && omit.empty()) first_lines = lines;
            if (fits(lines->front())) return lines;
        }
        if (first_lines) return first_lines;
        return right_hand_split(line, {});
    }

    // The cumulative sets of closing brackets to glue to the tail, from the right: each set adds
    // the next trailer that fits in the line length. Without a magic trailing comma the empty set
    // comes first; a bracket pair with a trailing comma is never omitted.
    std::vector<std::vector<int>> trailers_to_omit(const Line& line) const {
        std::vector<std::vector<int>> result;
        std::vector<int> omit;
        if (!line.magic_trailing_comma) result.push_back(omit);
        int length = 4 * line.depth;
        int opening = -1;
        int closing = -1;
        std::vector<int> inner_brackets;
        for (std::size_t position = line.leaves.size(); position-- > 0;) {
            int leaf = line.leaves[position];
            length += leaf_length(line, position);
            if (length > line_length_) break;
            Token token = leaves_[leaf].token;
            Token previous = position > 0 ? leaves_[line.leaves[position - 1]].token : Token::Name;
            bool after_comma = position > 0 && previous == Token::Comma;
            if (opening >= 0) {
                if (leaf == opening) {
                    opening = -1;
                } else if (is_closing(token)) {
                    if (after_comma) break;
                    inner_brackets.push_back(leaf);
                }
            } else if (is_closing(token)) {
                if (position > 0 && is_opening(previous)) {
                    // Empty brackets would fail a split: omitted only along with another pair.
                    inner_brackets.push_back(leaf);
                    continue;
                }
                if (closing >= 0) {
                    omit.push_back(closing);
                    omit.insert(omit.end(), inner_brackets.begin(), inner_brackets.end());
                    inner_brackets.clear();
                    result.push_back(omit);
                }
                if (after_comma) break;
                if (!leaves_[leaf].invisible) {
                    opening = leaves_[leaf].partner;
                    closing = leaf;
                }
            }
        }
        return result;
    }

    Pieces right_hand_split(const Line& line, const std::vector<int>& omit) {
        std::optional<RhsResult> rhs = first_right_hand_split(line, omit);
        if (!rhs) return std::nullopt;
        return split_omitting_optional_parens(std::move(*rhs), line, omit);
    }

    // Head up to and including the last opening bracket not omitted, body inside it, tail from
    // its closing bracket on.
    std::optional<RhsResult> first_right_hand_split(const Line& line, const std::vector<int>& omit) const {
        // Scanning from the right: the tail runs up to the last closing bracket not omitted, the
        // body up to its opening bracket; an empty body sends the scan on in the tail.
        std::size_t size = line.leaves.size();
        std::size_t body_end = size;  // where the tail starts
        std::size_t body_start = size;
        int opening = -1;
        int closing = -1;
        bool in_body = false;
        for (std::size_t position = size; position-- > 0;) {
            int leaf = line.leaves[position];
            if (in_body && leaf == opening) {
                if (body_start < body_end) {
                    body_start = position + 1;
                    break;
                }
                in_body = false;
            }
            if (!in_body && is_closing(leaves_[leaf].token) && !contains(omit, leaf)) {
                opening = leaves_[leaf].partner;
                closing = leaf;
                body_end = position + 1;
                body_start = body_end;
                in_body = true;
                continue;
            }
            if (in_body) body_start = position;
        }
        // The opening bracket ends the head; without it on the line there is no head.
        bool head_found = in_body && body_start > 0 && line.leaves[body_start - 1] == opening;
        if (opening < 0 || closing < 0 || !head_found) return std::nullopt;
        auto begin = line.leaves.begin();
        RhsResult result{head_line(begin, begin + static_cast<long>(body_start), line),
                         body_line(begin + static_cast<long>(body_start), begin + static_cast<long>(body_end) - 1, line,
                                   opening),
                         tail_line(begin + static_cast<long>(body_end) - 1, line.leaves.end(), line), opening, closing};
        if (result.body.leaves.empty()) {
            int tail_length = length(result.tail) - 4 * result.tail.depth;
            // Splitting before an empty body saves too little.
            if (tail_length < 3) return std::nullopt;
        }
        return result;
    }

    using Leaves = std::vector<int>::const_iterator;

    // The head counts only the brackets that open and close on it.
    Line head_line(Leaves begin, Leaves end, const Line& original) const {
        std::vector<int> tracked = leaves_inside_matching_brackets(begin, end);
        std::sort(tracked.begin(), tracked.end());
        Line line = new_line(original.depth, false);
        line.leaves.reserve(static_cast<std::size_t>(end - begin));
        for (auto at = begin; at != end; ++at) append(line, *at, std::binary_search(tracked.begin(), tracked.end(), *at));
        return line;
    }

    Line body_line(Leaves begin, Leaves end, const Line& original, int opening) const {
        Line line = new_line(original.depth + 1, true);
        line.leaves.reserve(static_cast<std::size_t>(end - begin));
        for (auto at = begin; at != end; ++at) append(line, *at, true);
        line.should_split_rhs = should_split_line(line, opening);
        return line;
    }

    Line tail_line(Leaves begin, Leaves end, const Line& original) const {
        Line line = new_line(original.depth, false);
        for (auto at = begin; at != end; ++at) append(line, *at, false);
        return line;
    }

    std::vector<int> leaves_inside_matching_brackets(Leaves begin, Leaves end) const {
        std::vector<int> result;
        auto start = std::find_if(begin, end, [&](int leaf) { return is_opening(leaves_[leaf].token); });
        struct Level {
            Token closing;
            std::vector<int> leaves;
        };
        std::vector<Level> levels;
        for (auto at = start; at != end; ++at) {
            Token token = leaves_[*at].token;
            if (is_opening(token)) {
                levels.push_back({matching(token), {*at}});
            } else if (is_closing(token)) {
                if (levels.empty() || levels.back().closing != token) break;
                levels.back().leaves.push_back(*at);
                result.insert(result.end(), levels.back().leaves.begin(), levels.back().leaves.end());
                levels.pop_back();
            } else if (!levels.empty()) {
                levels.back().leaves.push_back(*at);
            }
        }
        return result;
    }

    static Token matching(Token opening) {
        return opening == Token::LPar ? Token::RPar : opening == Token::LSqb ? Token::RSqb : Token::RBrace;
    }

    // A body with commas between its items is split at once at them: always for a display,
    // for call arguments only when they end in a (magic) trailing comma.
    bool should_split_line(const Line& body, int opening) const {
        if (body.leaves.empty()) return false;
        int last = static_cast<int>(body.leaves.size()) - 1;
        bool trailing_comma = leaves_[body.leaves.back()].token == Token::Comma;
        bool delimited = std::any_of(body.delimiters.begin(), body.delimiters.end(),
                                     [&](int at) { return !(trailing_comma && at == last); });
        return delimited && (trailing_comma || leaves_[opening].collection);
    }

    // Optional parentheses wrap only an assignment's value here, and that value is a display:
    // the formatter then leaves the parentheses out and splits at the display's own brackets,
    // which it prefers since the head is a plain name and "=".
    std::vector<Line> split_omitting_optional_parens(RhsResult rhs, const Line& line, const std::vector<int>& omit) {
        if (leaves_[rhs.opening].invisible && leaves_[rhs.closing].invisible) {
            if (!rhs.body.delimiters.empty() || rhs.head.leaves.size() != 3 ||
                leaves_[rhs.head.leaves[1]].token != Token::Equal) {
                throw SplitOutsideSubset{};
            }
            std::vector<int> wider = omit;
            wider.push_back(rhs.closing);
            std::optional<RhsResult> without = first_right_hand_split(line, wider);
            if (!without) throw SplitOutsideSubset{};
            return split_omitting_optional_parens(std::move(*without), line, wider);
        }
        std::vector<Line> result;
        for (Line* piece : {&rhs.head, &rhs.body, &rhs.tail}) {
            if (!piece->leaves.empty()) result.push_back(std::move(*piece));
        }
        return result;
    }

    std::vector<Leaf>& leaves_;
    int line_length_;
};

}  // namespace

void write_split_lines(std::vector<Leaf>& leaves, const LogicalLine& logical, int line_length, std::u32string& out) {
    Splitter splitter(leaves, line_length);
    Line line = splitter.new_line(logical.depth, false);
    for (int leaf = logical.first; leaf < logical.end; ++leaf) splitter.append(line, leaf, true);
    // Imports and class headers are written as they are; splitting them takes rules not carried
    // here.
    if (logical.kind != Statement::Assignment && !splitter.fits(line)) throw SplitOutsideSubset{};
    std::vector<Line> lines;
    splitter.transform_line(std::move(line), lines);
    for (const Line& piece : lines) {
        splitter.render(piece, out);
        out += U'\n';
    }
}

}  // namespace scribe
