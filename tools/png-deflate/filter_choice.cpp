#include "tools/png-deflate/filter_choice.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

#include "tools/png-deflate/filters.hpp"
#include "tools/png-deflate/image_data.hpp"
#include "tools/png-deflate/layout.hpp"

namespace png_deflate {

namespace {

// Filterings are ranked on a sample of the image: bands of rows spread over
// it, each about as long as deflate's window, an eighth of the image in all
// but never less than kSampleFloor (a smaller image is ranked whole).
constexpr std::size_t kBandBytes = std::size_t{32} << 10;
constexpr std::size_t kSampleFloor = std::size_t{128} << 10;
constexpr std::size_t kSampleShare = 8;

// A runner-up the quick deflate ranks within this share of the leader (in
// thousandths) is deflated at the final level too: the quick and the final
// compressor do not always agree on close ones.
constexpr std::size_t kCloseRunnerUpPerMille = 10;

std::vector<Band> sampleOf(const ImageHeader& header, std::size_t total) {
    if (total <= kSampleFloor) return {Band{0, total}};
    const std::size_t count = std::max(kSampleFloor, total / kSampleShare) / kBandBytes;
    std::vector<Band> bands;
    std::size_t at = 0;
    for (const Pass& pass : PassesOf(header)) {
        const auto row = static_cast<std::size_t>(pass.rowBytes + 1);
        for (std::uint64_t y = 0; y < pass.rows; ++y, at += row) {
            // Band k starts at the first row from k / count of the way.
            const std::size_t next = bands.size();
            if (!bands.empty() && bands.back().end == at && at - bands.back().begin < kBandBytes) {
                bands.back().end = at + row;
            } else if (next < count && at >= total / count * next) {
                bands.push_back(Band{at, at + row});
            }
        }
    }
    return bands;
}

std::vector<std::uint8_t> gathered(std::span<const std::uint8_t> rows, std::span<const Band> bands) {
    std::vector<std::uint8_t> out;
    for (const Band& band : bands) {
        const auto piece = rows.subspan(band.begin, band.end - band.begin);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::string_view viewOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Ranked {
    Filtering filtering = Filtering::kNone;
    std::size_t quickSize = 0;
};

}  // namespace

std::vector<std::uint8_t> DeflateWithBestFiltering(const ImageHeader& header, std::span<const std::uint8_t> rows,
                                                   Effort effort) {
    const std::vector<std::uint8_t> raw = Unfilter(header, rows);
    const std::vector<Band> sample = sampleOf(header, rows.size());
    const std::vector<std::uint8_t> ownSample = gathered(rows, sample);
    const std::size_t ownQuick = QuickDeflatedSize(ownSample);

    // Each filtering once: two that give the same rows (a heuristic that picks
    // Sub on every row, None on a file stored unfiltered) are ranked once.
    // Hashes of the samples, so that only one is in memory at a time; a
    // collision only drops a candidate.
    const std::hash<std::string_view> hash;
    std::vector<std::size_t> seen{hash(viewOf(ownSample))};
    std::vector<Ranked> ranked;
    for (const Filtering filtering : kFilterings) {
        const std::vector<std::uint8_t> candidate = FilterBands(header, raw, filtering, sample);
        const std::size_t key = hash(viewOf(candidate));
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        const std::size_t quick = QuickDeflatedSize(candidate);
        // The file's own filtering is deflated at the final level anyway:
        // only those that rank ahead of it may beat it there.
        if (quick < ownQuick) ranked.push_back(Ranked{filtering, quick});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.quickSize < b.quickSize; });

    std::vector<std::uint8_t> best = DeflateImageData(rows, effort);
    for (std::size_t place = 0; place < std::min<std::size_t>(2, ranked.size()); ++place) {
        const std::size_t leader = ranked[0].quickSize;
        if (place > 0 && ranked[place].quickSize > leader + leader * kCloseRunnerUpPerMille / 1000) break;
        std::vector<std::uint8_t> stream = DeflateImageData(Filter(header, raw, ranked[place].filtering), effort);
        if (stream.size() < best.size()) best = std::move(stream);
    }
    return best;
}

}  // namespace png_deflate
