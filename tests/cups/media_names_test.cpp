// Media-name repair: the rule on a table of names, and the walk over keyword and collection attributes that
// finds the names, repairs what a queue advertises and puts CUPS's own names back.
#include "cups/media_names.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(MediaNames, ConformingNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"na_letter_8.5x11in", "na_letter_8.5x11in"},
        {"Letter", "Letter"},
        {"na_Letter_8.5x11in", "na_letter_8.5x11in"},
        {"na_Photo Glossy_4x6in", "na_photo-glossy_4x6in"},
        {"custom_my_size_100x150mm", "custom_my-size_100x150mm"},
        {"na__8x10in", "na__8x10in"},
        {"na_-x-_8x10in", "na_-x-_8x10in"},
        {"na__Big_8x10in", "na_big_8x10in"},
        {"na_!!_8x10in", "na_size_8x10in"},
        {"na_Ab-_8x10in", "na_ab-_8x10in"},
        // An accented letter is one character, precomposed or with a combining mark.
        {"na_Caf\u00e9_8x10in", "na_caf-_8x10in"},
        {"na_Cafe\u0301_8x10in", "na_caf-_8x10in"},
        {"NA_X_Y", "NA_x_Y"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(MediaNames::conforming(name), expected) << name;
}

IPPValue collection(std::vector<IPPAttribute> members) { return IPPValue::collection(std::move(members)); }

TEST(MediaNames, RepairsAreFoundInKeywordsAndCollectionsAndPutBack) {
    const std::vector<IPPAttribute> advertised{
        IPPAttribute("media-supported", {IPPValue::keyword("na_A B_4x6in"), IPPValue::name("na_a b_4x6in"),
                                         IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "en", "na_Lang_4x6in"),
                                         IPPValue::keyword("iso_a4_210x297mm")}),
        IPPAttribute("media-col-database",
                     collection({IPPAttribute("media-size", collection({IPPAttribute("x-dimension", IPPValue::integer(20320)),
                                                                        IPPAttribute("y-dimension", IPPValue::integer(25400))})),
                                 IPPAttribute("media-size-name", IPPValue::keyword("na_Foo Bar_8x10in"))})),
        IPPAttribute("printer-name", IPPValue::name("na_Not Media_1x1in")),
    };
    const MediaNames::Repairs repairs = MediaNames::repairs(advertised);
    // Both spellings repair alike; the one met later wins.
    EXPECT_EQ(repairs, (MediaNames::Repairs{{"na_a-b_4x6in", "na_a b_4x6in"}, {"na_foo-bar_8x10in", "na_Foo Bar_8x10in"}}));

    auto repaired = MediaNames::rewrite(advertised, [](const std::string& name) { return MediaNames::conforming(name); });
    ASSERT_EQ(repaired.size(), advertised.size());
    EXPECT_EQ(repaired[0].values[0], IPPValue::keyword("na_a-b_4x6in"));
    EXPECT_EQ(repaired[0].values[1], IPPValue::name("na_a-b_4x6in"));
    EXPECT_EQ(repaired[0].values[2], advertised[0].values[2]);  // a name with a language is left alone
    EXPECT_EQ(repaired[0].values[3], IPPValue::keyword("iso_a4_210x297mm"));
    const auto& members = *repaired[1].values[0].collectionValue();
    EXPECT_EQ(members[0], advertised[1].values[0].collectionValue()->at(0));
    EXPECT_EQ(members[1], IPPAttribute("media-size-name", IPPValue::keyword("na_foo-bar_8x10in")));
    EXPECT_EQ(repaired[2], advertised[2]);

    // A job naming the repaired size reaches CUPS with the name CUPS wrote.
    const std::vector<IPPAttribute> job{IPPAttribute(
        "media-col", collection({IPPAttribute("media-size-name", IPPValue::keyword("na_foo-bar_8x10in"))}))};
    auto back = MediaNames::rewrite(job, [&](const std::string& name) {
        auto found = repairs.find(name);
        return found == repairs.end() ? name : found->second;
    });
    EXPECT_EQ(back[0].values[0].collectionValue()->at(0).values[0], IPPValue::keyword("na_Foo Bar_8x10in"));

    EXPECT_TRUE(MediaNames::repairs({IPPAttribute("media-default", IPPValue::keyword("na_letter_8.5x11in"))}).empty());
}

}  // namespace
}  // namespace tarnix
