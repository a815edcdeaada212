// The trophy queries and icons on a set made the real way, checked against Python's ElementTree
// reading the same files.

#include <cstring>
#include <functional>
#include <sstream>
#include <fmt/format.h>
#include "core/emulator_settings.h"
#include "core/libraries/np/np_trophy.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/trophy_pack_builder.h"
#include "trophy_set_fixture.h"

namespace NpTrophyTest {
namespace {

namespace fs = std::filesystem;
using namespace Libraries::Np::NpTrophy;

// Splits on whitespace, so an empty field would vanish and shift the ones after it. The leading
// 'x' on texts prevents that: an empty title is still the word x.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

/// The oracle's line that starts with the given words.
std::vector<std::string> OracleLine(const std::string& report, const std::string& prefix) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        // The space added to the prefix keeps "trophy 1" from matching the line of trophy 10.
        // Searching with rfind from position 0 can match only at the start of the line.
        if (line.rfind(prefix + " ", 0) == 0) {
            return Words(line);
        }
    }
    // The failure is recorded but the test runs on, so callers assert the number of words before
    // they index into the result.
    ADD_FAILURE() << "the oracle printed no line " << prefix << " in:\n" << report;
    return {};
}

/// A field as the oracle prints texts: 'x' and the hex of its bytes up to the first zero.
std::string Hex(const char* field, std::size_t width) {
    std::string out = "x";
    // Stops at the width of the field as well as at a zero, because a title that fills its field
    // has no terminator.
    for (std::size_t i = 0; i < width && field[i] != 0; ++i) {
        // The cast keeps bytes of 0x80 and above, as in UTF-8 text, at two digits on platforms
        // where char is signed.
        out += fmt::format("{:02x}", static_cast<u8>(field[i]));
    }
    return out;
}

// Builds an output record with its size field set and 0xAB in the other bytes. A field that still
// holds 0xAB after a call was not written, which many checks in these tests rely on.
template <typename T>
T Sized() {
    T record;
    std::memset(&record, 0xAB, sizeof(record));
    record.size = sizeof(T);
    return record;
}

// Goes through a 64-bit number because a flag word may have its top bit set, and a conversion to a
// signed 32-bit number would throw for it.
u32 U(const std::string& word) {
    return static_cast<u32>(std::stoll(word));
}

class TrophyQueries : public TrophySet {};

TEST_F(TrophyQueries, GameInfoCountsAndProgressMatchElementTree) {
    MakeSet(17);
    ASSERT_TRUE(Register());
    auto details = Sized<OrbisNpTrophyGameDetails>();
    auto data = Sized<OrbisNpTrophyGameData>();
    ASSERT_EQ(sceNpTrophyGetGameInfo(context, handle, &details, &data), 0);
    const auto want = OracleLine(Oracle(""), "game");
    ASSERT_EQ(want.size(), 15u);
    // The order must follow the oracle's line: word 0 is the keyword, words 1 to 12 are these
    // figures, and words 13 and 14 are the two texts.
    const u32 got[] = {details.num_groups,        details.num_trophies,    details.num_platinum,
                       details.num_gold,          details.num_silver,      details.num_bronze,
                       data.unlocked_trophies,    data.unlocked_platinum,  data.unlocked_gold,
                       data.unlocked_silver,      data.unlocked_bronze,    data.progress_percentage};
    for (std::size_t i = 0; i < std::size(got); ++i) {
        EXPECT_EQ(got[i], U(want[1 + i])) << "field " << i;
    }
    EXPECT_EQ(Hex(details.title, sizeof(details.title)), want[13]);
    EXPECT_EQ(Hex(details.description, sizeof(details.description)), want[14]);
    // The figures the set was made with: the typeless trophies count nowhere.
    EXPECT_EQ(details.num_trophies, 50u);
    EXPECT_EQ(data.unlocked_trophies, 17u);
    EXPECT_EQ(data.progress_percentage, 34u);
    // "The Set" has 7 characters, so byte 7 must be a written terminator and not the 0xAB fill.
    EXPECT_EQ(details.title[std::strlen("The Set")], 0);
}

