// The directory search against a Python oracle on the same folders, and the pattern test.
#include "save_data_fixture.h"
#include <future>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;

// The match covers the whole name: "_" takes exactly one character, so "save_" accepts "save1" but
// neither "save" nor "save12", while "%" may take nothing, so "save%" accepts "save".
TEST(SaveSearchPattern, UnderscoreIsOneCharacterAndPercentAnyRun) {
    struct Case {
        const char* name;
        const char* pattern;
        bool want;
    };
    // "abcbc" against "a%bc" needs a second try: the first "bc" leaves "bc" over, so the percent
    // sign has to grow until the last "bc" ends the name. "aaa" against "a%a%a%a" fails because
    // four letters are asked for and three are there.
    const Case cases[] = {
        {"save", "save%", true},      {"save1", "save%", true},   {"save_abc", "save%", true},
        {"xsave", "save%", false},    {"save1", "save_", true},   {"save", "save_", false},
        {"save12", "save_", false},   {"a", "%", true},           {"abc", "a%c", true},
        {"abcbc", "a%bc", true},      {"abcbd", "a%bc", false},   {"ab", "ab%%%", true},
        {"ab", "a%b%", true},         {"mississippi", "m%iss%ppi", true},
        {"aaa", "a%a%a%a", false},    {"abc", "abc", true},       {"abc", "abd", false},
        {"abc", "ab", false},         {"", "", true},             {"x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " / " + c.pattern);
        EXPECT_EQ(MatchDirNamePattern(c.name, c.pattern), c.want);
    }
}

TEST(SaveSearchPattern, ManyPercentSignsDoNotBacktrackWithoutEnd) {
    // No "x" occurs in the name, so the answer is false only once every way to share 255 letters
    // among 31 percent signs is ruled out. A matcher that tries those ways one by one would not
    // finish.
    const std::string name(255, 'a');
    const std::string pattern = std::string(31, '%') + "x";
    // An exponential matcher never returns here; the bound turns that into a failure.
    auto result = std::async(std::launch::async, [&] { return MatchDirNamePattern(name, pattern); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

// Builds a save folder whose slots differ in name, user parameter, block count, size and time, and
// gives the tests one call to the library's search and one to the oracle over that same folder.
class SaveSearch : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        Init();
        // An empty blocks value makes a slot without a block count, and extra_bytes is the size of
        // its one data file, with 0 meaning no such file.
        struct Slot {
            const char* name;
            u32 user_param;
            std::optional<u64> blocks;
            u64 extra_bytes;
            std::time_t mtime;
        };
        // The values are picked to separate the sort keys. 0x80000000 sorts last as an unsigned
        // number but first as a signed one, save1 and Other share a time so that a tie occurs, and
        // lower and upper case names are mixed.
        const Slot slots[] = {
            {"SAVE0", 5, 100, 0, 1'700'000'300},
            {"save1", 5, 200, 70'000, 1'700'000'100},
            {"SAVE_ABC", 0x80000000, 96, 40'000, 1'700'000'200},
            {"Other", 1, std::nullopt, 65'537, 1'700'000'100},
            {"SAVE12", 2, 32768, 0, 1'700'000'400},
            {"XSAVE", 9, 500, 1'000'000, 1'700'000'000},
            {"SCE_X", 3, 300, 0, 1'700'000'050},
            {"aVeryLongDirectoryNameOfFortyBytes______", 4, 150, 10, 1'700'000'060},
        };
        for (const auto& s : slots) {
            const fs::path folder = Saves() / s.name;
            MakeSlot(folder, s.name, s.user_param, s.blocks);
            if (s.extra_bytes != 0) {
                WriteFile(folder / "data.bin", std::string(s.extra_bytes, 'd'));
            }
            // The time goes on param.sfo and not on the folder, since the search reports it as the
            // slot's mtime (1'700'000'300 for SAVE0). It has to follow MakeSlot, because the file
            // must exist by then.
            const struct timespec times[2] = {{s.mtime, 0}, {s.mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "sce_sys" / "param.sfo").c_str(), times, 0),
                      0);
        }
        // None of these is a hit.
        MakeSlot(Saves() / "sce_sdmemory", "memory");
        // The three entries fail in different ways: sce_sdmemory is a complete slot with a
        // reserved name, plain.txt is no folder, and NoParams has a sce_sys folder without a
        // param.sfo.
        WriteFile(Saves() / "plain.txt", "file");
        fs::create_directories(Saves() / "NoParams" / "sce_sys");
    }

    // names holds just the entries the library says it set, while params and infos keep their full
    // length of capacity + 1. Entry i of each belongs to the same slot.
    struct Outcome {
        s32 status;
        u32 hits;
        u32 set;
        std::vector<std::string> names;
        std::vector<OrbisSaveDataParam> params;
        std::vector<OrbisSaveDataSearchInfo> infos;
    };
    // Runs one search for user 1000 with room for capacity entries. The default of 20 exceeds the
    // number of slots, so a search without an explicit capacity is not cut short.
    Outcome Search(const char* pattern, u32 key, u32 order, u32 capacity = 20) {
        OrbisSaveDataDirName name{};
        std::snprintf(name.data, sizeof(name.data), "%s", pattern);
        OrbisSaveDataDirNameSearchCond cond{};
        cond.user_id = 1000;
        // A null pattern leaves dir_name out of the condition, which is another case than an empty
        // name, and the oracle test asks for both.
        cond.dir_name = pattern != nullptr ? &name : nullptr;
        cond.key = key;
        cond.order = order;
        // One entry more than the library is told about: it starts zeroed and must still be empty
        // after the call. It also gives data() a real element when the capacity is 0.
        std::vector<OrbisSaveDataDirName> names(capacity + 1);
        Outcome out{};
        out.params.resize(capacity + 1);
        out.infos.resize(capacity + 1);
        OrbisSaveDataDirNameSearchResult result{};
        result.dirNames = names.data();
        result.dirNamesNum = capacity;
        result.params = out.params.data();
        result.infos = out.infos.data();
        out.status = sceSaveDataDirNameSearch(&cond, &result);
        out.hits = result.hitNum;
        out.set = result.setNum;
        // Bounded by the capacity too, so a wrong setNum shows up as a failed check and not as a
        // read past the array.
        for (u32 i = 0; i < std::min(out.set, capacity); ++i) {
            out.names.emplace_back(names[i].data);
        }
        EXPECT_EQ(names[capacity].data[0], '\0') << "written past the capacity";
        return out;
    }
    struct Query {
        const char* pattern;
        u32 key;
        u32 order;
    };
    /// The oracle's answers to every query, in one run of it.
    std::vector<std::vector<std::string>> Oracle(const std::vector<Query>& queries) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& q : queries) {
            // A null pattern travels as JSON null, so the oracle can tell it from "".
            list.push_back({q.pattern ? nlohmann::json(q.pattern) : nlohmann::json(), q.key,
                            q.order});
        }
        // The single quotes keep the shell from touching the double quotes of the JSON and the
        // percent signs, so a pattern in a query must not hold a single quote itself.
        const std::string text =
            RunCommand(std::string{VANTOR_PYTHON} + " " + VANTOR_SEARCH_ORACLE_PY + " '" +
                       Saves().string() + "' '" + list.dump() + "'");
        return nlohmann::json::parse(text).get<std::vector<std::vector<std::string>>>();
    }
};

// Eight patterns, six keys and two orders give 96 queries, and the oracle answers them in one
// process.
TEST_F(SaveSearch, EveryKeyOrderAndPatternAgreesWithTheOracle) {
    std::vector<Query> queries;
    // The cast is needed because a bare nullptr beside string literals leaves the list without one
    // common element type.
    for (const char* pattern : {static_cast<const char*>(nullptr), "", "SAVE%", "save_", "%",
                                "s%e%", "_ave%", "%x"}) {
        // Keys 0 to 5 and orders 0 and 1 are the accepted values; 6 and 2 are refused in a later
        // test.
        for (u32 key = 0; key <= 5; ++key) {
            for (u32 order = 0; order <= 1; ++order) {
                queries.push_back({pattern, key, order});
            }
        }
    }
    const auto answers = Oracle(queries);
    ASSERT_EQ(answers.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        const Query& q = queries[i];
        SCOPED_TRACE(std::string{q.pattern ? q.pattern : "(null)"} + " key " +
                     std::to_string(q.key) + " order " + std::to_string(q.order));
        const auto got = Search(q.pattern, q.key, q.order);
        ASSERT_EQ(got.status, 0);
        EXPECT_EQ(got.hits, answers[i].size());
        // The 40-byte name comes back as its first 31 bytes.
        std::vector<std::string> want = answers[i];
        for (auto& n : want) {
            n = n.substr(0, 31);
        }
        // Comparing whole vectors checks the order of the names as well as which ones were found.
        EXPECT_EQ(got.names, want);
    }
}

TEST_F(SaveSearch, ParametersSizesAndCapacity) {
    // The whole name with no wildcard gives one hit, so index 0 of params and infos is certain to
    // be SAVE0.
    const auto all = Search("SAVE0", ORBIS_SAVE_DATA_SORT_KEY_DIRNAME, 0);
    ASSERT_EQ(all.names, std::vector<std::string>{"SAVE0"});
    EXPECT_STREQ(all.params[0].title, "SAVE0");
    EXPECT_EQ(all.params[0].userParam, 5u);
    EXPECT_EQ(all.params[0].mtime, 1'700'000'300);
    EXPECT_EQ(all.infos[0].blocks, 100u);
    // All 100 blocks are free although the slot holds a param.sfo, so that small file costs no
    // block.
    EXPECT_EQ(all.infos[0].freeBlocks, 100u);
    // No block count: 32768 blocks, of which the files use 2.
    const auto other = Search("other", 0, 0);
    ASSERT_EQ(other.names.size(), 1u);
    EXPECT_EQ(other.infos[0].blocks, 32768u);
    EXPECT_EQ(other.infos[0].freeBlocks, 32766u);

    // Four names match "save%" without regard to case: SAVE0, save1, SAVE_ABC and SAVE12. hitNum
    // counts all four, while setNum stops at the room for 2.
    const auto two = Search("save%", ORBIS_SAVE_DATA_SORT_KEY_USER_PARAM, 1, 2);
    EXPECT_EQ(two.hits, 4u);
    EXPECT_EQ(two.set, 2u);
    // With no room at all the search still counts, which lets a caller ask for the number first.
    const auto none = Search("save%", 0, 0, 0);
    EXPECT_EQ(none.hits, 4u);
    EXPECT_EQ(none.set, 0u);
}

// Searches remember each slot's size; what the game writes into a mounted slot and what the
// library writes must still show in the free blocks at once.
TEST_F(SaveSearch, FreeBlocksFollowWritesIntoTheSlot) {
    const auto free_blocks = [&] {
        const auto out = Search("SAVE0", 0, 0);
        EXPECT_EQ(out.names, std::vector<std::string>{"SAVE0"});
        return out.infos[0].freeBlocks;
    };
    // This first search makes the library remember the size, so the later ones would show an old
    // count if the memory were not refreshed.
    ASSERT_EQ(free_blocks(), 100u);
    const auto mount = Mount("SAVE0", ORBIS_SAVE_DATA_MOUNT_MODE_READ_WRITE);
    ASSERT_EQ(mount.status, 0);
    // The game's own file calls, which the library does not see.
    WriteFile(Saves() / "SAVE0" / "world.dat", std::string(70'000, 'w'));
    // 70'000 bytes use 2 of the 100 blocks, and the 40'000 bytes that follow use one more, giving
    // 98 and then 97.
    EXPECT_EQ(free_blocks(), 98u);
    WriteFile(Saves() / "SAVE0" / "more.dat", std::string(40'000, 'm'));
    EXPECT_EQ(free_blocks(), 97u);
    ASSERT_EQ(Umount(mount.MountPoint()), 0);
    EXPECT_EQ(free_blocks(), 97u);
    // A write made while another slot was mounted, seen once that slot is unmounted.
    const auto other = Mount("save1", ORBIS_SAVE_DATA_MOUNT_MODE_READ_WRITE);
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(free_blocks(), 97u);
    // SAVE0 itself is not mounted here. Removing the file gives its block back, 97 to 98, and the
    // count is checked only after save1 is unmounted.
    fs::remove(Saves() / "SAVE0" / "more.dat");
    ASSERT_EQ(Umount(other.MountPoint()), 0);
    EXPECT_EQ(free_blocks(), 98u);
}

TEST_F(SaveSearch, OlderFirmwaresSeeLessAndBadConditionsAreRefused) {
    // SetUp has already initialised the library, so it is terminated before Init can run again
    // with the older version.
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    Init(0x01600000);
    OrbisSaveDataDirNameSearchCond cond{};
    cond.user_id = 1000;
    std::vector<OrbisSaveDataDirName> names(2);
    OrbisSaveDataParam param{};
    OrbisSaveDataDirNameSearchResult result{};
    result.dirNames = names.data();
    result.dirNamesNum = 2;
    // 77 is a mark: if it is still there afterwards, the call did not write setNum. The empty
    // title shows the same for params.
    result.setNum = 77;
    result.params = &param;
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    // The count equals the capacity of 2, although "save%" alone would find four slots.
    EXPECT_EQ(result.hitNum, 2u);
    EXPECT_EQ(result.setNum, 77u);
    EXPECT_EQ(param.title[0], '\0');

    for (const auto& [key, order] : {std::pair{6u, 0u}, std::pair{0u, 2u}}) {
        cond.key = key;
        cond.order = order;
        EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    }
    cond.key = 0;
    cond.order = 0;
    // A title id that would lead out of the save folder is a parameter error, whereas a
    // well-formed id without a folder succeeds with zero hits.
    OrbisSaveDataTitleId escape{"../.."};
    cond.title_id = &escape;
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    OrbisSaveDataTitleId absent{"CUSA00000"};
    cond.title_id = &absent;
    // Set to 9 first, so that the 0 below proves the call wrote the field.
    result.hitNum = 9;
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_EQ(result.hitNum, 0u);
    EXPECT_EQ(sceSaveDataDirNameSearch(nullptr, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
}

TEST_F(SaveSearch, AnUnreadableParameterFileIsPassedOver) {
    // Seven bytes of text replace a valid file. The search must still succeed and drop only this
    // slot, leaving 3 of the 4 matches.
    WriteFile(Saves() / "SAVE0" / "sce_sys" / "param.sfo", "damaged");
    const auto out = Search("save%", 0, 0);
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(std::ranges::count(out.names, "SAVE0"), 0);
    EXPECT_EQ(out.hits, 3u);
}

} // namespace
} // namespace SaveDataTest
