/*
 * Checks that an image's format is told from its first bytes, on byte lists, on files whose names
 * often contradict their content, and on files too short or missing. The first two tests compare
 * the format's name, which is empty for an unknown one. A file that cannot be opened is unknown
 * too, and is the one case that leaves a line in the log.
 */
#include "app/img/format.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(DetectBytesFormat, ReadsTheLeadingSignature) {
    // Three bytes of a PNG signature are not enough, while a GIF is known by "GIF8" without the
    // rest of its version.
    const struct {
        std::string_view name;
        std::vector<std::uint8_t> head;
        std::string_view want;
    } cases[] = {
        {"png", {0x89, 'P', 'N', 'G'}, "png"},
        {"jpeg", {0xFF, 0xD8, 0x00, 0x00}, "jpg"},
        {"gif87a", {'G', 'I', 'F', '8'}, "gif"},
        {"gif7 is not", {'G', 'I', 'F', '7'}, ""},
        {"bmp", {'B', 'M', 0, 0}, "bmp"},
        {"three bytes", {0x89, 'P', 'N'}, ""},
        {"empty", {}, ""},
        {"utf-8 bom", {0xEF, 0xBB, 0xBF, '<'}, ""},
        {"text", {'h', 'e', 'l', 'l'}, ""},
        {"png in lower case", {0x89, 'p', 'n', 'g'}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img::FormatName(img::DetectBytesFormat(c.head)), c.want);
    }
}

TEST(DetectFileFormat, GoesByContentNotByName) {
    const TempDir dir;
    // The row for bm4.bin gives its length, 4, because a plain literal would end at the first zero
    // byte and leave just "BM".
    const struct {
        std::string name;
        std::string content;
        std::string_view want;
    } cases[] = {
        {"x.png", "\xFF\xD8\xFF\xE0 a jpeg", "jpg"},
        {"x.jpg", "\x89PNG but not \r\n\x1a\n", "png"},
        {"gif89a.png", "GIF89a...", "gif"},
        {"bm.bin", "BM", ""},  // only two bytes
        {"bm4.bin", std::string("BM\0\0", 4), "bmp"},
        {"empty.png", "", ""},
        {"three.png", "\x89PN", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / c.name, c.content);
        EXPECT_EQ(img::FormatName(img::DetectFileFormat(dir / c.name)), c.want);
    }
}

TEST(DetectFileFormat, LogsOnlyWhenTheFileCannotBeOpened) {
    const TempDir dir;
    WriteFile(dir / "short", "ab");
    const testing_support::LogCapture log;
    EXPECT_EQ(img::DetectFileFormat(dir / "missing.png"), img::ImageFormat::Unknown);
    EXPECT_EQ(img::DetectFileFormat(dir / "short"), img::ImageFormat::Unknown);
    EXPECT_EQ(log.Count("!!!DetectFormat open " + (dir / "missing.png") + ": no such file or directory"), 1);
    // Counted without a path, so a line about the short file would raise it to two.
    EXPECT_EQ(log.Count("!!!DetectFormat"), 1);
    EXPECT_EQ(log.Count("ERRO"), 1);
}

}  // namespace
