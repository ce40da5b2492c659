#include "tools/pngquant-mod/palette_order.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <vector>

#include "tools/pngquant-mod/png_encode.hpp"

namespace pngquant_mod {

namespace {

constexpr std::size_t kEntryLimit = 256;

// An order lists old entries in the order they are to have.
using Order = std::vector<std::uint8_t>;

// Orders are ranked on a sample of the filtered rows: the whole image when
// small, otherwise bands of rows about as long as deflate's window spread over
// it, a sixteenth of the image in all but never less than kSampleFloor.
constexpr std::size_t kBandBytes = std::size_t{32} << 10;
constexpr std::size_t kSampleFloor = std::size_t{128} << 10;
constexpr std::size_t kSampleShare = 16;
// Two rounds: a middle level for every order and filter, then a thorough
// one for the few that the first puts within kRecheckPerMille (thousandths)
// of its best, the tidied order unfiltered always among them. The middle
// level misjudges some that only a thorough parse tells apart (a picture
// whose own order, unfiltered, deflates best once matches are long).
constexpr int kTrialLevel = 6;
constexpr int kRecheckLevel = 10;
constexpr std::size_t kRecheckPerMille = 20;
constexpr std::size_t kRecheckCount = 3;
// Within this share (thousandths) of the tidied order unfiltered, a ranking
// on a sample at a quick level does not settle which is smaller.
constexpr std::size_t kClearLeadPerMille = 50;

constexpr std::array kRowFilters = {RowFilter::kNone, RowFilter::kSub, RowFilter::kUp, RowFilter::kAverage,
                                    RowFilter::kPaeth};

IndexedImage reordered(IndexedImage image, const Order& order) {
    std::array<std::uint8_t, kEntryLimit> newEntryOf{};
    std::vector<PaletteColor> palette;
    palette.reserve(order.size());
    for (const std::uint8_t old : order) {
        newEntryOf[old] = static_cast<std::uint8_t>(palette.size());
        palette.push_back(image.palette[old]);
    }
    image.palette = std::move(palette);
    for (std::uint8_t& index : image.indices) index = newEntryOf[index];
    return image;
}

// The order with its translucent entries moved first, each part as it was.
Order translucentFirst(const IndexedImage& image, Order order) {
    std::stable_partition(order.begin(), order.end(), [&](std::uint8_t old) { return image.palette[old].alpha < 255; });
    return order;
}

Order identity(std::size_t size) {
    Order order(size);
    std::iota(order.begin(), order.end(), std::uint8_t{0});
    return order;
}

Order byLuma(const IndexedImage& image) {
    // Rec. 601 weights in integers; the order only needs to be stable and monotone.
    const auto luma = [](const PaletteColor& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; };
    Order order = identity(image.palette.size());
    std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) {
        const PaletteColor& first = image.palette[a];
        const PaletteColor& second = image.palette[b];
        if (luma(first) != luma(second)) return luma(first) < luma(second);
        return first.alpha < second.alpha;
    });
    return order;
}

Order byFirstUse(const IndexedImage& image) {
    std::array<bool, kEntryLimit> seen{};
    Order order;
    for (const std::uint8_t index : image.indices) {
        if (seen[index]) continue;
        seen[index] = true;
        order.push_back(index);
        if (order.size() == image.palette.size()) break;
    }
    return order;
}

// A path through the colours: from the darkest, each step to the nearest
// entry not yet taken (squared distance over red, green, blue and alpha).
Order nearestColours(const IndexedImage& image) {
    const std::size_t size = image.palette.size();
    const Order luma = byLuma(image);
    Order order{luma.front()};
    std::vector<bool> placed(size, false);
    placed[luma.front()] = true;
    const auto distance = [&](std::size_t a, std::size_t b) {
        const PaletteColor& x = image.palette[a];
        const PaletteColor& y = image.palette[b];
        const auto d = [](int u, int v) { return (u - v) * (u - v); };
        return d(x.red, y.red) + d(x.green, y.green) + d(x.blue, y.blue) + d(x.alpha, y.alpha);
    };
    while (order.size() < size) {
        std::size_t best = size;
        for (std::size_t entry = 0; entry < size; ++entry) {
            if (placed[entry]) continue;
            if (best == size || distance(order.back(), entry) < distance(order.back(), best)) best = entry;
        }
        placed[best] = true;
        order.push_back(static_cast<std::uint8_t>(best));
    }
    return order;
}

