/*
 * Evaluates a parsed where-predicate against a stream of member, scalar and container events,
 * giving one verdict per closed object. The free functions test one clause against one scalar's
 * raw text. WhereTracker keeps a cursor per clause that on_key and on_index advance as members are
 * visited. It holds per-container results in flat vectors with n_ entries per open frame (cells_
 * for results, saved_ for cursor positions on entry). On exit_container the closing frame's cells
 * are copied to results_ and where_eval runs over the expression tree. Calls must nest: every
 * enter_container pairs with one exit_container, a member's on_key or on_index comes before its
 * value, and on_container_value comes before the enter_container for that same value.
 */
#include "rova_rudo/where_expr/eval.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace rova_rudo {

namespace {

// Equality between a clause literal and a scalar given as raw text; a literal whose type does not
// suit the scalar's kind never matches. Numbers compare by value after parsing, so raw "1e2"
// equals the literal 100 and "1.0" equals 1, while a raw number that fails to parse equals
// nothing.
bool literal_equals(const WhereLiteral& lit, std::string_view raw, ScalarKind kind) {
    switch (kind) {
        case ScalarKind::Null: return std::holds_alternative<WhereNull>(lit);
        case ScalarKind::Boolean:
            // Booleans compare by spelling, so only the exact texts true and false can match.
            if (const bool* b = std::get_if<bool>(&lit)) return raw == (*b ? "true" : "false");
            return false;
        case ScalarKind::Number:
            if (const double* d = std::get_if<double>(&lit)) {
                auto v = parse_decimal_f64(raw);
                return v && *v == *d;
            }
            return false;
        case ScalarKind::String:
            if (const std::string* s = std::get_if<std::string>(&lit)) return raw == *s;
            return false;
    }
    return false;
}

// None is no real comparison and yields false, as does any value outside the enum.
bool compare_numbers(double a, ComparisonOp op, double b) {
    switch (op) {
        case ComparisonOp::Eq: return a == b;
        case ComparisonOp::Ne: return a != b;
        case ComparisonOp::Gt: return a > b;
        case ComparisonOp::Ge: return a >= b;
        case ComparisonOp::Lt: return a < b;
        case ComparisonOp::Le: return a <= b;
        case ComparisonOp::None: return false;
    }
    return false;
}

// A saved position with this bit was reached at consecutive levels.
constexpr std::uint32_t kSavedExact = std::uint32_t{1} << 31;

}  // namespace

// Verdict of one clause on a scalar found at its path. For Truthy only null and false are falsy,
// so 0 and the empty string count as true. Eq and Ne work across kinds (the literal "1" against
// the number 1 gives Ne true), but ordering needs a Number scalar and a numeric literal. String
// operations and regexes reject non-strings, and Length is false because a scalar has no length.
bool where_clause_test_scalar(const WhereClause& c, std::string_view raw, ScalarKind kind) {
    switch (c.kind) {
        case WhereClauseKind::Exists: return true;
        case WhereClauseKind::Missing: return false;
        case WhereClauseKind::Truthy:
            if (kind == ScalarKind::Null) return false;
            return !(kind == ScalarKind::Boolean && raw == "false");
        case WhereClauseKind::Compare: {
            auto op = static_cast<ComparisonOp>(c.op);
            if (op == ComparisonOp::Eq) return literal_equals(c.literal, raw, kind);
            if (op == ComparisonOp::Ne) return !literal_equals(c.literal, raw, kind);
            const double* d = std::get_if<double>(&c.literal);
            if (kind != ScalarKind::Number || d == nullptr) return false;
            auto v = parse_decimal_f64(raw);
            return v && compare_numbers(*v, op, *d);
        }
        case WhereClauseKind::StringOp: {
            if (kind != ScalarKind::String) return false;
            const std::string& lit = c.text;
            switch (static_cast<StringOp>(c.op)) {
                case StringOp::Contains: return raw.find(lit) != std::string_view::npos;
                case StringOp::StartsWith: return raw.size() >= lit.size() && raw.substr(0, lit.size()) == lit;
                case StringOp::EndsWith: return raw.size() >= lit.size() && raw.substr(raw.size() - lit.size()) == lit;
            }
            return false;
        }
        case WhereClauseKind::Matches:
            if (kind != ScalarKind::String || !c.regex) return false;
            // PartialMatch succeeds if the regex matches anywhere in the text, unless the pattern
            // anchors itself.
            return re2::RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), *c.regex);
        case WhereClauseKind::Length: return false;
    }
    return false;
}

