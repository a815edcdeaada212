/*
 * Decides which game folder or .zar archive to run: it takes a remembered path from a
 * game_path.txt, or asks the player through a picker program and remembers the answer.
 * PickGameFolder drives this, and remembered and picked paths alike pass through
 * ResolveGameFolder, which accepts a place only when GetGameFolderTitleId finds a supported title
 * ID there. The one state shared between calls is the program folder override, kept under a mutex.
 * The remaining functions read small text files by line and "key = value" pairs, from which
 * ShouldShowLauncher takes its setting.
 */
#include "app/game_folder.h"

#include "common/env_switch.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/file_sys/zar_reader.h"
#include "sdl_window/message_box.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// Handed to posix_spawnp, so a picker inherits this program's environment, including the variables
// that name the display.
extern char** environ;

namespace App {

namespace {

// FindTitleId tries these in order. The picker texts and DescribeGameFolderProblem spell the same
// IDs out by hand, so a change here has to be repeated there.
constexpr std::array SupportedTitleIds{"CUSA51807", "CUSA51826"};
// A remembered path is one line; anything longer is no path.
constexpr std::uintmax_t MaxGamePathFileSize = 4096;

constexpr const char* PickerIntro =
    "Select the folder of your Vantor Emberlin game dump (CUSA51807 or CUSA51826). Select the "
    "folder containing the game, or its CUSA folder with eboot.bin inside.\n\nThis is asked "
    "only once for this build.";
constexpr const char* PickerTitle = "Select your Vantor Emberlin game folder (the one with "
                                    "eboot.bin)";
constexpr const char* WrongFolderText = "That folder doesn't contain an Vantor Emberlin "
                                        "(CUSA51807 or CUSA51826) dump with eboot.bin and "
                                        "sce_sys.";

std::mutex program_folder_mutex;
// While set, it replaces the lookup of the running executable. An empty path counts as set:
// ProgramFolder then returns an empty path and no game_path.txt next to the program is used.
std::optional<std::filesystem::path> program_folder_override;

// Gives the whole file or nothing. An empty file yields an empty string, not nullopt, so callers
// have to treat the two separately. The size is checked before the buffer is allocated, which
// keeps a huge file out of memory.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path,
                                         std::uintmax_t max_size) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > max_size) {
        return std::nullopt;
    }
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives fewer bytes than asked for; it is refused
    // rather than returned with a tail of zero bytes.
    if (file.gcount() != static_cast<std::streamsize>(size)) {
        return std::nullopt;
    }
    return bytes;
}

// Searches the raw bytes without parsing the parameter file, so an ID counts wherever it stands.
// If both IDs occur, the one listed first in SupportedTitleIds is returned, not the one that comes
// first in the file.
std::optional<std::string> FindTitleId(std::string_view sfo) {
    // Too short to be a parameter file, whatever it holds.
    if (sfo.size() <= 8) {
        return std::nullopt;
    }
    for (const std::string_view id : SupportedTitleIds) {
        if (sfo.find(id) != std::string_view::npos) {
            return std::string{id};
        }
    }
    return std::nullopt;
}

// Applies to an archive the two conditions GetGameFolderTitleId sets for a folder: eboot.bin is a
// file, and sce_sys/param.sfo holds a supported ID.
std::optional<std::string> GetArchiveTitleId(const std::filesystem::path& archive_path) {
    const auto archive = Core::FileSys::ZArchiveReader::Open(archive_path);
    if (!archive || !archive->IsFile(archive->Lookup("eboot.bin"))) {
        return std::nullopt;
    }
    const u32 sfo = archive->Lookup("sce_sys/param.sfo");
    const u64 size = archive->GetFileSize(sfo);
    // The size comes from the archive, so it is bounded before it decides how much memory the
    // buffer takes.
    if (!archive->IsFile(sfo) || size > PSF::MaxFileSize) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    if (archive->ReadFile(sfo, 0, bytes.data(), size) != static_cast<s64>(size)) {
        return std::nullopt;
    }
    return FindTitleId(bytes);
}