TEST_F(TrophyQueries, TitlesFillTheirFieldWithoutATerminatorAndLongerOnesAreCut) {
    for (const std::size_t length : {128u, 300u}) {
        SCOPED_TRACE(length);
        // The fixture is torn down and set up again by hand so that each length starts from an
        // empty directory. Files of the 128-character set must not be left for the 300-character
        // one.
        TearDown();
        fs::remove_all(root.Path());
        SetUp();
        MakeSet(0, std::string(length, 'T'));
        ASSERT_TRUE(Register());
        auto details = Sized<OrbisNpTrophyGameDetails>();
        auto data = Sized<OrbisNpTrophyGameData>();
        ASSERT_EQ(sceNpTrophyGetGameInfo(context, handle, &details, &data), 0);
        // The title field holds 128 bytes. A title of 128 fills it and one of 300 is cut to the
        // same 128, so the string is built from an explicit length instead of relying on a
        // terminator.
        EXPECT_EQ(std::string(details.title, sizeof(details.title)), std::string(128, 'T'));
        EXPECT_EQ(static_cast<u8>(details.description[0]), 'T') << "the next field follows";
        EXPECT_EQ(data.progress_percentage, 0u);
    }
}

TEST_F(TrophyQueries, GroupInfoMatchesElementTreeAndGroupMinusOneKeepsItsTexts) {
    MakeSet(30);
    ASSERT_TRUE(Register());
    const std::string report = Oracle("-1 1 2 3");
    for (const s32 group : {-1, 1, 2, 3}) {
        SCOPED_TRACE(group);
        auto details = Sized<OrbisNpTrophyGroupDetails>();
        auto data = Sized<OrbisNpTrophyGroupData>();
        ASSERT_EQ(sceNpTrophyGetGroupInfo(context, handle, group, &details, &data), 0);
        const auto want = OracleLine(report, fmt::format("group {}", group));
        ASSERT_EQ(want.size(), 15u);
        // The line begins with two words, the keyword and the group id, so the figures start at
        // word 2: 2 + 11 figures + 2 texts = 15.
        const u32 got[] = {details.num_trophies,  details.num_platinum,     details.num_gold,
                           details.num_silver,    details.num_bronze,       data.unlocked_trophies,
                           data.unlocked_platinum, data.unlocked_gold,      data.unlocked_silver,
                           data.unlocked_bronze,  data.progress_percentage};
        for (std::size_t i = 0; i < std::size(got); ++i) {
            EXPECT_EQ(got[i], U(want[2 + i])) << "field " << i;
        }
        EXPECT_EQ(details.group_id, group);
        EXPECT_EQ(data.group_id, group);
        // A dash in the report stands for a group whose texts were not found. The counts above are
        // still compared in that case, since the call fills them and succeeds without touching the
        // title.
        if (want[13] == "-") {
            EXPECT_EQ(static_cast<u8>(details.title[0]), 0xAB) << "no group matched";
        } else {
            EXPECT_EQ(Hex(details.title, sizeof(details.title)), want[13]);
            EXPECT_EQ(Hex(details.description, sizeof(details.description)), want[14]);
        }
        EXPECT_EQ(data.reserved[0], 0xAB) << "the reserved word is not written";
    }
}