// How often two entries sit side by side, across or down: a symmetric
// matrix of size * size counts, the diagonal left at 0.
class Adjacency {
public:
    explicit Adjacency(const IndexedImage& image) : size_(image.palette.size()), counts_(size_ * size_, 0) {
        const std::size_t width = image.width;
        for (std::size_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.indices.data() + y * width;
            for (std::size_t x = 0; x + 1 < width; ++x) add(row[x], row[x + 1]);
            if (y == 0) continue;
            const std::uint8_t* above = row - width;
            for (std::size_t x = 0; x < width; ++x) add(above[x], row[x]);
        }
    }
    std::uint64_t operator()(std::size_t a, std::size_t b) const { return counts_[a * size_ + b]; }
    std::size_t Size() const { return size_; }

private:
    void add(std::uint8_t a, std::uint8_t b) {
        if (a == b) return;
        ++counts_[std::size_t{a} * size_ + b];
        ++counts_[std::size_t{b} * size_ + a];
    }
    std::size_t size_;
    std::vector<std::uint64_t> counts_;
};

// Zeng's way: a chain grown from the pair that sits together most, each step
// adding at either end the entry that sits most often beside that end.
Order grownChain(const Adjacency& adjacency) {
    const std::size_t size = adjacency.Size();
    if (size <= 2) return identity(size);
    std::size_t first = 0;
    std::size_t second = 1;
    for (std::size_t a = 0; a < size; ++a) {
        for (std::size_t b = a + 1; b < size; ++b) {
            if (adjacency(a, b) > adjacency(first, second)) first = a, second = b;
        }
    }
    std::vector<bool> placed(size, false);
    placed[first] = placed[second] = true;
    // The chain is kept as front entries (reversed) and back entries.
    std::vector<std::uint8_t> front{static_cast<std::uint8_t>(first)};
    std::vector<std::uint8_t> back{static_cast<std::uint8_t>(second)};
    while (front.size() + back.size() < size) {
        std::size_t best = size;
        bool atFront = false;
        std::uint64_t bestCount = 0;
        for (std::size_t entry = 0; entry < size; ++entry) {
            if (placed[entry]) continue;
            const std::uint64_t toFront = adjacency(entry, front.back());
            const std::uint64_t toBack = adjacency(entry, back.back());
            if (best == size || std::max(toFront, toBack) > bestCount) {
                best = entry;
                atFront = toFront > toBack;
                bestCount = std::max(toFront, toBack);
            }
        }
        placed[best] = true;
        (atFront ? front : back).push_back(static_cast<std::uint8_t>(best));
    }
    Order order(front.rbegin(), front.rend());
    order.insert(order.end(), back.begin(), back.end());
    return order;
}

