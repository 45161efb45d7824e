// line_splitting: the formatter's splitting of a logical line, for the leaves source_reader
// makes. The steps and their names follow the formatter's own: a line is transformed by the
// first transform that applies (a delimiter split inside brackets, then a right-hand split),
// each resulting line transformed again; a transform whose result is the line itself does not
// apply. Within these lines the only delimiters are commas, and a trailing comma before a closing
// bracket is always magic (it explodes the bracket).
//
// Every line a transform makes is a run of the logical line's leaves, perhaps with a comma added
// after it, so a line is kept as the bounds of that run. Its length, width, magic trailing comma
// and optional parentheses come from running sums over the logical line, and its delimiters from
// a walk that steps over bracket pairs: a leaf is not visited again at each nesting level, which
// on a file of a few megabytes would be most of the work.
#include "scribe/line_splitting.hpp"

#include <algorithm>
#include <optional>

namespace scribe {

namespace {

struct Line {
    int depth = 0;
    bool inside_brackets = false;
    bool should_split_rhs = false;
    bool magic_trailing_comma = false;
    bool has_invisible = false;  // holds optional parentheses that it tracks
    // Every leaf counts for the line's brackets, which pair up on it: its delimiters are its
    // commas outside them. A head counts only the brackets that open and close on it, and a tail
    // none, so neither has delimiters.
    bool tracked = false;
    int text_length = 0;  // characters of its leaves and the blanks between them
    int text_width = 0;   // the columns they take
    int first = 0;        // its leaves: [first, last) of the logical line's, then `added_comma`
    int last = 0;
    int added_comma = -1;  // a trailing comma added by a delimiter split, or -1

    int run_size() const { return last - first; }
    int size() const { return run_size() + (added_comma >= 0 ? 1 : 0); }
    bool empty() const { return size() == 0; }
    // The leaf at a position on the line.
    int leaf(int position) const { return position < run_size() ? first + position : added_comma; }
};

// What a transform makes of a line: its pieces, or nothing when it does not apply.
using Pieces = std::optional<std::vector<Line>>;

struct RhsResult {
    Line head;
    Line body;
    Line tail;
    int opening;
    int closing;
};

// Running sums over the leaves of the logical line: entry i covers the leaves before its i-th.
struct RunningSum {
    int spaced_length = 0;   // characters of the leaves, each with its blank
    int spaced_width = 0;    // their columns, each with its blank
    int magic_closings = 0;  // closing brackets right after a comma
    int invisible = 0;       // optional parentheses
};

bool contains(const std::vector<int>& set, int value) { return std::find(set.begin(), set.end(), value) != set.end(); }

template <typename Char>
class Splitter {
public:
    using Leaf = BasicLeaf<Char>;

    Splitter(LargeVector<Leaf>& leaves, const LogicalLine& logical, int line_length)
        : leaves_(leaves), base_(logical.first), line_length_(line_length) {
        sums_.reserve(static_cast<std::size_t>(logical.end - logical.first) + 1);
        RunningSum sum;
        sums_.push_back(sum);
        for (int leaf = logical.first; leaf < logical.end; ++leaf) {
            const Leaf& current = leaves_[leaf];
            int blank = current.space_before ? 1 : 0;
            sum.spaced_length += blank + current.length;
            sum.spaced_width += blank + current.width;
            if (leaf > logical.first && is_closing(current.token) && leaves_[leaf - 1].token == Token::Comma) {
                ++sum.magic_closings;
            }
            if (current.invisible) ++sum.invisible;
            sums_.push_back(sum);
        }
    }

    // The logical line itself: all of its leaves, tracked.
    Line logical_line(const LogicalLine& logical) const {
        Line line;
        line.depth = logical.depth;
        line.first = logical.first;
        line.last = logical.end;
        measure(line);
        track_all(line);
        return line;
    }

    int length(const Line& line) const { return 4 * line.depth + line.text_length; }

    bool fits(const Line& line) const { return 4 * line.depth + line.text_width <= line_length_; }

    void render(const Line& line, LargeText<Char>& out) const {
        out.append(4 * static_cast<std::size_t>(line.depth), Char(' '));
        for (int position = 0; position < line.size(); ++position) {
            const Leaf& leaf = leaves_[line.leaf(position)];
            if (position > 0 && leaf.space_before) out += Char(' ');
            out += leaf.text;
        }
    }

    // A line that fits and has nothing forcing it open stays whole; otherwise the first
    // transform that applies splits it and its pieces are transformed again. A line no transform
    // applies to stays whole, too long.
    void transform_line(const Line& line, std::vector<Line>& out) {
        if (!line.should_split_rhs && !line.magic_trailing_comma && fits(line)) {
            out.push_back(line);
            return;
        }
        if (line.inside_brackets && run_transform(line, &Splitter::delimiter_split, out)) return;
        if (run_transform(line, &Splitter::right_hand_split_with_omits, out)) return;
        out.push_back(line);
    }

private:
    using Transform = Pieces (Splitter::*)(const Line&);