TEST_F(TrophyQueries, TrophyInfoMatchesElementTreeForEveryTrophy) {
    MakeSet(9);
    ASSERT_TRUE(Register());
    const std::string report = Oracle("");
    for (s32 id = 0; id < 50; ++id) {
        SCOPED_TRACE(id);
        auto details = Sized<OrbisNpTrophyDetails>();
        auto data = Sized<OrbisNpTrophyData>();
        ASSERT_EQ(sceNpTrophyGetTrophyInfo(context, handle, id, &details, &data), 0);
        const auto want = OracleLine(report, fmt::format("trophy {}", id));
        // The nine words are the keyword, id, grade, group, hidden flag, unlocked flag, timestamp,
        // name and description.
        ASSERT_EQ(want.size(), 9u);
        EXPECT_EQ(details.trophy_id, id);
        EXPECT_EQ(details.trophy_grade, std::stoi(want[2]));
        EXPECT_EQ(details.group_id, std::stoi(want[3]));
        EXPECT_EQ(details.hidden, std::stoi(want[4]));
        EXPECT_EQ(data.trophy_id, id);
        EXPECT_EQ(data.unlocked, std::stoi(want[5]));
        EXPECT_EQ(data.timestamp, std::stoull(want[6]));
        EXPECT_EQ(Hex(details.name, sizeof(details.name)), want[7]);
        EXPECT_EQ(Hex(details.description, sizeof(details.description)), want[8]);
        EXPECT_EQ(details.reserved[0], 0xAB);
        EXPECT_EQ(data.reserved[0], 0xAB);
    }
    // The typeless trophy has grade 0; an id nobody carries, or a negative one, writes nothing.
    auto details = Sized<OrbisNpTrophyDetails>();
    auto data = Sized<OrbisNpTrophyData>();
    ASSERT_EQ(sceNpTrophyGetTrophyInfo(context, handle, 60, &details, &data), 0);
    EXPECT_EQ(details.trophy_grade, 0);
    EXPECT_EQ(data.unlocked, 1);
    for (const s32 id : {-5, 100}) {
        auto untouched = Sized<OrbisNpTrophyDetails>();
        auto untouched_data = Sized<OrbisNpTrophyData>();
        // Success does not promise a filled record: for an id without a trophy the call returns 0
        // and leaves both records alone. Even -5 is treated this way, although 128 is refused with
        // an error.
        EXPECT_EQ(sceNpTrophyGetTrophyInfo(context, handle, id, &untouched, &untouched_data), 0);
        EXPECT_EQ(untouched.trophy_id, static_cast<s32>(0xABABABAB)) << id;
        EXPECT_EQ(untouched_data.timestamp, 0xABABABABABABABABull) << id;
    }
}