// Battiato's way: links between entries taken strongest first, as long as
// every entry keeps at most two and no loop closes; the paths that result,
// one after the other, each from its lowest entry's end.
Order joinedPaths(const Adjacency& adjacency) {
    const std::size_t size = adjacency.Size();
    struct Link {
        std::uint64_t count;
        std::uint8_t a;
        std::uint8_t b;
    };
    std::vector<Link> links;
    for (std::size_t a = 0; a < size; ++a) {
        for (std::size_t b = a + 1; b < size; ++b) {
            if (adjacency(a, b) > 0) {
                links.push_back(Link{adjacency(a, b), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
            }
        }
    }
    std::stable_sort(links.begin(), links.end(), [](const Link& x, const Link& y) { return x.count > y.count; });
    std::vector<std::size_t> root(size);
    std::iota(root.begin(), root.end(), std::size_t{0});
    const auto find = [&](std::size_t entry) {
        while (root[entry] != entry) entry = root[entry] = root[root[entry]];
        return entry;
    };
    std::vector<std::vector<std::uint8_t>> neighbours(size);
    for (const Link& link : links) {
        if (neighbours[link.a].size() == 2 || neighbours[link.b].size() == 2) continue;
        const std::size_t rootA = find(link.a);
        const std::size_t rootB = find(link.b);
        if (rootA == rootB) continue;
        root[rootA] = rootB;
        neighbours[link.a].push_back(link.b);
        neighbours[link.b].push_back(link.a);
    }
    Order order;
    std::vector<bool> placed(size, false);
    for (std::size_t start = 0; start < size; ++start) {
        if (placed[start] || neighbours[start].size() == 2) continue;
        std::size_t previous = size;
        for (std::size_t at = start; at != size;) {
            placed[at] = true;
            order.push_back(static_cast<std::uint8_t>(at));
            std::size_t next = size;
            for (const std::uint8_t neighbour : neighbours[at]) {
                if (neighbour != previous) next = neighbour;
            }
            previous = at;
            at = next;
        }
    }
    return order;
}

// An order improved for a filter that predicts each index by one neighbour
// (Sub: the one to the left, Up: the one above): the entries are swapped in
// pairs while that lowers the zeroth-order entropy of the differences the
// filter leaves, which is what deflate codes where matches are few (noise,
// dithering, gradients). Only entries both translucent or both opaque trade
// places, so the translucent ones stay first.
class DifferenceEntropy {
public:
    DifferenceEntropy(const IndexedImage& image, RowFilter filter)
        : size_(image.palette.size()), pairs_(size_ * size_, 0) {
        const std::size_t width = image.width;
        const bool left = filter == RowFilter::kSub;
        for (std::size_t y = left ? 0 : 1; y < image.height; ++y) {
            const std::uint8_t* row = image.indices.data() + y * width;
            const std::uint8_t* neighbour = left ? row : row - width;
            for (std::size_t x = left ? 1 : 0; x < width; ++x) {
                ++pairs_[std::size_t{neighbour[left ? x - 1 : x]} * size_ + row[x]];
            }
        }
        // Each entry's neighbours, so that a trade looks only at the pairs it changes.
        neighbours_.resize(size_);
        for (std::size_t a = 0; a < size_; ++a) {
            for (std::size_t b = 0; b < size_; ++b) {
                const std::uint64_t after = pairs_[a * size_ + b];
                const std::uint64_t before = pairs_[b * size_ + a];
                if (a != b && (after > 0 || before > 0)) neighbours_[a].push_back(Neighbour{b, after, before});
            }
        }
    }

    Order Refined(const IndexedImage& image, Order order) {
        position_.assign(size_, 0);
        for (std::size_t at = 0; at < size_; ++at) position_[order[at]] = static_cast<std::uint8_t>(at);
        counts_.fill(0);
        for (std::size_t a = 0; a < size_; ++a) {
            for (std::size_t b = 0; b < size_; ++b) counts_[difference(a, b)] += pairs_[a * size_ + b];
        }
        score_ = 0.0;
        for (const std::uint64_t count : counts_) score_ += information(count);
        for (std::size_t pass = 0; pass < kRefinePasses; ++pass) {
            bool improved = false;
            for (std::size_t i = 0; i + 1 < size_; ++i) {
                for (std::size_t j = i + 1; j < std::min(size_, i + 1 + kReach); ++j) {
                    const bool iClear = image.palette[order[i]].alpha < 255;
                    if (iClear != (image.palette[order[j]].alpha < 255)) continue;
                    const double before = score_;
                    swap(order, i, j);
                    if (score_ + 1e-6 * std::abs(before) < before) {
                        improved = true;
                    } else {
                        swap(order, i, j);
                        score_ = before;
                    }
                }
            }
            if (!improved) break;
        }
        return order;
    }

private:
    static constexpr std::size_t kRefinePasses = 3;
    // Trades only between entries at most this far apart: the orders tried
    // already put most colours near where they belong, and each trade costs
    // a look at both entries' neighbours.
    static constexpr std::size_t kReach = 16;

    // count * log2(count): the sum over differences, less the total's, is
    // minus the bits an order-0 code needs; larger is better, so scored negated.
    static double information(std::uint64_t count) {
        return count == 0 ? 0.0 : -static_cast<double>(count) * std::log2(static_cast<double>(count));
    }

    std::uint8_t difference(std::size_t a, std::size_t b) const {
        return static_cast<std::uint8_t>(position_[b] - position_[a]);
    }

    void move(std::size_t a, std::size_t b, std::uint64_t pairs, bool add) {
        if (pairs == 0) return;
        std::uint64_t& count = counts_[difference(a, b)];
        score_ -= information(count);
        count = add ? count + pairs : count - pairs;
        score_ += information(count);
    }

    // Takes out or puts back every pair of entry p or q with another entry
    // (an entry beside itself differs by 0 wherever it sits).
    void touching(std::size_t p, std::size_t q, bool add) {
        for (const Neighbour& n : neighbours_[p]) {
            move(p, n.entry, n.after, add);
            move(n.entry, p, n.before, add);
        }
        for (const Neighbour& n : neighbours_[q]) {
            if (n.entry == p) continue;
            move(q, n.entry, n.after, add);
            move(n.entry, q, n.before, add);
        }
    }

    void swap(Order& order, std::size_t i, std::size_t j) {
        const std::size_t p = order[i];
        const std::size_t q = order[j];
        touching(p, q, false);
        std::swap(order[i], order[j]);
        std::swap(position_[p], position_[q]);
        touching(p, q, true);
    }

    // Another entry and how often it follows or precedes this one.
    struct Neighbour {
        std::size_t entry;
        std::uint64_t after;
        std::uint64_t before;
    };

    std::size_t size_;
    std::vector<std::uint64_t> pairs_;
    std::vector<std::vector<Neighbour>> neighbours_;
    std::vector<std::uint8_t> position_;
    std::array<std::uint64_t, kEntryLimit> counts_{};
    double score_ = 0.0;
};

// Rows [begin, end) of the image.
struct Band {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

std::vector<Band> sampleOf(const IndexedImage& image, std::size_t rowBytes) {
    const std::size_t total = rowBytes * image.height;
    if (total <= kSampleFloor) return {Band{0, image.height}};
    const std::size_t count = std::max(kSampleFloor, total / kSampleShare) / kBandBytes;
    const std::size_t bandRows = std::max<std::size_t>(1, kBandBytes / rowBytes);
    std::vector<Band> bands;
    for (std::size_t k = 0; k < count; ++k) {
        const auto begin = static_cast<std::uint32_t>(image.height * k / count);
        const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(image.height, begin + bandRows));
        if (!bands.empty() && begin < bands.back().end) continue;
        bands.push_back(Band{begin, end});
    }
    return bands;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// Ranks orders by the deflated size of a sample of their rows under each
// row filter.
class Trial {
public:
    explicit Trial(const IndexedImage& image)
        : image_(image),
          bitDepth_(BitDepthFor(image.palette.size())),
          rowBytes_(PackedRowBytes(image.width, bitDepth_)),
          bands_(sampleOf(image, rowBytes_ + 1)),
          quick_(libdeflate_alloc_compressor(kTrialLevel)),
          thorough_(libdeflate_alloc_compressor(kRecheckLevel)) {
        if (!quick_ || !thorough_) throw std::bad_alloc();
        for (const Band& band : bands_) sampleBytes_ += std::size_t{band.end - band.begin} * (rowBytes_ + 1);
    }

    // What order costs under each of kRowFilters at kTrialLevel, scaled to
    // the whole image.
    using Costs = std::array<std::size_t, kRowFilters.size()>;
    Costs Rank(const Order& order) {
        filterSample(order);
        Costs costs{};
        for (std::size_t f = 0; f < kRowFilters.size(); ++f) costs[f] = scaled(deflatedSize(*quick_, filteredRows_[f]));
        return costs;
    }

    // What order costs under kRowFilters[filter] at kRecheckLevel, scaled.
    std::size_t Recheck(const Order& order, std::size_t filter) {
        filterSample(order);
        return scaled(deflatedSize(*thorough_, filteredRows_[filter]));
    }

private:
    void filterSample(const Order& order) {
        std::array<std::uint8_t, kEntryLimit> newEntryOf{};
        for (std::size_t entry = 0; entry < order.size(); ++entry) {
            newEntryOf[order[entry]] = static_cast<std::uint8_t>(entry);
        }
        for (std::vector<std::uint8_t>& rows : filteredRows_) rows.clear();
        std::vector<std::uint8_t> indices(image_.width);
        std::vector<std::uint8_t> current(rowBytes_);
        std::vector<std::uint8_t> previous(rowBytes_);
        const auto pack = [&](std::uint32_t y, std::vector<std::uint8_t>& out) {
            const std::uint8_t* row = image_.indices.data() + std::size_t{y} * image_.width;
            for (std::size_t x = 0; x < image_.width; ++x) indices[x] = newEntryOf[row[x]];
            PackRow(indices, bitDepth_, out);
        };
        for (const Band& band : bands_) {
            if (band.begin > 0) {
                pack(band.begin - 1, previous);
            } else {
                std::fill(previous.begin(), previous.end(), std::uint8_t{0});
            }
            for (std::uint32_t y = band.begin; y < band.end; ++y) {
                pack(y, current);
                for (std::size_t f = 0; f < kRowFilters.size(); ++f) {
                    std::vector<std::uint8_t>& out = filteredRows_[f];
                    out.push_back(static_cast<std::uint8_t>(kRowFilters[f]));
                    out.resize(out.size() + rowBytes_);
                    FilterRow(kRowFilters[f], current, previous, std::span(out).last(rowBytes_));
                }
                std::swap(current, previous);
            }
        }
    }

    std::size_t scaled(std::size_t bytes) const {
        return static_cast<std::size_t>(static_cast<double>(bytes) *
                                        static_cast<double>((rowBytes_ + 1) * image_.height) /
                                        static_cast<double>(sampleBytes_));
    }

    std::size_t deflatedSize(libdeflate_compressor& compressor, const std::vector<std::uint8_t>& rows) {
        output_.resize(libdeflate_deflate_compress_bound(&compressor, rows.size()));
        return libdeflate_deflate_compress(&compressor, rows.data(), rows.size(), output_.data(), output_.size());
    }
    const IndexedImage& image_;
    int bitDepth_;
    std::size_t rowBytes_;
    std::vector<Band> bands_;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> quick_;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> thorough_;
    std::size_t sampleBytes_ = 0;
    std::array<std::vector<std::uint8_t>, kRowFilters.size()> filteredRows_;
    std::vector<std::uint8_t> output_;
};

}  // namespace

IndexedImage Tidied(IndexedImage image) {
    std::array<bool, kEntryLimit> used{};
    for (const std::uint8_t index : image.indices) used[index] = true;
    // Each used entry's first twin among the used ones stands for it.
    std::array<std::uint8_t, kEntryLimit> twin{};
    Order order;
    for (std::size_t entry = 0; entry < image.palette.size(); ++entry) {
        if (!used[entry]) continue;
        const auto first = std::find_if(order.begin(), order.end(),
                                        [&](std::uint8_t kept) { return image.palette[kept] == image.palette[entry]; });
        if (first != order.end()) {
            twin[entry] = *first;
            continue;
        }
        twin[entry] = static_cast<std::uint8_t>(entry);
        order.push_back(static_cast<std::uint8_t>(entry));
    }
    for (std::uint8_t& index : image.indices) index = twin[index];
    order = translucentFirst(image, std::move(order));
    return reordered(std::move(image), order);
}

OrderedImage OrderedForDeflate(IndexedImage image) {
    image = Tidied(std::move(image));
    if (image.palette.size() <= 1 || image.indices.empty())
        return OrderedImage{std::move(image), RowFilter::kNone, true};
    const Adjacency adjacency(image);
    std::vector<Order> orders{identity(image.palette.size()), byLuma(image),          byFirstUse(image),
                              grownChain(adjacency),          joinedPaths(adjacency), nearestColours(image)};
    // Translucent entries first in every order: the transparency list then
    // ends at the last of them, as short as it can be.
    for (Order& order : orders) order = translucentFirst(image, std::move(order));

    Trial trial(image);
    struct Candidate {
        std::size_t order = 0;
        std::size_t filter = 0;
        std::size_t bytes = 0;
    };
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        const auto earlier = orders.begin() + static_cast<std::ptrdiff_t>(k);
        if (std::find(orders.begin(), earlier, orders[k]) != earlier) continue;
        const Trial::Costs costs = trial.Rank(orders[k]);
        for (std::size_t f = 0; f < costs.size(); ++f) candidates.push_back(Candidate{k, f, costs[f]});
    }
    // The leader so far, if filtered, once more with its entries traded for
    // fewer distinct differences: those Up leaves for Up, those Sub leaves
    // for the rest (Average and Paeth predict from the left neighbour too).
    const auto leading = std::min_element(candidates.begin(), candidates.end(),
                                          [](const Candidate& a, const Candidate& b) { return a.bytes < b.bytes; });
    const RowFilter leadingFilter = kRowFilters[leading->filter];
    if (leadingFilter != RowFilter::kNone) {
        const RowFilter neighbour = leadingFilter == RowFilter::kUp ? RowFilter::kUp : RowFilter::kSub;
        Order refined = DifferenceEntropy(image, neighbour).Refined(image, orders[leading->order]);
        if (std::find(orders.begin(), orders.end(), refined) == orders.end()) {
            orders.push_back(std::move(refined));
            const Trial::Costs costs = trial.Rank(orders.back());
            for (std::size_t f = 0; f < costs.size(); ++f)
                candidates.push_back(Candidate{orders.size() - 1, f, costs[f]});
        }
    }
    // The tidied order unfiltered stays first and wins ties: it is what a
    // choice has to beat.
    std::stable_sort(candidates.begin() + 1, candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.bytes < b.bytes; });
    const std::size_t leader = std::min(candidates.front().bytes, candidates[1].bytes);
    candidates.erase(
        std::remove_if(candidates.begin() + 1, candidates.end(),
                       [&](const Candidate& c) { return c.bytes > leader + leader * kRecheckPerMille / 1000; }),
        candidates.end());
    if (candidates.size() > kRecheckCount) candidates.resize(kRecheckCount);
    Candidate best;
    std::size_t tidiedUnfiltered = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const std::size_t bytes = trial.Recheck(orders[candidates[c].order], candidates[c].filter);
        if (c == 0) tidiedUnfiltered = bytes;
        if (c == 0 || bytes < best.bytes) best = Candidate{candidates[c].order, candidates[c].filter, bytes};
    }
    const std::size_t bestOrder = best.order;
    const std::size_t bestFilter = best.filter;
    const bool settled =
        (bestOrder == 0 && bestFilter == 0) || best.bytes + best.bytes * kClearLeadPerMille / 1000 < tidiedUnfiltered;
    return OrderedImage{reordered(std::move(image), orders[bestOrder]), kRowFilters[bestFilter], settled};
}

}  // namespace pngquant_mod