// Reserves room in the per-frame vectors for depth_hint nesting levels up front; with no clauses,
// one slot per level is still reserved. n_ is read from pred_ after the predicate has been moved
// in, so these initializers depend on the members being declared in this order.
WhereTracker::WhereTracker(WherePredicate predicate, std::size_t depth_hint)
    : pred_(std::move(predicate)), n_(pred_.clauses.size()), cursors_(n_) {
    const std::size_t per = n_ > 0 ? n_ : 1;
    frames_.reserve(depth_hint);
    saved_.reserve(depth_hint * per);
    cells_.reserve(depth_hint * per);
    results_.resize(n_);
    node_values_.resize(pred_.expr.nodes.size());
}

// present and value are overwritten by every match, so the last one wins. An exact match, whose
// path segments were met at consecutive levels, also sets exact_present and exact_value, and
// where_eval prefers these over any gap match.
void WhereTracker::record(ClauseCell& cell, bool exact, std::uint8_t present, std::uint8_t value) {
    cell.present = present;
    cell.value = value;
    if (exact) {
        cell.exact_present = 1;
        cell.exact_value = value;
    }
}

void WhereTracker::on_container_value() {
    // The zero-mask shortcut holds only while every clause fits in the 64-bit mask; with more
    // clauses, every cursor is checked.
    if (n_ == 0 || (n_ <= 64 && mask_ == 0)) return;
    for (std::size_t i = 0; i < n_; ++i) {
        ClauseCursor& cur = cursors_[i];
        // The result goes to the cell of the frame where the path's first segment matched; an
        // unanchored cursor has nowhere to record it.
        if (!cur.complete || !cur.anchored) continue;
        const WhereClause& cl = pred_.clauses[i];
        if (cl.kind == WhereClauseKind::Length) {
            // A container's length is not known yet, so the following enter_container is asked to
            // count its members.
            cur.pending_length = 1;
            continue;
        }
        // An object or array exists and is truthy, but equals no literal and
        // is no string.
        record(cells_[cur.anchor * n_ + i], cur.exact, 1,
               (cl.kind == WhereClauseKind::Exists || cl.kind == WhereClauseKind::Truthy) ? 1 : 0);
    }
}

// Opens frame k = frames_.size(). Each cursor's position is saved with the exact flag in bit 31,
// so every member of this container restarts from the same point and exit_container can restore
// it. Then n_ cells are appended for the new frame.
void WhereTracker::enter_container(bool is_object) {
    const std::size_t k = frames_.size();
    for (std::size_t i = 0; i < n_; ++i) saved_.push_back(cursors_[i].position | (cursors_[i].exact ? kSavedExact : 0));
    cells_.resize(cells_.size() + n_);
    std::uint32_t counting = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        ClauseCursor& cur = cursors_[i];
        if (cur.pending_length) {
            cur.pending_length = 0;
            // A pending Length becomes a counting cell of the new frame: on_member adds one per
            // member, and exit_container compares the total. counting_exact keeps whether the path
            // was matched without gaps.
            cells_[k * n_ + i].counting = 1;
            cells_[k * n_ + i].counting_exact = cur.exact;
            ++counting;
        }
        cur.complete = 0;
    }
    mask_ = 0;
    frames_.push_back({counting, static_cast<std::uint8_t>(is_object ? 1 : 0)});
}