TEST_F(TrophyQueries, UnlockStateBitsAndCountMatchElementTree) {
    MakeSet(33);
    ASSERT_TRUE(Register());
    OrbisNpTrophyFlagArray flags;
    std::memset(&flags, 0xFF, sizeof(flags));
    u32 count = 0;
    ASSERT_EQ(sceNpTrophyGetTrophyUnlockState(context, handle, &flags, &count), 0);
    const auto want = OracleLine(Oracle(""), "flags");
    ASSERT_EQ(want.size(), 6u);
    for (int w = 0; w < 4; ++w) {
        EXPECT_EQ(flags.flag_bits[w], U(want[1 + w])) << "word " << w;
    }
    EXPECT_EQ(count, U(want[5]));
    // The count includes trophies that are still locked: the 50 graded ones plus 60 and 200 make
    // 52. Id 200 lies past the 4 * 32 = 128 flag bits.
    EXPECT_EQ(count, 52u) << "trophy 200 counts, without a bit";
    // Word 1 covers ids 32 to 63. Trophies 32 and 33 give bits 0 and 1, and 60 gives bit 60 - 32 =
    // 28, together 0x10000003.
    EXPECT_EQ(flags.flag_bits[1], 0x1000'0003u) << "32 and 33 unlocked, 60 typeless but unlocked";

    // Without the user's file: success, all bits clear, no trophies.
    fs::remove(UserFile());
    ::Test::LogCapture log;
    // Both outputs hold old values, 7 here and the bits from the previous call, so zeros
    // afterwards prove that they are written even when the file cannot be opened.
    count = 7;
    ASSERT_EQ(sceNpTrophyGetTrophyUnlockState(context, handle, &flags, &count), 0);
    EXPECT_EQ(count, 0u);
    for (const u32 word : flags.flag_bits) {
        EXPECT_EQ(word, 0u);
    }
    EXPECT_TRUE(log.Contains("Failed to open trophy XML: "));
}

TEST_F(TrophyQueries, TheConsoleLanguageChoosesTheTexts) {
    MakeSet(0);
    for (const auto& [language, file, name] :
         {std::tuple{5, "TROP_05.XML", "Trofeo 7"}, std::tuple{31, "TROP.XML", "Trophy 7"}}) {
        SCOPED_TRACE(language);
        // Resetting and then setting the language before Register keeps the second pass from using
        // the first one's texts. Language 5 takes the file with its two-digit number, while 31
        // gets the plain TROP.XML.
        ResetForTest();
        EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(language);
        ASSERT_TRUE(Register());
        EXPECT_EQ(text_file, TextFile(file));
        auto details = Sized<OrbisNpTrophyDetails>();
        auto data = Sized<OrbisNpTrophyData>();
        ASSERT_EQ(sceNpTrophyGetTrophyInfo(context, handle, 7, &details, &data), 0);
        EXPECT_STREQ(details.name, name);
        const auto want = OracleLine(Oracle(""), "trophy 7");
        ASSERT_EQ(want.size(), 9u);
        EXPECT_EQ(Hex(details.name, sizeof(details.name)), want[7]);
    }
}

TEST_F(TrophyQueries, IconsAreTheFilesBytesWithinTheGivenSize) {
    MakeSet(3);
    ASSERT_TRUE(Register());
    const std::string icon0 = ::Test::ReadWholeFile(SetDir() / "Icons" / "ICON0.PNG");
    ASSERT_FALSE(icon0.empty());
    u64 size = 0;
    // With a null buffer the call stores the size of the file, which tells the caller how much to
    // allocate for the second call.
    ASSERT_EQ(sceNpTrophyGetGameIcon(context, handle, nullptr, &size), 0);
    EXPECT_EQ(size, icon0.size());
    // Sixteen bytes more than the icon, filled with 0xEE, show whether the copy runs past the
    // given size.
    std::string buffer(size + 16, '\xEE');
    ASSERT_EQ(sceNpTrophyGetGameIcon(context, -1, buffer.data(), &size), 0) << "handle unused";
    EXPECT_EQ(buffer.substr(0, size), icon0);
    EXPECT_EQ(buffer.substr(size), std::string(16, '\xEE'));
    EXPECT_EQ(size, icon0.size()) << "the size is left as the game set it";
    // A smaller buffer gets a prefix; nothing past it is written.
    u64 small = 10;
    std::string part(32, '\xEE');
    ASSERT_EQ(sceNpTrophyGetGameIcon(context, handle, part.data(), &small), 0);
    EXPECT_EQ(part.substr(0, 10), icon0.substr(0, 10));
    EXPECT_EQ(part.substr(10), std::string(22, '\xEE'));

    const std::vector<u8> want = IconBytes(2);
    size = 0;
    ASSERT_EQ(sceNpTrophyGetTrophyIcon(context, handle, 2, nullptr, &size), 0);
    ASSERT_EQ(size, want.size());
    std::vector<u8> got(size);
    ASSERT_EQ(sceNpTrophyGetTrophyIcon(context, handle, 2, got.data(), &size), 0);
    EXPECT_EQ(got, want);

    struct Case {
        const char* name;
        s32 trophy;
        s32 want;
    };
    // The buffer is null in these calls, so even asking for the size fails. Id 99 is in range but
    // belongs to no trophy and gets the same error as 128, whereas sceNpTrophyGetTrophyInfo
    // returns 0 for such an id.
    const Case cases[] = {
        {"locked", 4, ORBIS_NP_TROPHY_ERROR_TROPHY_NOT_UNLOCKED},
        {"negative id", -1, ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID},
        {"past 127", 128, ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID},
        {"nobody carries it", 99, ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceNpTrophyGetTrophyIcon(context, handle, c.trophy, nullptr, &size), c.want);
    }
    // Unlocked, but the pack has no picture for it.
    std::string user = ::Test::ReadWholeFile(UserFile());
    const std::string twelve = "id=\"012\"";
    // Marks trophy 12 as unlocked directly in the user's file, without an unlock call. The search
    // has to succeed, since replace throws std::out_of_range for a position past the end, so the
    // file must write its ids with three digits. The edit takes effect without a new registration.
    user.replace(user.find(twelve), twelve.size(), twelve + " unlockstate=\"true\"");
    ::Test::StoreFile(UserFile(), ::Test::Bytes(user));
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceNpTrophyGetTrophyIcon(context, handle, 12, nullptr, &size),
                  ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND);
        EXPECT_TRUE(log.Contains("Failed to open trophy icon: "));
    }

    // A context that is not registered has no icon folder.
    s32 unregistered = -1;
    ASSERT_EQ(sceNpTrophyCreateContext(&unregistered, UserId + 1, 0, 0), 0);
    EXPECT_EQ(sceNpTrophyGetGameIcon(unregistered, handle, nullptr, &size),
              ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND);
    // Without the user's file the trophy icon cannot be given.
    fs::remove(UserFile());
    // Trophy 2 gave its icon earlier in this test. The picture is still there, but whether the
    // trophy is unlocked can no longer be read.
    EXPECT_EQ(sceNpTrophyGetTrophyIcon(context, handle, 2, nullptr, &size),
              ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND);
}

