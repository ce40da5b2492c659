/*
 * Keeps the counts of a run, fed one image at a time through Tally::Add, which does not notice a
 * repeat, and derives the exit status from them.
 */
#include "app/cli/tally.hpp"

namespace cli {

std::string_view OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Compressed: return "compressed";
        case Outcome::AlreadyCompressed: return "already compressed";
        case Outcome::NotSmaller: return "not smaller";
        case Outcome::Failed:
        case Outcome::FileFailed: return "failed";
        case Outcome::NotDone: return "not done";
        case Outcome::Restored: return "restored";
        case Outcome::NothingToRestore: return "nothing to restore";
    }
    // Reached only by a value outside the enumeration.
    return "failed";
}

void Tally::Add(const Finished& image) {
    ++images;
    // Sizes are added whatever the outcome: an image that kept its size leaves the bytes saved
    // alone but lowers the percentage.
    bytesBefore += image.before;
    bytesAfter += image.after;
    switch (image.outcome) {
        case Outcome::AlreadyCompressed:
            // Counted twice, so leave alreadyCompressed out when adding the outcomes up to images.
            ++alreadyCompressed;
            ++compressed;
            break;
        case Outcome::Compressed: ++compressed; break;
        case Outcome::NotSmaller: ++notSmaller; break;
        case Outcome::Failed:
        case Outcome::FileFailed: ++failed; break;
        case Outcome::NotDone: ++notDone; break;
        case Outcome::Restored: ++restored; break;
        case Outcome::NothingToRestore: ++nothingToRestore; break;
    }
}

int ExitStatus(const Tally& tally, std::optional<int> stopSignal) {
    // A signal outranks failed images: SIGINT, number 2, gives 130.
    if (stopSignal) return 128 + *stopSignal;
    return tally.failed > 0 || tally.notDone > 0 || tally.missingPaths > 0 ? 1 : 0;
}

}  // namespace cli
