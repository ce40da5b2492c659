/*
 * Undoes and redoes PNG row filters over image data laid out pass by pass, walking the rows of
 * PassesOf with a running byte offset. Unfilter goes top to bottom on a copy, because each row is
 * predicted from the one above it already restored. Filter is FilterBands with a single band over
 * everything, so a sample and the full image come from the same loop. That loop makes one
 * PassFilter per pass, which either applies a fixed type or tries all five and keeps the row that
 * scores lowest.
 */
#include "tools/png-deflate/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tools/png-deflate/layout.hpp"

namespace png_deflate {

namespace {

// Also the border inside Filtering: values below 5 are the filter types themselves, kMinimumSum
// (5) and later are heuristics, so PassFilter::Row depends on the enum's order.
constexpr unsigned kFilterTypes = 5;

// Ties go to left, then above, then aboveLeft, an order the PNG format fixes: another one would
// decode to other samples. With left 10, above 20 and aboveLeft 10 the estimate is 20, so above is
// returned. The estimate can run from -255 to 510, hence the ints.
std::uint8_t paeth(std::uint8_t left, std::uint8_t above, std::uint8_t aboveLeft) {
    const int estimate = int{left} + int{above} - int{aboveLeft};
    const int toLeft = std::abs(estimate - int{left});
    const int toAbove = std::abs(estimate - int{above});
    const int toAboveLeft = std::abs(estimate - int{aboveLeft});
    if (toLeft <= toAbove && toLeft <= toAboveLeft) return left;
    if (toAbove <= toAboveLeft) return above;
    return aboveLeft;
}

// Applies filter type to one row, or undoes it (in place, out == row): each
// byte is predicted from the row's own unfiltered bytes before it and from
// the row above, all zeros for a pass's first row. distance is the filter's
// look-back. One loop per type, for the compiler to keep tight.
template <bool kUndo>
void applyRow(unsigned type, const std::uint8_t* row, const std::uint8_t* above, std::size_t bytes, unsigned distance,
              std::uint8_t* out) {
    // Unfiltered bytes: the input when filtering, the output when undoing.
    const std::uint8_t* known = kUndo ? out : row;
    // The cast wraps modulo 256, which makes the two directions inverse: 3 predicted as 5 is
    // stored as 254, and 254 + 5 = 259 comes back as 3.
    const auto put = [&](std::size_t i, unsigned prediction) {
        out[i] = static_cast<std::uint8_t>(kUndo ? row[i] + prediction : row[i] - prediction);
    };
    // The first pixel has no neighbour to its left; its bytes take left and aboveLeft as zero,
    // which for Paeth leaves just above.
    const std::size_t head = std::min<std::size_t>(distance, bytes);
    switch (type) {
        case 1:
            for (std::size_t i = 0; i < head; ++i) put(i, 0);
            for (std::size_t i = head; i < bytes; ++i) put(i, known[i - distance]);
            break;
        case 2:
            for (std::size_t i = 0; i < bytes; ++i) put(i, above[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < head; ++i) put(i, above[i] / 2u);
            // Added as unsigned before halving, so the carry is kept: 200 and 101 give 150, not
            // the 22 of a sum cut to 8 bits.
            for (std::size_t i = head; i < bytes; ++i) put(i, (unsigned{known[i - distance]} + above[i]) / 2);
            break;
        case 4:
            for (std::size_t i = 0; i < head; ++i) put(i, above[i]);
            for (std::size_t i = head; i < bytes; ++i) {
                put(i, paeth(known[i - distance], above[i], above[i - distance]));
            }
            break;
        default:
            if (out != row) std::memcpy(out, row, bytes);
            break;
    }
}

// out must not be row here: predictions read the input's unfiltered bytes, which filtering in
// place would already have overwritten.
void filterRow(unsigned type, const std::uint8_t* row, const std::uint8_t* above, std::size_t bytes, unsigned distance,
               std::uint8_t* out) {
    if (bytes > 0) applyRow<false>(type, row, above, bytes, distance, out);
}

// Scores of a filtered row; the lowest wins, the lower type on a tie.
std::uint64_t minimumSumScore(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

// Few values used often score low: four bytes holding two values twice each give 4 * 2 - (2 + 2) =
// 4 bits, returned as 4096.
class EntropyScore {
public:
    std::uint64_t operator()(const std::uint8_t* bytes, std::size_t count) {
        counts_.fill(0);
        for (std::size_t i = 0; i < count; ++i) ++counts_[bytes[i]];
        // count * entropy in bits = count * log2(count) - sum of c * log2(c);
        // scaled to an integer, enough to tell rows apart.
        double bits = static_cast<double>(count) * std::log2(static_cast<double>(count));
        for (const std::uint32_t c : counts_) {
            // Zero is skipped because 0 * log2(0) is not a number; a count of one would add
            // nothing.
            if (c > 1) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c));
        }
        // Rounding can leave bits just below zero. For an empty row bits is NaN, and std::max then
        // returns its first argument, so 0.0 has to stay first.
        return static_cast<std::uint64_t>(std::max(0.0, bits) * 1024.0);
    }

private:
    std::array<std::uint32_t, 256> counts_{};
};

// A bitmap of the 65536 byte pairs, all zero between calls. Only the words a row has set are
// cleared afterwards, so a short row does not pay for wiping all 1024. Bytes 1 2 1 2 hold two
// distinct pairs and score 2.
class BigramScore {
public:
    BigramScore() : seen_(65536 / 64, 0) {}
    std::uint64_t operator()(const std::uint8_t* bytes, std::size_t count) {
        std::uint64_t distinct = 0;
        touched_.clear();
        for (std::size_t i = 1; i < count; ++i) {
            const unsigned pair = (unsigned{bytes[i - 1]} << 8) | bytes[i];
            std::uint64_t& word = seen_[pair / 64];
            const std::uint64_t bit = std::uint64_t{1} << (pair % 64);
            if (word & bit) continue;
            if (word == 0) touched_.push_back(pair / 64);
            word |= bit;
            ++distinct;
        }
        for (const unsigned index : touched_) seen_[index] = 0;
        return distinct;
    }

private:
    std::vector<std::uint64_t> seen_;
    std::vector<unsigned> touched_;
};

// Filters one pass's rows (filter byte and samples each) from raw into out.
class PassFilter {
public:
    PassFilter(Filtering filtering, std::size_t rowBytes)
        : filtering_(filtering), trials_(kFilterTypes * rowBytes), zeros_(rowBytes, 0) {}

