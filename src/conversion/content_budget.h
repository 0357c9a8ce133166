// The work one look at a page's content may do (the content analysis, the text test), counted in bytes of
// content read: the page's own content and a form's content each time it is read (every repeated draw
// included), with a fixed cost per form for finding and decoding it. Forms that draw each other, or streams
// that inflate far, end at the budget rather than at the depth limit.
#pragma once

#include <cstdint>

namespace tarnix {

class ContentBudget {
public:
    // Looking up, resolving and decoding a form is work even when its content is empty.
    static constexpr int64_t kFormCost = 1024;

    explicit ContentBudget(int64_t bytes) : left_(bytes < 0 ? 0 : bytes) {}

    // Takes `bytes` from what is left; when they do not fit, nothing is left, the budget counts as exhausted
    // and the answer is false.
    bool spend(int64_t bytes) {
        if (bytes < 0 || bytes > left_) {
            left_ = 0;
            exhausted_ = true;
            return false;
        }
        left_ -= bytes;
        return true;
    }

    // Marks the budget spent: for work that was refused as too large before it was counted.
    void exhaust() {
        left_ = 0;
        exhausted_ = true;
    }

    int64_t left() const { return left_; }
    // True once some work did not fit: what was looked at is incomplete.
    bool exhausted() const { return exhausted_; }

private:
    int64_t left_;
    bool exhausted_ = false;
};

}  // namespace tarnix