// The extension is compared exactly, so "game.ZAR" is no archive. A directory named "game.zar"
// isn't one either and is handled as an ordinary folder.
bool IsArchive(const std::filesystem::path& path) {
    std::error_code ec;
    return path.extension() == ".zar" && std::filesystem::is_regular_file(path, ec);
}

/// The first line of a game_path.txt, when it is a path at all.
std::optional<std::filesystem::path> ReadGamePathFile(const std::filesystem::path& file) {
    const auto bytes = ReadSmallFile(file, MaxGamePathFileSize);
    if (!bytes) {
        return std::nullopt;
    }
    // Without a line break find_first_of returns npos, and substr then keeps the whole text. A
    // file holding "/games/a \r\nnote" ends up as "/games/a" once the loop below has dropped the
    // trailing blank; leading blanks stay.
    std::string text = bytes->substr(0, bytes->find_first_of("\r\n"));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    // System calls end a path at its first zero byte, so a text with one inside would name another
    // place than the one written.
    if (text.empty() || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path{text};
}

// AskForFolder acts on the difference: NotShown moves on to the next picker program, while
// Cancelled ends the asking at once.
enum class PickerAnswer { Chosen, Cancelled, NotShown };

/// Runs a folder-picker program with its argument vector (no shell) and reads the chosen
/// path from its output. NotShown when it cannot be started, when it could not reach the
/// display (it says so on its error output, or ends by a signal or with another status than
/// a cancel's 1), Cancelled when the player chose nothing.
PickerAnswer RunPicker(const std::vector<std::string>& args, std::string& chosen) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of a process that another thread starts meanwhile;
    // a write end held there would delay the end of file. The picker still gets its outputs,
    // because the copies dup2 makes don't carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return PickerAnswer::NotShown;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return PickerAnswer::NotShown;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The pointers refer to the strings in args, which therefore must stay unchanged until the
    // spawn returns. The cast only satisfies the signature, and the closing null pointer marks the
    // end of the list.
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // Searches PATH for the program, and returns the error number itself instead of setting errno.
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write ends are closed right after the spawn. With one still open here, read
    // would never report the end of file and the loop below would wait forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return PickerAnswer::NotShown;
    }
    // Both outputs at once: a picker that fills one while this waits on the other never ends.
    // A path is one short line, and the error output is only searched: the rest of an
    // overlong text is read and dropped.
    std::string output;
    std::string errors;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* const texts[2] = {&output, &errors};
    int open_count = 2;
    char buffer[1024];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe with nothing left to read may
            // report only POLLHUP, and the read that returns 0 is what ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still being read. The same mark tells the clean-up after the loop that
                // this end is already closed.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            // The size is tested before the append, so a text can pass the limit by one read at
            // most: 4095 + 1024 = 5119 bytes.
            if (texts[i]->size() < MaxGamePathFileSize) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    // Waiting also reaps the child, which would otherwise stay behind as a zombie. A signal that
    // interrupts the wait only repeats it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // This has to come before the test for a cancel: a picker that fails to reach the display may
    // also end with status 1, and only its error text tells the two apart. Status 127, by which
    // posix_spawnp may report a program that couldn't be run, lands here too.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) ||
        errors.find("cannot open display") != std::string::npos ||
        errors.find("could not connect to display") != std::string::npos) {
        return PickerAnswer::NotShown;
    }
    if (WEXITSTATUS(status) != 0 || output.size() > MaxGamePathFileSize) {
        return PickerAnswer::Cancelled;
    }
    // Pickers end the path with a newline; only the first line is kept.
    output = output.substr(0, output.find('\n'));
    if (!output.empty() && output.back() == '\r') {
        output.pop_back();
    }
    if (output.empty() || output.find('\0') != std::string::npos) {
        return PickerAnswer::Cancelled;
    }
    chosen = std::move(output);
    return PickerAnswer::Chosen;
}

/// What to tell a player whom no picker can ask: the file the program reads the folder from.
std::string NoPickerText() {
    return fmt::format("The folder picker could not be opened. Write the game folder's path "
                       "into the file {}, then start the game again (or start it with --game "
                       "and the folder).",
                       Common::FS::PathToUTF8String(GamePathFileInUserFolder()));
}

