#include "tools/cjpeg-mod/huffman_lengths.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace cjpeg {
namespace {

constexpr int kSymbols = 256;
constexpr int kMaxCodeLength = 16;

// The unlimited Huffman code length of every symbol, merging the two least
// frequent trees until one is left.
std::vector<int> unlimitedLengths(std::vector<std::uint64_t> counts) {
    const auto count = static_cast<int>(counts.size());
    std::vector<int> length(counts.size(), 0);
    // The symbols of a tree form a chain through next, so that merging two
    // trees lengthens every code in both.
    std::vector<int> next(counts.size(), -1);
    for (;;) {
        int least = -1;
        int second = -1;
        for (int s = 0; s < count; ++s) {
            if (counts[s] == 0) continue;
            if (least < 0 || counts[s] <= counts[least]) {
                second = least;
                least = s;
            } else if (second < 0 || counts[s] <= counts[second]) {
                second = s;
            }
        }
        if (second < 0) return length;
        counts[least] += counts[second];
        counts[second] = 0;
        int s = least;
        for (;;) {
            ++length[s];
            if (next[s] < 0) break;
            s = next[s];
        }
        next[s] = second;
        for (s = second; s >= 0; s = next[s]) ++length[s];
    }
}

}  // namespace

std::array<std::uint8_t, 256> HuffmanCodeLengths(const std::array<std::uint64_t, 256>& counts) {
    // One more symbol, counted once, takes one of the longest codes: so that
    // no real code is all ones, which JPEG reserves.
    std::vector<std::uint64_t> withReserved(counts.begin(), counts.end());
    withReserved.push_back(1);
    const std::vector<int> lengths = unlimitedLengths(withReserved);

    // How many codes of each length; then, while any is longer than 16 bits,
    // two of the longest become one a bit shorter and one shorter code
    // splits in two, which keeps the code complete.
    const int longest = *std::max_element(lengths.begin(), lengths.end());
    std::vector<int> perLength(static_cast<std::size_t>(std::max(longest, kMaxCodeLength)) + 1, 0);
    for (const int length : lengths) {
        if (length > 0) ++perLength[static_cast<std::size_t>(length)];
    }
    for (int i = longest; i > kMaxCodeLength; --i) {
        while (perLength[static_cast<std::size_t>(i)] > 0) {
            int j = i - 2;
            while (perLength[static_cast<std::size_t>(j)] == 0) --j;
            perLength[static_cast<std::size_t>(i)] -= 2;
            ++perLength[static_cast<std::size_t>(i) - 1];
            perLength[static_cast<std::size_t>(j) + 1] += 2;
            --perLength[static_cast<std::size_t>(j)];
        }
    }
    // The reserved symbol gives up one of the longest codes.
    int last = kMaxCodeLength;
    while (last > 0 && perLength[static_cast<std::size_t>(last)] == 0) --last;
    if (last > 0) --perLength[static_cast<std::size_t>(last)];

    // Lengths go out again in the order of the unlimited code, shortest
    // first and, among codes of one length, the most frequent first: the
    // limiting may have split them over two lengths.
    std::vector<int> order;
    for (int s = 0; s < kSymbols; ++s) {
        if (lengths[static_cast<std::size_t>(s)] > 0) order.push_back(s);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto left = static_cast<std::size_t>(a);
        const auto right = static_cast<std::size_t>(b);
        if (lengths[left] != lengths[right]) return lengths[left] < lengths[right];
        return counts[left] > counts[right];
    });
    std::array<std::uint8_t, 256> result{};
    std::size_t at = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
        for (int n = 0; n < perLength[static_cast<std::size_t>(length)] && at < order.size(); ++n) {
            result[static_cast<std::size_t>(order[at++])] = static_cast<std::uint8_t>(length);
        }
    }
    return result;
}

}  // namespace cjpeg