    // The transformed pieces go straight to `out`, and are taken back when the transform turns
    // out not to apply.
    bool run_transform(const Line& line, Transform transform, std::vector<Line>& out) {
        Pieces pieces = (this->*transform)(line);
        if (!pieces) return false;
        std::size_t start = out.size();
        for (const Line& piece : *pieces) {
            if (same_text(piece, line)) {
                out.resize(start);
                return false;
            }
            transform_line(piece, out);
        }
        // The formatter takes a second opinion, with the optional parentheses kept, on a split
        // that leaves its first line too long; that is not done here.
        if (transform == &Splitter::right_hand_split_with_omits && line.has_invisible && out.size() > start &&
            !fits(out[start])) {
            throw SplitOutsideSubset{};
        }
        return true;
    }

    bool same_text(const Line& left, const Line& right) const {
        if (length(left) != length(right)) return false;
        if (left.first == right.first && left.last == right.last && left.added_comma == right.added_comma) return true;
        LargeText<Char> left_text;
        LargeText<Char> right_text;
        render(left, left_text);
        render(right, right_text);
        return left_text == right_text;
    }

    // The leaf's blank, written unless the leaf starts the line.
    int blank(int leaf) const { return leaves_[leaf].space_before ? 1 : 0; }

    const RunningSum& sum_before(int leaf) const { return sums_[static_cast<std::size_t>(leaf - base_)]; }

    // The characters of the line's leaves from position `to` on excluded.
    int prefix_text_length(const Line& line, int to) const {
        int end = line.first + std::min(to, line.run_size());
        int text = end > line.first ? sum_before(end).spaced_length - sum_before(line.first).spaced_length -
                                          blank(line.first)
                                    : 0;
        if (to > line.run_size() && line.added_comma >= 0) {
            text += (line.run_size() > 0 ? blank(line.added_comma) : 0) + leaves_[line.added_comma].length;
        }
        return text;
    }

    // The line's text length and width, from its bounds.
    void measure(Line& line) const {
        line.text_length = 0;
        line.text_width = 0;
        if (line.last > line.first) {
            const RunningSum& before = sum_before(line.first);
            const RunningSum& after = sum_before(line.last);
            line.text_length = after.spaced_length - before.spaced_length - blank(line.first);
            line.text_width = after.spaced_width - before.spaced_width - blank(line.first);
        }
        if (line.added_comma >= 0) {
            const Leaf& comma = leaves_[line.added_comma];
            int comma_blank = line.last > line.first ? blank(line.added_comma) : 0;
            line.text_length += comma_blank + comma.length;
            line.text_width += comma_blank + comma.width;
        }
    }

    // Positions [from, to) of a line as a line of their own, measured, nothing tracked yet.
    Line part(const Line& line, int from, int to, int depth, bool inside_brackets) const {
        Line part;
        part.depth = depth;
        part.inside_brackets = inside_brackets;
        part.first = line.first + std::min(from, line.run_size());
        part.last = line.first + std::min(to, line.run_size());
        if (to > line.run_size()) part.added_comma = line.added_comma;
        measure(part);
        return part;
    }

    // Every leaf tracked. The leaves of such a line pair up (it is the logical line, a bracket's
    // content, or a run between the commas of one), so no closing bracket on it is unmatched: a
    // closing bracket after a comma makes it magic, and it holds the optional parentheses it
    // holds a bracket of. An added comma is neither a bracket nor after one.
    void track_all(Line& line) const {
        line.tracked = true;
        if (line.run_size() > 1) {
            line.magic_trailing_comma =
                sum_before(line.last).magic_closings - sum_before(line.first + 1).magic_closings > 0;
        }
        if (line.run_size() > 0) {
            line.has_invisible = sum_before(line.last).invisible - sum_before(line.first).invisible > 0;
        }
    }

    // The next position from `from` on of a comma outside the tracked line's brackets, or -1;
    // `from` is outside them too. Steps over each bracket pair at once.
    int next_delimiter(const Line& line, int from) const {
        if (!line.tracked) return -1;
        for (int position = from; position < line.run_size(); ++position) {
            const Leaf& leaf = leaves_[line.first + position];
            if (leaf.token == Token::Comma) return position;
            if (is_opening(leaf.token)) {
                // Brackets that do not pair up on the line would take rules not carried here.
                if (leaf.partner < line.first + position || leaf.partner >= line.last) throw SplitOutsideSubset{};
                position = leaf.partner - line.first;
            } else if (is_closing(leaf.token)) {
                throw SplitOutsideSubset{};
            }
        }
        if (line.added_comma >= 0 && from <= line.run_size()) return line.run_size();
        return -1;
    }