/// The host's folder picker: the first of the known picker programs that shows. Nothing
/// when the player cancelled; when none can show (no display, no picker program, a scripted
/// run), the player is told how to name the folder and `not_shown` is set.
std::optional<std::filesystem::path> AskForFolder(bool& not_shown) {
    not_shown = false;
    // A scripted run has nobody to answer a picker, and without a display none can show.
    if (!Common::IsTestScriptMode() && Frontend::DisplayNamed()) {
        // In order of preference. The first string of each list is the program name as well as its
        // argument 0.
        const std::vector<std::vector<std::string>> pickers{
            {"zenity", "--file-selection", "--directory", std::string{"--title="} + PickerTitle},
            {"kdialog", "--getexistingdirectory", ".", "--title", PickerTitle},
        };
        for (const auto& picker : pickers) {
            std::string chosen;
            switch (RunPicker(picker, chosen)) {
            case PickerAnswer::Chosen:
                return std::filesystem::path{chosen};
            case PickerAnswer::Cancelled:
                return std::nullopt;
            case PickerAnswer::NotShown:
                // Leaves only the switch, so the loop goes on to the next picker.
                break;
            }
        }
    }
    // Reached when asking was skipped, or when every picker answered NotShown.
    not_shown = true;
    Frontend::ShowMessage(Frontend::MessageKind::Error, NoPickerText());
    return std::nullopt;
}

/// Remembers the chosen folder in the first game_path.txt that can be written, replacing
/// the file whole so a crash never leaves half of it; the file keeps its permission bits.
void RememberGameFolder(const std::filesystem::path& folder) {
    const std::string text = Common::FS::PathToUTF8String(folder);
    // The same order in which PickGameFolder reads the files. If neither can be written, nothing
    // is reported and the player is asked again at the next start.
    for (const auto& file : {GamePathFileNextToExe(), GamePathFileInUserFolder()}) {
        if (file.empty()) {
            continue;
        }
        struct stat info {};
        // The mask 07777 keeps the permission bits, set-ID and sticky bits included, and drops the
        // file type; a new file gets 0644.
        const unsigned mode = ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
        if (Common::Host::WriteFileAtomically(file, text, mode) == 0) {
            return;
        }
    }
}

} // namespace

// Returns an ID only for a complete candidate: param.sfo is not even opened unless eboot.bin is a
// regular file.
std::optional<std::string> GetGameFolderTitleId(const std::filesystem::path& folder) {
    if (IsArchive(folder)) {
        return GetArchiveTitleId(folder);
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "eboot.bin", ec)) {
        return std::nullopt;
    }
    const auto bytes = ReadSmallFile(folder / "sce_sys" / "param.sfo", PSF::MaxFileSize);
    return bytes ? FindTitleId(*bytes) : std::nullopt;
}

// Turns what the player named into the place to run. An archive or a dump comes back as given, and
// an eboot.bin gives its folder. A parent such as /games gives /games/CUSA51807 if that is the
// only supported dump directly inside, and nothing if there are two.
std::optional<std::filesystem::path> ResolveGameFolder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        return std::nullopt;
    }
    if (IsArchive(path)) {
        return path;
    }
    if (!std::filesystem::is_directory(path, ec)) {
        // A file: only the game's own executable names its folder.
        if (path.filename() == "eboot.bin" && GetGameFolderTitleId(path.parent_path())) {
            return path.parent_path();
        }
        return std::nullopt;
    }
    if (GetGameFolderTitleId(path)) {
        return path;
    }
    std::optional<std::filesystem::path> found;
    // If the folder can't be opened, ec is set and the iterator starts at its end, so the result
    // is nullopt. Archives inside the folder are not considered, since an entry has to be a
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator{path, ec}) {
        if (entry.is_directory(ec) && GetGameFolderTitleId(entry.path())) {
            if (found) {
                return std::nullopt; // more than one: the player must choose
            }
            found = entry.path();
        }
    }
    return found;
}

