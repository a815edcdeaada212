// Who may reach a file that must be the user's own, judged from the statuses a file system
// gives before and after a chmod to owner-only: one that keeps modes, and one that keeps none
// (FAT, exFAT: every file reads 0777 and a chmod leaves it so, with or without an error).
#include "common/host/file.h"
#include <cerrno>
#include <gtest/gtest.h>

namespace {

using Common::Host::FileModes;
using Common::Host::FilePrivacy;

TEST(HostFile, APrivateFileIsOneOnlyItsOwnerCanReachOrOneWhereNoModesAreKept) {
    constexpr u32 Me = 1000;
    constexpr u64 Size = 32;
    const struct Case {
        const char* name;
        FileModes before;
        int chmod_error;
        FileModes after;
        FilePrivacy want;
    } cases[] = {
        // clang-format off
        {"owner only", {Me, 0600, Size}, 0, {Me, 0600, Size}, FilePrivacy::Private},
        {"owner only, any size", {Me, 0400, 5}, 0, {Me, 0400, 5}, FilePrivacy::Private},
        {"another user's", {0, 0600, Size}, 0, {0, 0600, Size}, FilePrivacy::Shared},
        {"another user's, no modes", {0, 0777, Size}, 0, {0, 0777, Size}, FilePrivacy::Shared},
        {"others may read: the chmod takes", {Me, 0644, Size}, 0, {Me, 0600, Size},
         FilePrivacy::Shared},
        {"a group may write: the chmod takes", {Me, 0620, Size}, 0, {Me, 0600, Size},
         FilePrivacy::Shared},
        {"no modes: the chmod says done", {Me, 0777, Size}, 0, {Me, 0777, Size},
         FilePrivacy::NoModes},
        {"no modes: the chmod is refused", {Me, 0755, Size}, EPERM, {Me, 0755, Size},
         FilePrivacy::NoModes},
        {"no modes, but a short file", {Me, 0777, 5}, 0, {Me, 0777, 5}, FilePrivacy::Shared},
        {"no modes, but a long file", {Me, 0777, Size + 1}, 0, {Me, 0777, Size + 1},
         FilePrivacy::Shared},
        {"the chmod fails otherwise (read-only)", {Me, 0644, Size}, EROFS, {Me, 0644, Size},
         FilePrivacy::Shared},
        {"the mode changed but still lets others in", {Me, 0666, Size}, 0, {Me, 0644, Size},
         FilePrivacy::Shared},
        {"the file grew meanwhile", {Me, 0777, Size}, 0, {Me, 0777, Size + 1},
         FilePrivacy::Shared},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::Host::JudgeFilePrivacy(c.before, c.chmod_error, c.after, Me, Size),
                  c.want);
    }
}

} // namespace
