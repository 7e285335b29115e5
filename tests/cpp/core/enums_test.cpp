// Result messages, the stored numbers of the enumerations, and the version
// constants (the library version against pyproject.toml).
#include "core/enums.hpp"
#include "core/headers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace zantic::core;

// These tests pin values that other code and stored files rely on: the number and text of every
// result code, selected numbers of the format enumerations, and two separate versions. The result
// table does double duty, since a row's index is the number its code must have and its text is
// what translate_result must return. The version test compares the library's string with one
// parsed straight from pyproject.toml, so a mismatch between the two shows up here.
TEST(ResultMessages, EveryCodeHasItsExactText) {
    const std::vector<std::pair<EResult, std::string_view>> cases = {
        {EResult::Success, "Success"},
        {EResult::ReadError, "Read error"},
        {EResult::WriteError, "Write error"},
        {EResult::InvalidMagicNumber, "Invalid magic number"},
        {EResult::InvalidVersionNumber, "Invalid version number"},
        {EResult::InvalidChecksumType, "Invalid checksum type"},
        {EResult::InvalidBlockType, "Invalid block type"},
        {EResult::InvalidCompressionType, "Invalid compression type"},
        {EResult::InvalidMetadataEncodingType, "Invalid metadata encoding type"},
        {EResult::InvalidGCodeEncodingType, "Invalid gcode encoding type"},
        {EResult::DataCompressionError, "Data compression error"},
        {EResult::DataUncompressionError, "Data uncompression error"},
        {EResult::MetadataEncodingError, "Metadata encoding error"},
        {EResult::MetadataDecodingError, "Metadata decoding error"},
        {EResult::GCodeEncodingError, "GCode encoding error"},
        {EResult::GCodeDecodingError, "GCode decoding error"},
        {EResult::BlockNotFound, "Block not found"},
        {EResult::InvalidChecksum, "Invalid checksum"},
        {EResult::InvalidThumbnailFormat, "Invalid thumbnail format"},
        {EResult::InvalidThumbnailWidth, "Invalid thumbnail width"},
        {EResult::InvalidThumbnailHeight, "Invalid thumbnail height"},
        {EResult::InvalidThumbnailDataSize, "Invalid thumbnail data size"},
        {EResult::InvalidBinaryGCodeFile, "Invalid binary GCode file"},
        {EResult::InvalidAsciiGCodeFile, "Invalid ascii GCode file"},
        {EResult::InvalidSequenceOfBlocks, "Invalid sequence of blocks"},
        {EResult::InvalidBuffer, "Invalid buffer"},
        {EResult::AlreadyBinarized, "Already binarized"},
        {EResult::MissingPrinterMetadata, "Missing printer metadata"},
        {EResult::MissingPrintMetadata, "Missing print metadata"},
        {EResult::MissingSlicerMetadata, "Missing slicer metadata"},
    };
    // The count has to be checked apart from the loop: a row missing in the middle shifts the
    // later indexes, but a row missing at the end would go unnoticed.
    ASSERT_EQ(cases.size(), 30u);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Rows must stay in numeric order. BlockNotFound, for example, is the seventeenth row, so
        // its index and its number are both 16.
        EXPECT_EQ(static_cast<size_t>(cases[i].first), i) << "numbering changed at " << cases[i].second;
        EXPECT_EQ(translate_result(cases[i].first), cases[i].second);
    }
}

TEST(ResultMessages, OutOfRangeValuesGiveAnEmptyView) {
    // The last code is 29, so 30 is the first value past the table and 65535 the largest a
    // uint16_t can hold.
    for (uint16_t value : {uint16_t{30}, uint16_t{31}, uint16_t{1000}, uint16_t{65535}}) {
        const std::string_view message = translate_result(static_cast<EResult>(value));
        EXPECT_TRUE(message.empty()) << value;
        EXPECT_EQ(message.size(), 0u);
    }
}

// The fixtures write these same numbers by hand as block types, so renumbering an enumeration
// would also break files built there.
TEST(FormatEnumerations, StoredNumbersAreFixed) {
    EXPECT_EQ(static_cast<uint16_t>(EChecksumType::CRC32), 1);
    EXPECT_EQ(static_cast<uint16_t>(EBlockType::GCode), 1);
    EXPECT_EQ(static_cast<uint16_t>(EBlockType::SlicerMetadata), 2);
    EXPECT_EQ(static_cast<uint16_t>(EBlockType::PrinterMetadata), 3);
    EXPECT_EQ(static_cast<uint16_t>(EBlockType::PrintMetadata), 4);
    EXPECT_EQ(static_cast<uint16_t>(EBlockType::Thumbnail), 5);
    EXPECT_EQ(static_cast<uint16_t>(ECompressionType::Heatshrink_12_4), 3);
    EXPECT_EQ(static_cast<uint16_t>(EGCodeEncodingType::MeatPackComments), 2);
    EXPECT_EQ(static_cast<uint16_t>(EThumbnailFormat::QOI), 2);
}

// The package version as pyproject.toml states it in its [project] table,
// read here independently of the build's own reading.
static std::string pyproject_version() {
    // If the file can't be opened, the first getline fails and the function returns the empty
    // string.
    std::ifstream file(ZANTIC_PYPROJECT);
    std::string line;
    bool in_project = false;
    while (std::getline(file, line)) {
        // Every table header resets the flag, so a version key in a later table is not picked up.
        // The line must equal [project] exactly.
        if (!line.empty() && line[0] == '[')
            in_project = line == "[project]";
        const std::string key = "version = \"";
        // The key is 11 characters long. For version = "1.2.3" the closing quote is at index 16,
        // so the value is the 16 - 11 = 5 characters from index 11.
        if (in_project && line.compare(0, key.size(), key) == 0)
            return line.substr(key.size(), line.find('"', key.size()) - key.size());
    }
    return "";
}

TEST(Versions, FormatAndLibraryVersions) {
    EXPECT_EQ(zantic_version(), 1u);
    EXPECT_EQ(FileHeader{}.version, zantic_version());
    const std::string expected = pyproject_version();
    // Stops here when nothing was parsed, so that a failed lookup is not reported as a version
    // mismatch.
    ASSERT_FALSE(expected.empty()) << "no version in " << ZANTIC_PYPROJECT;
    EXPECT_EQ(version(), expected);
}