// Shared step for object keys and array indices. It counts one member for each counting cell of
// the top frame. It then rebuilds every cursor from the position saved at container entry, so a
// previous sibling's match never carries over to this one.
template <typename Match>
void WhereTracker::on_member(Match&& seg_matches) {
    const std::size_t k = frames_.size() - 1;
    ClauseCell* frame_cells = cells_.data() + k * n_;
    if (frames_[k].counting_cells != 0) {
        for (std::size_t i = 0; i < n_; ++i)
            if (frame_cells[i].counting) ++frame_cells[i].counter;
    }
    mask_ = 0;
    const std::uint32_t* base = saved_.data() + k * n_;
    for (std::size_t i = 0; i < n_; ++i) {
        ClauseCursor& cur = cursors_[i];
        cur.complete = 0;
        cur.position = base[i] & ~kSavedExact;
        // A member that does not match carries the position deeper as a gap.
        cur.exact = 0;
        const auto& path = pred_.clauses[i].path;
        // A cursor that has used its whole path stays put, and so does one whose next segment
        // differs.
        if (cur.position >= path.size() || !seg_matches(path[cur.position])) continue;
        // Matching the first segment anchors the clause at this frame, so its result lands in this
        // container's cells. It also sets seen, which lets where_eval tell a path that never
        // started (Missing true) from one that started but stopped short.
        if (cur.position == 0) {
            frame_cells[i].seen = 1;
            cur.anchored = 1;
            cur.anchor = k;
        }
        // The match is exact only if the first segment matched here or the step before was exact.
        // For .a.b on {"a":{"z":{"b":1}}}, b turns up two levels under a, so the result is
        // recorded as a gap match.
        cur.exact = cur.position == 0 || (base[i] & kSavedExact) != 0;
        ++cur.position;
        if (cur.position == path.size()) {
            cur.complete = 1;
            // Only the first 64 clauses get a bit; on_container_value checks every cursor when
            // there are more.
            if (i < 64) mask_ |= std::uint64_t{1} << i;
        }
    }
}

void WhereTracker::on_key(std::string_view raw_key) {
    // Outside any container there is no frame to match against, so the key is ignored; a key
    // matches only a key segment with identical raw text, and an index only an index segment with
    // an equal value.
    if (frames_.empty()) return;
    on_member([&](const PathSegment& s) { return s.is_key() && s.key_text() == raw_key; });
}

void WhereTracker::on_index(std::uint32_t index) {
    if (frames_.empty()) return;
    on_member([&](const PathSegment& s) { return s.is_index() && s.index_value() == index; });
}

// Each cursor whose path just completed at this member is consumed here. If it is anchored, it
// records the clause's verdict in its anchor frame's cell.
void WhereTracker::scalar(std::string_view raw, ScalarKind kind) {
    if (!scalar_step_needed()) return;
    mask_ = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        ClauseCursor& cur = cursors_[i];
        if (!cur.complete) continue;
        cur.complete = 0;
        if (!cur.anchored) continue;
        const WhereClause& cl = pred_.clauses[i];
        ClauseCell& cell = cells_[cur.anchor * n_ + i];
        if (cl.kind == WhereClauseKind::Length) {
            // A scalar has no length; at the exact path it makes the clause false.
            record(cell, cur.exact, 0, 0);
        } else {
            record(cell, cur.exact, 1, where_clause_test_scalar(cl, raw, kind) ? 1 : 0);
        }
    }
}

