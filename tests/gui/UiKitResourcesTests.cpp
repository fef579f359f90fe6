/*
 * Checks the fonts embedded in the program and the typeface table built from them. The first test
 * walks the resource group's records in index order against an expected list. It checks each
 * record's id, file name, extension, size, opening sfnt bytes and final byte, and that its
 * file-name lookup returns the same record. `findGroup` is then matched by exact, case-sensitive
 * group name. The last test builds a `Fonts` object and checks that its `typefaces` map holds
 * exactly one Inter face per `Name`, with the style matching that name.
 */
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/Resources.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
namespace Embedded = InstallerCore::Resources::Fonts;
using OnlineInstaller::Core::Laf::Fonts;

struct ExpectedRecord
{
    const char* id;
    const char* fileName;
    std::size_t size;
};

TEST(EmbeddedFonts, GroupListsTheFourFacesInIdOrder)
{
    const ExpectedRecord expected[] = {
        {"inter_light_300", "Inter-Light_300.ttf", 288089},
        {"inter_medium_500", "Inter-Medium_500.ttf", 292141},
        {"inter_regular_400", "Inter-Regular_400.ttf", 287929},
        {"inter_semibold_600", "Inter-SemiBold_600.ttf", 293029},
    };
    const auto& dir = Embedded::get();
    // Both the ordered list and the file-name index hold exactly the four expected faces, so a
    // fifth font or a missing one fails before the loop.
    ASSERT_EQ(dir.resources.size(), std::size(expected));
    ASSERT_EQ(dir.byFileName.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(expected[i].id);
        const auto* record = dir.resources[i];
        EXPECT_EQ(record->id, expected[i].id);
        EXPECT_EQ(record->fileName, expected[i].fileName);
        EXPECT_EQ(record->extension, "ttf");
        // ASSERT rather than EXPECT, because the byte checks below read `data[size - 1]` and rely
        // on the size being right.
        ASSERT_EQ(record->size, expected[i].size);
        // A whole TrueType file (sfnt version 1.0) and the terminating NUL after it.
        const unsigned char sfnt[] = {0x00, 0x01, 0x00, 0x00};
        EXPECT_EQ(0, std::memcmp(record->data, sfnt, sizeof sfnt));
        // The NUL is counted in `size`, so it sits at index size - 1; for 288089 that is byte
        // 288088.
        EXPECT_EQ(record->data[record->size - 1], 0);
        // The index by file name points at the same records as the ordered list, not at copies.
        EXPECT_EQ(dir.find(expected[i].fileName), record);
    }
    EXPECT_EQ(dir.find("Inter-Bold_700.ttf"), nullptr);
}

TEST(EmbeddedFonts, GroupsAreFoundByName)
{
    EXPECT_EQ(InstallerCore::Resources::findGroup("Fonts"), &Embedded::get());
    // Group names are matched case-sensitively, so a lowercase spelling finds nothing.
    EXPECT_EQ(InstallerCore::Resources::findGroup("fonts"), nullptr);
    EXPECT_EQ(InstallerCore::Resources::findGroup("Icons"), nullptr);
}

TEST(TypefaceTable, HoldsOneInterFacePerName)
{
    Fonts fonts;
    const std::pair<Fonts::Name, const char*> expected[] = {
        {Fonts::Name::Light, "Light"},
        {Fonts::Name::Regular, "Regular"},
        {Fonts::Name::Medium, "Medium"},
        {Fonts::Name::SemiBold, "SemiBold"},
    };
    ASSERT_EQ(fonts.typefaces.size(), std::size(expected));
    for (const auto& [name, style] : expected)
    {
        SCOPED_TRACE(style);
        const auto& typeface = fonts.typefaces.at(name);
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), "Inter");
        EXPECT_EQ(typeface->getStyle(), style);
    }
    // Values next to the four keyed names make `at()` throw `std::out_of_range`, which shows the
    // map holds no extra entries.
    EXPECT_THROW(fonts.typefaces.at(static_cast<Fonts::Name>(4)), std::out_of_range);
    EXPECT_THROW(fonts.typefaces.at(static_cast<Fonts::Name>(-1)), std::out_of_range);
}
} // namespace