    // bytes must not exceed the constructor's rowBytes, which sizes the scratch rows; out takes
    // bytes + 1. A null above marks a pass's first row.
    void Row(const std::uint8_t* row, const std::uint8_t* above, std::size_t bytes, unsigned distance,
             std::uint8_t* out) {
        if (above == nullptr) above = zeros_.data();
        const auto fixed = static_cast<unsigned>(filtering_);
        if (fixed < kFilterTypes) {
            out[0] = static_cast<std::uint8_t>(fixed);
            filterRow(fixed, row, above, bytes, distance, out + 1);
            return;
        }
        unsigned best = 0;
        std::uint64_t bestScore = std::numeric_limits<std::uint64_t>::max();
        for (unsigned type = 0; type < kFilterTypes; ++type) {
            std::uint8_t* trial = trials_.data() + type * bytes;
            filterRow(type, row, above, bytes, distance, trial);
            const std::uint64_t score = scoreOf(trial, bytes);
            if (score < bestScore) {
                bestScore = score;
                best = type;
            }
        }
        out[0] = static_cast<std::uint8_t>(best);
        if (bytes > 0) std::memcpy(out + 1, trials_.data() + best * bytes, bytes);
    }

private:
    std::uint64_t scoreOf(const std::uint8_t* bytes, std::size_t count) {
        switch (filtering_) {
            case Filtering::kEntropy: return entropy_(bytes, count);
            case Filtering::kBigrams: return bigrams_(bytes, count);
            default: return minimumSumScore(bytes, count);
        }
    }

    Filtering filtering_;
    std::vector<std::uint8_t> trials_;
    std::vector<std::uint8_t> zeros_;
    EntropyScore entropy_;
    BigramScore bigrams_;
};

}  // namespace

std::vector<std::uint8_t> Unfilter(const ImageHeader& header, std::span<const std::uint8_t> rows) {
    const unsigned distance = FilterDistance(header);
    std::vector<std::uint8_t> raw(rows.begin(), rows.end());
    std::size_t at = 0;
    for (const Pass& pass : PassesOf(header)) {
        const auto bytes = static_cast<std::size_t>(pass.rowBytes);
        const std::vector<std::uint8_t> zeros(bytes, 0);
        const std::uint8_t* above = zeros.data();
        for (std::uint64_t y = 0; y < pass.rows; ++y) {
            // Read before it is cleared, as the result has to carry type 0 in front of each
            // unfiltered row.
            const unsigned type = raw[at];
            raw[at] = 0;
            std::uint8_t* row = raw.data() + at + 1;
            // In place: each byte's prediction reads only bytes already unfiltered.
            if (type != 0 && bytes > 0) applyRow<true>(type, row, above, bytes, distance, row);
            above = row;
            at += bytes + 1;
        }
    }
    return raw;
}

std::vector<std::uint8_t> Filter(const ImageHeader& header, std::span<const std::uint8_t> raw, Filtering filtering) {
    const Band whole{0, raw.size()};
    return FilterBands(header, raw, filtering, std::span(&whole, 1));
}

std::vector<std::uint8_t> FilterBands(const ImageHeader& header, std::span<const std::uint8_t> raw, Filtering filtering,
                                      std::span<const Band> bands) {
    const unsigned distance = FilterDistance(header);
    std::size_t total = 0;
    for (const Band& band : bands) total += band.end - band.begin;
    std::vector<std::uint8_t> out(total);
    std::size_t written = 0;
    std::size_t at = 0;
    auto band = bands.begin();
    for (const Pass& pass : PassesOf(header)) {
        const auto bytes = static_cast<std::size_t>(pass.rowBytes);
        PassFilter filter(filtering, bytes);
        const std::uint8_t* above = nullptr;
        for (std::uint64_t y = 0; y < pass.rows && band != bands.end(); ++y) {
            const std::uint8_t* row = raw.data() + at + 1;
            if (at >= band->begin) {
                filter.Row(row, above, bytes, distance, out.data() + written);
                written += bytes + 1;
            }
            // Also for rows outside the bands: a band's first row is filtered against its real
            // neighbour and comes out the same as from Filter.
            above = row;
            at += bytes + 1;
            if (at >= band->end) ++band;
        }
        if (band == bands.end()) break;
    }
    return out;
}

}  // namespace png_deflate
