// Every test program has a user folder of its own, made before anything else starts and removed
// when the program ends: under the folder CTest names in VANTOR_USER_DIR (in the build tree), or
// under the system's temporary folder when the program is run by hand. Programs that CTest runs
// at once (the single tests and the whole program) then never share a settings or cache file,
// and no test reaches the real user's folder. Processes the program starts keep whatever user
// folder it hands them.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char* InheritedMarker = "VANTOR_TEST_USER_DIR_MADE";

std::string* made_folder = nullptr;
pid_t maker = 0;

void RemoveMadeFolder() {
    // A forked child that exits leaves its parent's folder alone.
    if (made_folder != nullptr && getpid() == maker) {
        std::error_code ec;
        std::filesystem::remove_all(*made_folder, ec);
    }
}

__attribute__((constructor(101))) void MakeOwnUserFolder() {
    if (std::getenv(InheritedMarker) != nullptr) {
        return;
    }
    const char* named = std::getenv("VANTOR_USER_DIR");
    std::error_code ec;
    const std::filesystem::path parent = named != nullptr && *named != '\0'
                                             ? std::filesystem::path{named}
                                             : std::filesystem::temp_directory_path(ec);
    std::filesystem::create_directories(parent, ec);
    std::string pattern = (parent / "program-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("test user folder");
        std::_Exit(1);
    }
    setenv("VANTOR_USER_DIR", pattern.c_str(), 1);
    setenv(InheritedMarker, "1", 1);
    made_folder = new std::string(pattern);
    maker = getpid();
    std::atexit(RemoveMadeFolder);
}

} // namespace
