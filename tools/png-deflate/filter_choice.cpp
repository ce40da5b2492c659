#include "tools/png-deflate/filter_choice.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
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

// Two rounds of ranking on the sample: libdeflate's quickest level for every
// filtering, then a middle one for those the first puts within
// kSecondRoundPerMille (thousandths) of its best, the file's own always among
// them. The quickest level misjudges filterings that only a thorough parse
// tells apart (an unfiltered RGBA image with long runs), the middle one much
// less.
constexpr int kFirstRoundLevel = 1;
constexpr int kSecondRoundLevel = 6;
constexpr std::size_t kSecondRoundPerMille = 30;
// The leader of the second round is deflated at the final level too when it
// comes within this of the file's own filtering there, or ahead of it.
constexpr std::size_t kFinalRoundPerMille = 5;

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
    // nullopt: the file's own filtering.
    std::optional<Filtering> filtering;
    std::size_t size = 0;
};

std::size_t withShare(std::size_t size, std::size_t perMille) { return size + size * perMille / 1000; }

}  // namespace

std::vector<std::uint8_t> DeflateWithBestFiltering(const ImageHeader& header, std::span<const std::uint8_t> rows,
                                                   Effort effort) {
    const std::vector<std::uint8_t> raw = Unfilter(header, rows);
    const std::vector<Band> sample = sampleOf(header, rows.size());
    const std::vector<std::uint8_t> ownSample = gathered(rows, sample);
    const auto sampleOfFiltering = [&](const std::optional<Filtering>& filtering) {
        return filtering ? FilterBands(header, raw, *filtering, sample) : ownSample;
    };

    // Each filtering once: two that give the same rows (a heuristic that picks
    // Sub on every row, None on a file stored unfiltered) are ranked once.
    // Hashes of the samples, so that only one is in memory at a time; a
    // collision only drops a candidate.
    const std::hash<std::string_view> hash;
    std::vector<std::size_t> seen{hash(viewOf(ownSample))};
    std::vector<Ranked> first{Ranked{std::nullopt, DeflatedSize(ownSample, kFirstRoundLevel)}};
    for (const Filtering filtering : kFilterings) {
        const std::vector<std::uint8_t> candidate = FilterBands(header, raw, filtering, sample);
        const std::size_t key = hash(viewOf(candidate));
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        first.push_back(Ranked{filtering, DeflatedSize(candidate, kFirstRoundLevel)});
    }
    std::size_t firstBest = first[0].size;
    for (const Ranked& ranked : first) firstBest = std::min(firstBest, ranked.size);

    // The file's own sample goes to the second round only against a rival
    // there: where the first round leaves none near the best, it stays.
    std::optional<Ranked> leader;
    for (const Ranked& ranked : first) {
        if (!ranked.filtering || ranked.size > withShare(firstBest, kSecondRoundPerMille)) continue;
        const std::size_t size = DeflatedSize(sampleOfFiltering(ranked.filtering), kSecondRoundLevel);
        if (!leader || size < leader->size) leader = Ranked{ranked.filtering, size};
    }

    // The file's own filtering at the final level, always: the stream is never
    // longer than the rows as they stand would make.
    std::vector<std::uint8_t> best = DeflateImageData(rows, effort);
    if (leader && leader->size <= withShare(DeflatedSize(ownSample, kSecondRoundLevel), kFinalRoundPerMille)) {
        std::vector<std::uint8_t> stream = DeflateImageData(Filter(header, raw, *leader->filtering), effort);
        if (stream.size() < best.size()) best = std::move(stream);
    }
    return best;
}

}  // namespace png_deflate