    // One line per comma outside the line's brackets, the comma ending its line; the last line
    // gets a trailing comma when it has none. (Only tracked lines are inside brackets, and no
    // closing bracket on them is unmatched, so the trailing comma is always safe.)
    Pieces delimiter_split(const Line& line) {
        if (line.empty()) return std::nullopt;
        int last = line.size() - 1;
        int delimiter = next_delimiter(line, 0);
        if (delimiter < 0 || delimiter == last) return std::nullopt;
        std::vector<Line> result;
        int start = 0;
        while (delimiter >= 0) {
            result.push_back(tracked_part(line, start, delimiter + 1, line.depth, line.inside_brackets));
            start = delimiter + 1;
            delimiter = next_delimiter(line, start);
        }
        if (start < line.size()) {
            Line rest = tracked_part(line, start, line.size(), line.depth, line.inside_brackets);
            if (leaves_[rest.leaf(rest.size() - 1)].token != Token::Comma) add_comma(rest);
            result.push_back(rest);
        }
        return result;
    }

    Line tracked_part(const Line& line, int from, int to, int depth, bool inside_brackets) const {
        Line result = part(line, from, to, depth, inside_brackets);
        track_all(result);
        return result;
    }

    // Adds a trailing comma to a line that ends in a leaf of its run.
    void add_comma(Line& line) {
        static constexpr Char comma_text[] = {Char(',')};
        Leaf comma{.text = std::basic_string_view<Char>(comma_text, 1), .read = {}, .token = Token::Comma};
        comma.length = 1;
        comma.width = 1;
        leaves_.push_back(std::move(comma));
        line.added_comma = static_cast<int>(leaves_.size()) - 1;
        measure(line);
    }