// Closes the innermost frame and returns the predicate's verdict for it if it was an object;
// arrays yield false. With no open frame, it writes a message to stderr and aborts.
bool WhereTracker::exit_container() {
    if (frames_.empty()) {
        std::fputs("exit_container without enter\n", stderr);
        std::abort();
    }
    const std::size_t k = frames_.size() - 1;
    const WhereFrame f = frames_.back();
    frames_.pop_back();
    ClauseCell* frame_cells = cells_.data() + k * n_;
    if (f.counting_cells != 0) {
        for (std::size_t i = 0; i < n_; ++i) {
            const ClauseCursor& cur = cursors_[i];
            // A counting cell belongs to the container being closed, but its verdict goes to the
            // enclosing frame that anchored the path, so only anchors below k qualify. For
            // .tags|length >= 2 on {"tags":[1,2,3]}, three on_index calls leave the counter at 3,
            // and 3 >= 2 records true in frame 0.
            if (!frame_cells[i].counting || !cur.anchored || cur.anchor >= k) continue;
            const WhereClause& cl = pred_.clauses[i];
            record(cells_[cur.anchor * n_ + i], frame_cells[i].counting_exact != 0, 1,
                   compare_numbers(static_cast<double>(frame_cells[i].counter), static_cast<ComparisonOp>(cl.op),
                                   cl.number)
                       ? 1
                       : 0);
        }
    }
    // Restores each cursor to its state on entry, so the parent resumes as if the container were a
    // single value. Anchors that pointed at the closed frame are dropped.
    const std::uint32_t* base = saved_.data() + k * n_;
    for (std::size_t i = 0; i < n_; ++i) {
        ClauseCursor& cur = cursors_[i];
        cur.position = base[i] & ~kSavedExact;
        cur.exact = (base[i] & kSavedExact) != 0;
        if (cur.anchored && cur.anchor == k) cur.anchored = 0;
    }
    // where_eval reads results_, so the closed frame's cells are copied out before the vectors
    // shrink back to k frames.
    for (std::size_t i = 0; i < n_; ++i) results_[i] = frame_cells[i];
    cells_.resize(k * n_);
    saved_.resize(k * n_);
    return f.is_object ? where_eval() : false;
}

// True at top level, or when every clause was at position 0 when the innermost container was
// entered, meaning no enclosing member has matched part of any clause path.
bool WhereTracker::judged_alone() const {
    if (frames_.empty()) return true;
    const std::uint32_t* base = saved_.data() + (frames_.size() - 1) * n_;
    for (std::size_t i = 0; i < n_; ++i)
        if ((base[i] & ~kSavedExact) != 0) return false;
    return true;
}

bool WhereTracker::where_eval() const {
    // Children precede their parents in the node store, so one pass in order
    // evaluates the whole tree without recursion.
    const auto& nodes = pred_.expr.nodes;
    // An empty tree accepts everything.
    if (nodes.empty()) return true;
    // Only nodes up to root are visited, and each child's value is already in node_values_ when
    // its parent reads it.
    for (std::size_t j = 0; j <= pred_.expr.root; ++j) {
        const WhereNode& nd = nodes[j];
        std::uint8_t v = 0;
        switch (nd.tag) {
            case WhereNode::Tag::Leaf: {
                const ClauseCell& cell = results_[nd.a];
                // Missing is true when the first segment never appeared, or when it did but the
                // full path was never reached (.a.b missing on {"a":{}}). Any other clause is
                // false when never seen; otherwise it takes the exact match's value if there was
                // one, else it needs a gap match that was present and true.
                const bool missing = pred_.clauses[nd.a].kind == WhereClauseKind::Missing;
                if (!cell.seen) v = missing;
                else if (missing) v = !cell.present;
                else if (cell.exact_present) v = cell.exact_value;
                else v = cell.present && cell.value;
                break;
            }
            case WhereNode::Tag::And: v = node_values_[nd.a] && node_values_[nd.b]; break;
            case WhereNode::Tag::Or: v = node_values_[nd.a] || node_values_[nd.b]; break;
            case WhereNode::Tag::Not: v = !node_values_[nd.a]; break;
        }
        node_values_[j] = v;
    }
    return node_values_[pred_.expr.root] != 0;
}

}  // namespace rova_rudo
