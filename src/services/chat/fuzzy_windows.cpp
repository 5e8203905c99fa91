#include "services/chat/fuzzy_windows.hpp"

#include <algorithm>
#include <unordered_map>

namespace tavvel_lib::services::chat::text_match::detail {

namespace {

// Myers' bit-vector edit distance, blocks of 64 pattern rows (global alignment: the top
// row grows by one per text character).
class PatternBits {
  public:
    explicit PatternBits(const std::vector<uint32_t>& pattern)
        : rows_(pattern.size()), blocks_((pattern.size() + 63) / 64) {
        for (std::size_t r = 0; r < rows_; ++r) {
            auto [it, fresh] = index_.try_emplace(pattern[r], static_cast<int32_t>(distinct_));
            if (fresh) {
                ++distinct_;
                peq_.resize(distinct_ * blocks_, 0);
            }
            peq_[static_cast<std::size_t>(it->second) * blocks_ + r / 64] |= uint64_t{1}
                                                                             << (r % 64);
        }
        last_high_ = rows_ == 0 ? 0 : uint64_t{1} << ((rows_ - 1) % 64);
        pv_.resize(blocks_);
        mv_.resize(blocks_);
        zeros_.assign(blocks_, 0);
    }

    std::size_t blocks() const { return blocks_; }

    // The index of a character in the pattern's alphabet, or -1.
    int32_t index_of(uint32_t c) const {
        const auto it = index_.find(c);
        return it == index_.end() ? -1 : it->second;
    }

    // Distance of the whole pattern to the characters with these alphabet indices.
    std::size_t distance(const int32_t* text, std::size_t n) {
        if (rows_ == 0) return n;
        uint64_t* const pv = pv_.data();
        uint64_t* const mv = mv_.data();
        std::fill(pv, pv + blocks_, ~uint64_t{0});
        std::fill(mv, mv + blocks_, uint64_t{0});
        const std::size_t last = blocks_ - 1;
        long long score = static_cast<long long>(rows_);
        for (std::size_t c = 0; c < n; ++c) {
            const int32_t ch = text[c];
            const uint64_t* eq =
                ch < 0 ? zeros_.data() : &peq_[static_cast<std::size_t>(ch) * blocks_];
            int hin = 1;
            for (std::size_t b = 0; b < last; ++b)
                hin = advance(pv[b], mv[b], eq[b], hin, uint64_t{1} << 63);
            score += advance(pv[last], mv[last], eq[last], hin, last_high_);
        }
        return static_cast<std::size_t>(score);
    }

  private:
    static inline int advance(uint64_t& pv_ref, uint64_t& mv_ref, uint64_t eq, int hin,
                              uint64_t high) {
        const uint64_t pv = pv_ref;
        const uint64_t mv = mv_ref;
        const uint64_t xv = eq | mv;
        const uint64_t hin_neg = hin < 0 ? 1 : 0;
        eq |= hin_neg;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        const int hout = (ph & high) != 0 ? 1 : ((mh & high) != 0 ? -1 : 0);
        ph = (ph << 1) | (hin > 0 ? 1 : 0);
        mh = (mh << 1) | hin_neg;
        pv_ref = mh | ~(xv | ph);
        mv_ref = ph & xv;
        return hout;
    }

    std::size_t rows_;
    std::size_t blocks_;
    std::size_t distinct_ = 0;
    std::unordered_map<uint32_t, int32_t> index_;
    std::vector<uint64_t> peq_;
    std::vector<uint64_t> pv_;
    std::vector<uint64_t> mv_;
    std::vector<uint64_t> zeros_;
    uint64_t last_high_ = 0;
};

// The q-grams a window shares with the pattern (as multisets), kept while the window
// slides. Grams are hashed into buckets; two grams in one bucket can only raise the count,
// so a window the count rules out is truly ruled out.
class SharedGrams {
  public:
    SharedGrams(const std::vector<uint32_t>& text, const std::vector<uint32_t>& pattern,
                std::size_t q)
        : q_(q), window_(pattern.size()) {
        std::size_t size = 1024;
        while (size < 4 * pattern.size() && size < (std::size_t{1} << 16)) size <<= 1;
        mask_ = size - 1;
        in_pattern_.assign(size, 0);
        in_window_.assign(size, 0);
        for (std::size_t p = 0; p + q_ <= pattern.size(); ++p) ++in_pattern_[bucket(pattern, p)];
        if (text.size() >= q_) {
            grams_.resize(text.size() - q_ + 1);
            for (std::size_t p = 0; p < grams_.size(); ++p) {
                grams_[p] = static_cast<uint32_t>(bucket(text, p));
            }
        }
        // The window at 0 holds grams [0, L - q].
        for (std::size_t p = 0; p + q_ <= window_ && p < grams_.size(); ++p) add(grams_[p]);
    }

    std::size_t shared() const { return shared_; }

    // Moves the window from `start` to start + 1.
    void slide(std::size_t start) {
        remove(grams_[start]);
        const std::size_t incoming = start + window_ - q_ + 1;
        if (incoming < grams_.size()) add(grams_[incoming]);
    }

  private:
    std::size_t bucket(const std::vector<uint32_t>& chars, std::size_t p) const {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (std::size_t i = 0; i < q_; ++i) {
            h ^= chars[p + i];
            h *= 0x100000001b3ULL;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h) & mask_;
    }
    void add(uint32_t g) {
        if (++in_window_[g] <= in_pattern_[g]) ++shared_;
    }
    void remove(uint32_t g) {
        if (in_window_[g]-- <= in_pattern_[g]) --shared_;
    }