    // Splits around the last bracket pair; when its first line is too long, tries again with
    // trailing bracket pairs glued to the tail (omitted), keeping the first attempt otherwise.
    Pieces right_hand_split_with_omits(const Line& line) {
        Pieces first_lines;
        for (const std::vector<int>& omit : trailers_to_omit(line)) {
            if (!omit.empty()) {
                // A split at a bracket that starts past the line length cannot give a short head.
                int target = -1;
                for (int position = line.size(); position-- > 0;) {
                    int leaf = line.leaf(position);
                    if (is_closing(leaves_[leaf].token) && !contains(omit, leaf)) {
                        target = leaves_[leaf].partner;
                        break;
                    }
                }
                if (target >= 0 && !leaves_[target].invisible) {
                    bool on_line = target >= line.first && target < line.last;
                    int prefix = on_line ? 4 * line.depth + prefix_text_length(line, target - line.first) : 0;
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

    // The characters a leaf adds at this position: its blank, unless it starts the line.
    int leaf_length(const Line& line, int position) const {
        int leaf = line.leaf(position);
        return (position > 0 ? blank(leaf) : 0) + leaves_[leaf].length;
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
        for (int position = line.size(); position-- > 0;) {
            int leaf = line.leaf(position);
            length += leaf_length(line, position);
            if (length > line_length_) break;
            Token token = leaves_[leaf].token;
            Token previous = position > 0 ? leaves_[line.leaf(position - 1)].token : Token::Name;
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
        // body up to its opening bracket; an empty body sends the scan on in the tail. The scan
        // steps from a closing bracket to its opening one at once.
        int body_start = -1;
        int body_end = -1;  // where the tail starts
        int opening = -1;
        int closing = -1;
        for (int position = line.size(); position-- > 0;) {
            int leaf = line.leaf(position);
            if (!is_closing(leaves_[leaf].token) || contains(omit, leaf)) continue;
            opening = leaves_[leaf].partner;
            closing = leaf;
            // The opening bracket ends the head; without it on the line there is no head.
            if (opening < line.first || opening >= line.first + position) return std::nullopt;
            int opening_position = opening - line.first;
            if (opening_position + 1 < position) {
                body_start = opening_position + 1;
                body_end = position;
                break;
            }
            position = opening_position;
        }
        if (body_start < 0) return std::nullopt;
        RhsResult result{head_line(line, body_start), body_line(line, body_start, body_end, opening),
                         part(line, body_end, line.size(), line.depth, false), opening, closing};
        if (result.body.empty()) {
            // Splitting before an empty body saves too little.
            if (result.tail.text_length < 3) return std::nullopt;
        }
        return result;
    }

    // The head counts only the brackets that open and close on it.
    Line head_line(const Line& line, int end) const {
        Line head = part(line, 0, end, line.depth, false);
        std::vector<int> tracked = leaves_inside_matching_brackets(head);
        std::sort(tracked.begin(), tracked.end());
        int open_brackets = 0;
        for (int position = 0; position < head.size(); ++position) {
            int leaf = head.leaf(position);
            if (!std::binary_search(tracked.begin(), tracked.end(), leaf)) continue;
            Token token = leaves_[leaf].token;
            bool unmatched = is_closing(token) && open_brackets == 0;
            if (!unmatched) {
                if (is_closing(token)) {
                    --open_brackets;
                    head.has_invisible = head.has_invisible || leaves_[leaf].invisible;
                }
                // Its tracked leaves lie inside their brackets, so a head has no delimiters.
                if (open_brackets == 0 && token == Token::Comma) throw SplitOutsideSubset{};
                if (is_opening(token)) {
                    ++open_brackets;
                    head.has_invisible = head.has_invisible || leaves_[leaf].invisible;
                }
            }
            if (is_closing(token) && position > 0 && leaves_[head.leaf(position - 1)].token == Token::Comma) {
                head.magic_trailing_comma = true;
            }
        }
        return head;
    }

    Line body_line(const Line& line, int from, int to, int opening) const {
        Line body = tracked_part(line, from, to, line.depth + 1, true);
        body.should_split_rhs = should_split_line(body, opening);
        return body;
    }

    std::vector<int> leaves_inside_matching_brackets(const Line& line) const {
        std::vector<int> result;
        int start = 0;
        while (start < line.size() && !is_opening(leaves_[line.leaf(start)].token)) ++start;
        struct Level {
            Token closing;
            std::vector<int> leaves;
        };
        std::vector<Level> levels;
        for (int position = start; position < line.size(); ++position) {
            int leaf = line.leaf(position);
            Token token = leaves_[leaf].token;
            if (is_opening(token)) {
                levels.push_back({matching(token), {leaf}});
            } else if (is_closing(token)) {
                if (levels.empty() || levels.back().closing != token) break;
                levels.back().leaves.push_back(leaf);
                result.insert(result.end(), levels.back().leaves.begin(), levels.back().leaves.end());
                levels.pop_back();
            } else if (!levels.empty()) {
                levels.back().leaves.push_back(leaf);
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
        if (body.empty()) return false;
        int last = body.size() - 1;
        bool trailing_comma = leaves_[body.leaf(last)].token == Token::Comma;
        // Delimiters come in line order: a first one at the end is the only one.
        int delimiter = next_delimiter(body, 0);
        bool delimited = delimiter >= 0 && !(trailing_comma && delimiter == last);
        return delimited && (trailing_comma || leaves_[opening].collection);
    }

    // Optional parentheses wrap only an assignment's value here, and that value is a display:
    // the formatter then leaves the parentheses out and splits at the display's own brackets,
    // which it prefers since the head is a plain name and "=".
    std::vector<Line> split_omitting_optional_parens(RhsResult rhs, const Line& line, const std::vector<int>& omit) {
        if (leaves_[rhs.opening].invisible && leaves_[rhs.closing].invisible) {
            if (next_delimiter(rhs.body, 0) >= 0 || rhs.head.size() != 3 ||
                leaves_[rhs.head.leaf(1)].token != Token::Equal) {
                throw SplitOutsideSubset{};
            }
            std::vector<int> wider = omit;
            wider.push_back(rhs.closing);
            std::optional<RhsResult> without = first_right_hand_split(line, wider);
            if (!without) throw SplitOutsideSubset{};
            return split_omitting_optional_parens(std::move(*without), line, wider);
        }
        std::vector<Line> result;
        for (const Line* piece : {&rhs.head, &rhs.body, &rhs.tail}) {
            if (!piece->empty()) result.push_back(*piece);
        }
        return result;
    }

    LargeVector<Leaf>& leaves_;
    int base_;  // the logical line's first leaf
    LargeVector<RunningSum> sums_;
    int line_length_;
};

}  // namespace

template <typename Char>
void write_split_lines(LargeVector<BasicLeaf<Char>>& leaves, const LogicalLine& logical, int line_length,
                       LargeText<Char>& out) {
    Splitter<Char> splitter(leaves, logical, line_length);
    Line line = splitter.logical_line(logical);
    // Imports and class headers are written as they are; splitting them takes rules not carried
    // here.
    if (logical.kind != Statement::Assignment && !splitter.fits(line)) throw SplitOutsideSubset{};
    std::vector<Line> lines;
    splitter.transform_line(line, lines);
    for (const Line& piece : lines) {
        splitter.render(piece, out);
        out += Char('\n');
    }
}

template void write_split_lines(LargeVector<BasicLeaf<char8_t>>&, const LogicalLine&, int, LargeText<char8_t>&);
template void write_split_lines(LargeVector<BasicLeaf<char16_t>>&, const LogicalLine&, int, LargeText<char16_t>&);
template void write_split_lines(LargeVector<BasicLeaf<char32_t>>&, const LogicalLine&, int, LargeText<char32_t>&);

}  // namespace scribe
