// The letter-case resolver over a real folder, with the kept listings cleared at the moments a
// lookup cannot see.
#include "core/file_sys/case_folder.h"
#include "core/file_sys/host_backend.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace Core::FileSys;
namespace fs = std::filesystem;

// A lookup that found its folder kept but had to store (the first report of a name that
// differs only in case) lists nothing; when the table is cleared in between, it must not
// keep the folder with no names in it.
TEST(CaseFolder, AClearBetweenTheLookAndTheStoreKeepsNoEmptyFolder) {
    ::Test::TempDir temp;
    for (const char* name : {"DATA", "Data", "Other"}) {
        std::ofstream{temp.Path() / name} << name;
    }
    HostFolderBackend backend{temp.Path(), true};
    CaseFolder folder;
    using Name = std::optional<std::string>;
    ASSERT_EQ(folder.Resolve(backend, "other"), Name{"Other"}); // the root is kept from here
    int clears = 0;
    folder.SetBetweenLookAndStoreForTests([&] {
        if (clears++ == 0) {
            folder.Forget(); // as a full table is cleared by another lookup's store
        }
    });
    EXPECT_EQ(folder.Resolve(backend, "data"), Name{"DATA"});
    EXPECT_GE(clears, 1);
    folder.SetBetweenLookAndStoreForTests({});
    for (const auto& [asked, want] : {std::pair{"other", "Other"}, std::pair{"OTHER", "Other"},
                                      std::pair{"data", "DATA"}, std::pair{"dAtA", "DATA"}}) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(folder.Resolve(backend, asked), Name{want});
    }
    EXPECT_EQ(folder.Resolve(backend, "none"), std::nullopt);
}

} // namespace