// Meant for a path that ResolveGameFolder turned down: no branch reports success, so a good dump
// folder would fall through to the last message. The checks go from the outermost condition
// inwards, so the first one that fails gives the reason.
std::string DescribeGameFolderProblem(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string shown = Common::FS::PathToUTF8String(path);
    if (path.empty()) {
        return "No path was given";
    }
    if (!std::filesystem::exists(path, ec)) {
        return "Nothing exists at " + shown;
    }
    if (path.filename() == "eboot.bin" && std::filesystem::is_regular_file(path, ec)) {
        return DescribeGameFolderProblem(path.parent_path());
    }
    if (!std::filesystem::is_directory(path, ec)) {
        return "Not a folder, an eboot.bin or a .zar archive: " + shown;
    }
    if (!std::filesystem::is_regular_file(path / "eboot.bin", ec)) {
        // A parent folder: the game is looked for one level down.
        std::size_t games = 0;
        for (const auto& entry : std::filesystem::directory_iterator{path, ec}) {
            // && binds tighter than ?:, so both conditions together add 1 or 0.
            games += entry.is_directory(ec) && GetGameFolderTitleId(entry.path()) ? 1 : 0;
        }
        return games > 1 ? "More than one folder inside " + shown + " holds a supported game"
                         : "No eboot.bin in " + shown + ", nor a supported game in a folder "
                           "directly inside it";
    }
    if (!std::filesystem::is_directory(path / "sce_sys", ec)) {
        return "No sce_sys folder in " + shown;
    }
    const auto sfo = path / "sce_sys" / "param.sfo";
    if (!std::filesystem::is_regular_file(sfo, ec)) {
        return "No param.sfo in " + Common::FS::PathToUTF8String(path / "sce_sys");
    }
    const auto bytes = ReadSmallFile(sfo, PSF::MaxFileSize);
    if (!bytes) {
        return "Cannot read " + Common::FS::PathToUTF8String(sfo);
    }
    // A cut or overwritten file may no longer hold the title ID: its damage is what to mend.
    PSF parsed;
    // The parsed result serves only to tell damage from an unsupported ID; the ID search itself
    // works on raw bytes.
    if (!parsed.Open(std::span{reinterpret_cast<const u8*>(bytes->data()), bytes->size()})) {
        return Common::FS::PathToUTF8String(sfo) + " is damaged: it is no whole parameter file";
    }
    return Common::FS::PathToUTF8String(sfo) + " names no supported title ID (CUSA51807 or "
                                               "CUSA51826)";
}

std::filesystem::path ProgramFolder() {
    {
        std::scoped_lock lock{program_folder_mutex};
        if (program_folder_override) {
            return *program_folder_override;
        }
    }
    std::error_code ec;
    // On Linux this link names the running executable, whatever the working directory or argument
    // 0 may be.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) {
        return {};
    }
    return program.parent_path();
}

std::filesystem::path GamePathFileNextToExe() {
    const auto folder = ProgramFolder();
    // Without this test an empty folder would give the relative path "game_path.txt", which
    // depends on the working directory.
    return folder.empty() ? std::filesystem::path{} : folder / "game_path.txt";
}

std::filesystem::path GamePathFileInUserFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "game_path.txt";
}

// Passing nullopt brings the real program folder back.
void SetProgramFolderForTesting(std::optional<std::filesystem::path> folder) {
    std::scoped_lock lock{program_folder_mutex};
    program_folder_override = std::move(folder);
}