TEST_F(TrophyQueries, FilesThatFailToLoadLeaveTheRecordsAsFarAsTheyWereFilled) {
    MakeSet(5);
    ASSERT_TRUE(Register());
    // A damaged user file: the title is written, the counts are not.
    ::Test::StoreFile(UserFile(), ::Test::Bytes("<trophyconf><trophy id=\"1\""));
    auto details = Sized<OrbisNpTrophyGameDetails>();
    auto data = Sized<OrbisNpTrophyGameData>();
    {
        ::Test::LogCapture log;
        ASSERT_EQ(sceNpTrophyGetGameInfo(context, handle, &details, &data), 0);
        EXPECT_TRUE(log.Contains("Failed to parse user trophy xml : "));
    }
    EXPECT_STREQ(details.title, "The Set");
    EXPECT_EQ(details.num_trophies, 0xABABABABu);
    EXPECT_EQ(data.unlocked_trophies, 0xABABABABu);

    // A file past the 16 MiB bound is refused unread.
    ::Test::StoreFile(UserFile(), std::vector<u8>((16u << 20) + 1, ' '));
    {
        ::Test::LogCapture log;
        OrbisNpTrophyFlagArray flags{};
        // The file is 16 * 1024 * 1024 + 1 = 16777217 bytes, one past the bound. The 9 must become
        // 0 although nothing was read from it.
        u32 count = 9;
        ASSERT_EQ(sceNpTrophyGetTrophyUnlockState(context, handle, &flags, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(log.Contains("larger than"));
    }

    // Without a text file nothing at all is written.
    fs::remove(text_file);
    // A fresh record is needed because the earlier call already wrote the title into this one.
    details = Sized<OrbisNpTrophyGameDetails>();
    ::Test::LogCapture log;
    ASSERT_EQ(sceNpTrophyGetGameInfo(context, handle, &details, &data), 0);
    EXPECT_TRUE(log.Contains("Failed to parse trophy xml : "));
    EXPECT_EQ(static_cast<u8>(details.title[0]), 0xAB);
}

TEST_F(TrophyQueries, ArgumentChecksComeInOrderAndWriteNothing) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    s32 unregistered = -1;
    ASSERT_EQ(sceNpTrophyCreateContext(&unregistered, UserId + 1, 0, 0), 0);
    auto gd = Sized<OrbisNpTrophyGameDetails>();
    auto gdata = Sized<OrbisNpTrophyGameData>();
    auto bad_size = Sized<OrbisNpTrophyGameData>();
    bad_size.size = 31;
    auto td = Sized<OrbisNpTrophyDetails>();
    auto tdata = Sized<OrbisNpTrophyData>();
    OrbisNpTrophyFlagArray flags{};
    u32 count = 0;
    const s32 ctx = context;
    const s32 h = handle;

    // The calls are wrapped in std::function so that functions with different arguments fit in one
    // table. They run in the loop below, not while the table is built.
    struct Case {
        const char* name;
        std::function<s32()> call;
        s32 want;
    };
    // Several rows break more than one argument at once, and the error then tells which check
    // comes first. Context 7 with a wrong record size gives invalid argument, but with a good size
    // invalid context, so the size is checked before the context is looked up. Context -1, by
    // contrast, is refused ahead of the null records.
    const Case cases[] = {
        {"game: context -1 first", [&] { return sceNpTrophyGetGameInfo(-1, -1, nullptr, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT},
        {"game: handle -1", [&] { return sceNpTrophyGetGameInfo(ctx, -1, nullptr, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE},
        {"game: null data", [&] { return sceNpTrophyGetGameInfo(ctx, h, &gd, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT},
        {"game: wrong size before the context",
         [&] { return sceNpTrophyGetGameInfo(7, h, &gd, &bad_size); },
         ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT},
        {"game: freed context", [&] { return sceNpTrophyGetGameInfo(7, h, &gd, &gdata); },
         ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT},
        {"game: handle not looked at", [&] { return sceNpTrophyGetGameInfo(ctx, 4, &gd, &gdata); },
         0},
        {"game: unregistered",
         [&] { return sceNpTrophyGetGameInfo(unregistered, h, &gd, &gdata); },
         ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED},
        {"trophy: id past 127 before the records",
         [&] { return sceNpTrophyGetTrophyInfo(ctx, h, 128, nullptr, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID},
        {"trophy: null details", [&] { return sceNpTrophyGetTrophyInfo(ctx, h, 1, nullptr, &tdata); },
         ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT},
        {"trophy: unregistered",
         [&] { return sceNpTrophyGetTrophyInfo(unregistered, h, 1, &td, &tdata); },
         ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED},
        {"state: null count before the ids",
         [&] { return sceNpTrophyGetTrophyUnlockState(-1, -1, &flags, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT},
        {"state: freed handle", [&] { return sceNpTrophyGetTrophyUnlockState(ctx, 3, &flags, &count); },
         ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE},
        {"icon: null size first", [&] { return sceNpTrophyGetGameIcon(-1, -1, nullptr, nullptr); },
         ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT},
        {"icon: context 0", [&] { u64 s = 0; return sceNpTrophyGetGameIcon(0, h, nullptr, &s); },
         ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.want);
    }
    // Several rows share gd and gdata. The one with handle 4 returns 0 and fills them, which is
    // where this 'T' comes from; td belongs to refused calls alone and must keep its fill.
    EXPECT_EQ(static_cast<u8>(gd.title[0]), 'T') << "only the successful call wrote";
    EXPECT_EQ(td.trophy_id, static_cast<s32>(0xABABABAB));
    EXPECT_EQ(flags.flag_bits[0], 0u);

    // Records the game cannot give: refused, never a fault.
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("trophy details", true, [&](::Test::BadPointer kind) {
        // Context, handle and trophy id are valid here and tdata is a proper record, so the
        // details pointer is the one thing left to refuse.
        auto* bad = static_cast<OrbisNpTrophyDetails*>(pages.Get(kind, sizeof(td)));
        EXPECT_EQ(sceNpTrophyGetTrophyInfo(ctx, h, 1, bad, &tdata),
                  ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    });
    ::Test::ForEachBadPointer("flag set", true, [&](::Test::BadPointer kind) {
        auto* bad = static_cast<OrbisNpTrophyFlagArray*>(pages.Get(kind, sizeof(flags)));
        EXPECT_EQ(sceNpTrophyGetTrophyUnlockState(ctx, h, bad, &count),
                  ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    });
    ::Test::ForEachBadPointer("icon buffer", true, [&](::Test::BadPointer kind) {
        u64 size = 64;
        EXPECT_EQ(sceNpTrophyGetGameIcon(ctx, h, pages.Get(kind, 64), &size),
                  ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    });
}

} // namespace
} // namespace NpTrophyTest