    std::size_t q_;
    std::size_t window_;
    std::size_t mask_ = 0;
    std::size_t shared_ = 0;
    std::vector<uint32_t> in_pattern_;
    std::vector<uint32_t> in_window_;
    std::vector<uint32_t> grams_;
};

std::vector<int32_t> alphabet_indices(const PatternBits& bits, const std::vector<uint32_t>& text) {
    std::vector<int32_t> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = bits.index_of(text[i]);
    return out;
}

}  // namespace

std::size_t edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.empty()) return b.size();
    PatternBits bits(a);
    const std::vector<int32_t> text = alphabet_indices(bits, b);
    return bits.distance(text.data(), text.size());
}

std::vector<Window> fuzzy_windows(const std::vector<uint32_t>& text,
                                  const std::vector<uint32_t>& pattern, bool all, uint64_t budget) {
    std::vector<Window> found;
    const std::size_t length = pattern.size();
    if (length == 0 || text.size() < length) return found;
    const std::size_t k = (15 * length) / 100;
    // Edit distance k leaves at least (L - q + 1) - k * q grams of the pattern in the window:
    // the longest gram (up to 8) for which that is still a positive count.
    std::size_t q = 1;
    while (q < 8 && static_cast<long long>(length) - static_cast<long long>(q + 1) + 1 -
                            static_cast<long long>(k * (q + 1)) >=
                        1) {
        ++q;
    }
    const std::size_t needed = length - q + 1 - k * q;

    PatternBits bits(pattern);
    const std::vector<int32_t> indices = alphabet_indices(bits, text);
    SharedGrams grams(text, pattern, q);
    const uint64_t cost = static_cast<uint64_t>(length) * bits.blocks();
    uint64_t spent = 0;
    // What the windows already measured tell about their neighbours: the distance of two
    // neighbouring windows differs by at most two (one character leaves, one comes in).
    std::size_t not_qualifying_until = 0;  // windows before this are further than k
    std::size_t qualifying_until = 0;      // windows up to this are within k (when measured)
    bool any_qualifying_bound = false;
    std::size_t no_better_until = 0;  // windows up to this cannot beat the run's best
    bool in_run = false;
    std::size_t run_last = 0;
    Window best;
    const std::size_t grams_in_pattern = length - q + 1;
    const std::size_t last_start = text.size() - length;
    for (std::size_t i = 0; i <= last_start; ++i) {
        if (i > 0) grams.slide(i - 1);
        if (in_run && i >= run_last + length) {
            // No later window overlaps the run's last one: the run is over.
            found.push_back(best);
            in_run = false;
            if (!all) return found;
        }
        if (grams.shared() < needed || i < not_qualifying_until) continue;
        // Each edit removes at most q of the pattern's grams from the window.
        const std::size_t missing = grams_in_pattern - std::min(grams_in_pattern, grams.shared());
        const std::size_t lower = (missing + q - 1) / q;
        const bool qualifies = any_qualifying_bound && i <= qualifying_until;
        const bool may_improve = !in_run || (lower < best.distance && i > no_better_until);
        if (qualifies && !may_improve) {
            run_last = i;
            continue;
        }
        spent += cost;
        if (spent > budget) return {};
        const std::size_t d = bits.distance(indices.data() + i, length);
        if (d > k) {
            not_qualifying_until = i + (d - k + 1) / 2;
            continue;
        }
        if (!any_qualifying_bound || i + (k - d) / 2 > qualifying_until) {
            qualifying_until = i + (k - d) / 2;
            any_qualifying_bound = true;
        }
        if (!in_run) {
            in_run = true;
            best = Window{i, d};
            no_better_until = i;
        } else if (d < best.distance) {
            best = Window{i, d};
        }
        no_better_until = std::max(no_better_until, i + (d - best.distance) / 2);
        run_last = i;
    }
    if (in_run) found.push_back(best);
    return found;
}

std::optional<Window> nearest_window(const std::vector<uint32_t>& text,
                                     const std::vector<uint32_t>& pattern, uint64_t budget) {
    const std::size_t length = pattern.size();
    if (length == 0 || text.size() < length) return std::nullopt;
    PatternBits bits(pattern);
    const std::vector<int32_t> indices = alphabet_indices(bits, text);
    // Lower bounds on a window's distance from the characters and the pairs it shares.
    SharedGrams singles(text, pattern, 1);
    std::optional<SharedGrams> pairs;
    if (length >= 2) pairs.emplace(text, pattern, 2);
    const uint64_t cost = static_cast<uint64_t>(length) * bits.blocks();
    uint64_t spent = 0;

    // A window must come closer than this: below half the length.
    std::size_t bound = (length + 1) / 2;
    std::optional<Window> best;
    std::size_t skip_until = 0;
    const std::size_t last_start = text.size() - length;
    for (std::size_t i = 0; i <= last_start; ++i) {
        if (i > 0) {
            singles.slide(i - 1);
            if (pairs) pairs->slide(i - 1);
        }
        if (i < skip_until) continue;
        std::size_t lower = length - singles.shared();
        if (pairs) {
            const std::size_t total = length - 1;
            lower = std::max(lower, (total - std::min(total, pairs->shared()) + 1) / 2);
        }
        if (lower >= bound) continue;
        spent += cost;
        if (spent > budget) return std::nullopt;
        const std::size_t d = bits.distance(indices.data() + i, length);
        if (d < bound) {
            best = Window{i, d};
            bound = d;
        }
        // Windows within (d - bound) / 2 steps cannot come below the bound.
        if (d >= bound) skip_until = i + 1 + (d - bound) / 2;
    }
    return best;
}

}  // namespace tavvel_lib::services::chat::text_match::detail