// The second member of the result tells a caller without a folder why: true when no picker could
// be shown, false when the player cancelled.
PickedFolder PickGameFolder() {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    if (const auto next_to_exe = GamePathFileNextToExe();
        !next_to_exe.empty() && std::filesystem::is_regular_file(next_to_exe, ec)) {
        candidates.push_back(next_to_exe);
    }
    // Added without a check, because ReadGamePathFile returns nothing for a missing file.
    candidates.push_back(GamePathFileInUserFolder());
    for (const auto& file : candidates) {
        if (const auto path = ReadGamePathFile(file)) {
            // A remembered path that no longer leads to a game is passed over, so the next file,
            // and then the picker, gets its turn.
            if (auto folder = ResolveGameFolder(*path)) {
                return {folder, false};
            }
        }
    }

    // Without a display the introduction would only come before the note that no picker can
    // show.
    if (!Common::IsTestScriptMode() && Frontend::DisplayNamed()) {
        Frontend::ShowMessage(Frontend::MessageKind::Information, PickerIntro);
    }
    // Ends with a usable folder, a cancel or no picker to show; a wrong folder brings the warning
    // and another round.
    for (;;) {
        bool not_shown = false;
        const auto chosen = AskForFolder(not_shown);
        if (!chosen) {
            return {std::nullopt, not_shown};
        }
        if (auto folder = ResolveGameFolder(*chosen)) {
            // Stores the resolved folder, not the picked one. A dump found inside a picked parent
            // stays chosen even if a second dump is added beside it later.
            RememberGameFolder(*folder);
            return {folder, false};
        }
        Frontend::ShowMessage(Frontend::MessageKind::Warning, WrongFolderText);
    }
}

std::filesystem::path SettingsIniPath() {
    return Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "settings.ini";
}

// The list is emptied first, so it holds no old lines when the result is false. "a\r\n\r\nb\n"
// gives "a", "" and "b": blank lines are kept, but the final newline adds none.
bool ReadLines(const std::filesystem::path& path, std::vector<std::string>& lines,
               std::uintmax_t max_size) {
    lines.clear();
    const auto bytes = ReadSmallFile(path, max_size);
    if (!bytes) {
        return false;
    }
    std::string_view rest{*bytes};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

// Worded to follow a file name in a message. It looks at the size afresh, so it needs the same
// max_size that the failed read was given.
std::string UnreadFileReason(const std::filesystem::path& path, std::uintmax_t max_size) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_size) {
        return fmt::format("is larger than the {} bytes it may hold", max_size);
    }
    return "can't be read";
}

// The key must be passed in lower case, since only the line's side is lowered. " Show_Launcher =
// Off " with "show_launcher" gives "Off", its case kept. Section headers are skipped like
// comments, so a key matches in whatever section it stands. An empty value gives an empty string,
// unlike nullopt for a line that doesn't match.
std::optional<std::string> IniLineValue(std::string_view line, std::string_view key) {
    const auto trim = [](std::string_view text) {
        constexpr std::string_view blanks{" \t\r"};
        const auto first = text.find_first_not_of(blanks);
        if (first == std::string_view::npos) {
            return std::string_view{};
        }
        // For "  ab " the first kept character is at 2 and the last at 3, so the length is 3 - 2 +
        // 1 = 2.
        return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    };
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
        return std::nullopt;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line_key = trim(line.substr(0, equals));
    if (line_key.size() != key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = line_key[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != key[i]) {
            return std::nullopt;
        }
    }
    // Splits at the first equals sign only: "a=b=c" has the value "b=c".
    return std::string{trim(line.substr(equals + 1))};
}

// Changes the caller's string: " Yes\n" is "yes" afterwards. Any word other than the four listed,
// and an empty text, counts as false.
bool IsTrueValue(std::string& text) {
    constexpr std::string_view blanks{" \t\n\r"};
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
    } else {
        text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool ShouldShowLauncher() {
    if (Common::GetEnvSwitchText("VANTOR_TEST_SCRIPT") != nullptr ||
        Common::GetEnvSwitchText("VANTOR_NO_LAUNCHER") != nullptr) {
        return false;
    }
    std::vector<std::string> lines;
    // The result can be ignored: a missing or unreadable file leaves no lines, the loop does
    // nothing and the launcher is shown.
    ReadLines(SettingsIniPath(), lines);
    // The last line of the key, as the launcher's own switch reads it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // A line that names the key decides even when its value is empty: "show_launcher=" hides
        // the launcher.
        if (auto value = IniLineValue(*line, "show_launcher")) {
            return IsTrueValue(*value);
        }
    }
    return true;
}

} // namespace App
