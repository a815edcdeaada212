// Process and module services in the real guest window: the machine's mode tables, the module
// records of a builder-made module against readelf's view of the same file, module lists,
// symbol lookup, loading and starting modules through the mount table, and _exit.
#include "common/elf_info.h"
#include "core/aerolib/nid.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace Kernel = Libraries::Kernel;
namespace fs = std::filesystem;

namespace {

// These codes are 0x80020000 plus an errno number: 0x80020016 carries 0x16, which is 22, EINVAL.
// The hex literals do not fit a signed 32-bit value, hence the casts. As s32 they are negative, so
// a handle check such as ASSERT_GE(handle, 0) also rejects every one of them.
constexpr s32 NoEntry = static_cast<s32>(0x80020002);
constexpr s32 NoProcess = static_cast<s32>(0x80020003);
constexpr s32 NoMemory = static_cast<s32>(0x8002000C);
constexpr s32 Fault = static_cast<s32>(0x8002000E);
constexpr s32 Inval = static_cast<s32>(0x80020016);
constexpr s32 NameTooLong = static_cast<s32>(0x8002003F);

// Guards both maps below. Take it for any access, reads included, because operator[] in the
// readers can insert.
std::mutex g_records_mutex;
std::map<long, long> g_last;
std::map<long, int> g_calls;

// Exported to guest modules through the HLE symbol table. A repeated key overwrites the last value
// but still raises the call count, so a test can tell a second start from no start.
void sceTestRecord(long key, long value) {
    std::scoped_lock lock{g_records_mutex};
    g_last[key] = value;
    ++g_calls[key];
}

// A key that was never recorded is inserted with 0, so the answer is 0 rather than an error.
int Calls(long key) {
    std::scoped_lock lock{g_records_mutex};
    return g_calls[key];
}

// Returns -1 for an unknown key, so a recorded value of -1 could not be told apart from no record.
long Last(long key) {
    std::scoped_lock lock{g_records_mutex};
    return g_last.contains(key) ? g_last[key] : -1;
}

/// One program header as readelf -lW prints it.
struct HeaderLine {
    std::string type;
    u64 vaddr = 0;
    u64 memsz = 0;
};

// Runs readelf through the shell and keeps the rows that look like program headers. If the tool is
// missing its error text is dropped and the list comes back empty, so callers must check the
// result before indexing it.
std::vector<HeaderLine> ReadelfHeaders(const fs::path& file) {
    std::vector<HeaderLine> out;
    const std::string command = "readelf -lW '" + file.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        std::istringstream line(buffer);
        HeaderLine header;
        std::string offset, vaddr, paddr, filesz, memsz;
        // A row counts when it has six words and the second starts with 0x. The column title row
        // has "Offset" there, and the section mapping rows have a section name, so both are
        // skipped.
        if (!(line >> header.type >> offset >> vaddr >> paddr >> filesz >> memsz) ||
            offset.rfind("0x", 0) != 0) {
            continue;
        }
        header.vaddr = std::stoull(vaddr, nullptr, 16);
        header.memsz = std::stoull(memsz, nullptr, 16);
        out.push_back(header);
    }
    pclose(pipe);
    return out;
}

// The temp folders and the two module handles are static and shared by every test here, because
// the linker and the mount table are process-wide. The settings, ElfInfo and loaded modules that
// one test changes stay changed for the next.
class ProcessServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app = std::make_unique<::Test::TempDir>();
        system_dir = std::make_unique<::Test::TempDir>();
        fs::create_directories(app->Path() / "sub");
        // Three copies of one module differ only in where they lie: the game root, a subfolder,
        // and the system folder. Tests can therefore blame any difference in behaviour on the
        // path, not the content.
        fs::copy_file(KERNEL_GUEST_MODULE, app->Path() / "kmod.prx");
        fs::copy_file(KERNEL_GUEST_MODULE, app->Path() / "sub/kmod.prx");
        fs::copy_file(KERNEL_GUEST_MODULE, system_dir->Path() / "sysmod.prx");
        // Set before sysmod.prx is loaded from this folder below. The tests rely on that module
        // counting as a system module.
        Core::SetSystemModulesDir(system_dir->Path());
        Core::FileSys::GetMountTable().Mount(app->Path(), "/app0", true);

        auto* linker = Core::Linker::Instance();
        static const Libraries::Export Exports[] = {LIB_FUNCTION(sceTestRecord)};
        // The recording function is registered before any guest module loads, so the symbol is
        // already there for them to import.
        Libraries::RegisterExports(&linker->GetHLESymbols(), Exports, "libSceTest", "libSceTest");
        module_handle = linker->LoadModule(KERNEL_GUEST_MODULE);
        system_handle = linker->LoadModule(system_dir->Path() / "sysmod.prx");
    }

    static void TearDownTestSuite() { Core::FileSys::GetMountTable().Unmount("/app0"); }

    // A failed load leaves a negative handle, and a fatal failure here makes gtest skip the test
    // body. GoogleTest builds a new fixture object per test, so the module pointer is fetched
    // again each time.
    void SetUp() override {
        ASSERT_GE(module_handle, 0);
        ASSERT_GE(system_handle, 0);
        module = Core::Linker::Instance()->GetModule(module_handle);
    }

    // Poses as a game with the given attribute bits. The cache reset is essential: without it
    // sceKernelIsNeoMode would go on giving the answer worked out for the previous attributes.
    static void UseGame(u32 attributes) {
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.psf_attributes = attributes;
        Kernel::ResetNeoModeCache();
    }

    static inline std::unique_ptr<::Test::TempDir> app;
    static inline std::unique_ptr<::Test::TempDir> system_dir;
    static inline s32 module_handle = -1;
    static inline s32 system_handle = -1;
    Core::Module* module = nullptr;
};

TEST_F(ProcessServices, NeoModeSocIdAndCpuMode) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    struct Case {
        bool neo_setting;
        u32 attributes;
        s32 is_neo;
        s32 has_neo;
        u32 soc_id;
    };
    // Running in neo mode needs both the setting and attribute bit 0x800000, while
    // sceKernelHasNeoMode and the SoC id follow the setting alone. The second row shows the split:
    // is_neo is 0, yet has_neo is 1 and the id is 0x740F30.
    const Case cases[] = {
        {false, 0x800000, 0, 0, 0x710F10},
        {true, 0x000000, 0, 1, 0x740F30},
        {true, 0x800000, 1, 1, 0x740F30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        settings->SetNeoMode(c.neo_setting);
        UseGame(c.attributes);
        EXPECT_EQ(Kernel::sceKernelIsNeoMode(), c.is_neo);
        EXPECT_EQ(Kernel::sceKernelHasNeoMode(), c.has_neo);
        EXPECT_EQ(Kernel::sceKernelGetMainSocId(), c.soc_id);
    }
    // The first answer is kept even when the setting changes.
    settings->SetNeoMode(false);
    // The last table row left 1 cached and UseGame has not run since. sceKernelHasNeoMode reads
    // the current setting instead, so it drops to 0 at once.
    EXPECT_EQ(Kernel::sceKernelIsNeoMode(), 1);
    EXPECT_EQ(Kernel::sceKernelHasNeoMode(), 0);

    struct Mode {
        u32 attributes;
        s32 mode;
    };
    // Bit 0x10000 alone gives mode 5, and together with 0x8000 it gives 2. Bit 0x8000 alone
    // changes nothing: the mode is 0, as with no bits set.
    for (const Mode m : {Mode{0x18000, 2}, Mode{0x10000, 5}, Mode{0x8000, 0}, Mode{0, 0}}) {
        SCOPED_TRACE(m.attributes);
        UseGame(m.attributes);
        EXPECT_EQ(Kernel::sceKernelGetCpumode(), m.mode);
    }

    settings->SetDevKitMode(true);
    EXPECT_EQ(Kernel::sceKernelIsDevKit(), 1);
    EXPECT_EQ(Kernel::sceKernelIsCEX(), 0);
    settings->SetDevKitMode(false);
    EXPECT_EQ(Kernel::sceKernelIsCEX(), 1);
    EXPECT_EQ(Kernel::sceKernelIsProspero(), 0);

    Common::ElfInfo::Instance().sdk_ver = 0x4508101;
    s32 sdk = 0;
    EXPECT_EQ(Kernel::GetCompiledSdkVersion(&sdk), 0);
    EXPECT_EQ(sdk, 0x4508101);
    // A null pointer yields Inval here, not Fault as in the module calls below.
    EXPECT_EQ(Kernel::GetCompiledSdkVersion(nullptr), Inval);
}

TEST_F(ProcessServices, RecordsMatchReadelf) {
    const auto headers = ReadelfHeaders(KERNEL_GUEST_MODULE);
    std::vector<HeaderLine> loads;
    // Points into headers, so that vector must outlive it and stay unchanged; loads holds copies.
    const HeaderLine* eh_frame = nullptr;
    for (const auto& h : headers) {
        if (h.type == "LOAD") {
            loads.push_back(h);
        } else if (h.type == "GNU_EH_FRAME") {
            eh_frame = &h;
        }
    }
    // Also stops the test when readelf gave no output, before loads[0] is used.
    ASSERT_GE(loads.size(), 2u) << "readelf found no loadable segments";
    ASSERT_NE(eh_frame, nullptr);
    const u64 base = module->base_virtual_addr;
    // Both records carry the segment entries the same way.
    const auto expect_segments = [&](const auto& segments, u32 count) {
        ASSERT_EQ(count, loads.size());
        for (std::size_t i = 0; i < loads.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(segments[i].address, base + loads[i].vaddr);
            EXPECT_EQ(segments[i].size, loads[i].memsz);
        }
    };

    Core::ModuleInfoRecord info{};
    info.record_size = sizeof(info);
    ASSERT_EQ(Kernel::sceKernelGetModuleInfo(module_handle, &info), 0);
    EXPECT_STREQ(info.name, "kernel_module");
    expect_segments(info.segments, info.segment_count);

    Kernel::OrbisModuleInfoForUnwind unwind{};
    unwind.st_size = 304;
    // Four bytes into the first segment, so the lookup must work by address range and not by exact
    // start.
    const u64 code = base + loads[0].vaddr + 4;
    ASSERT_EQ(Kernel::sceKernelGetModuleInfoForUnwind(code, 0, &unwind), 0);
    // Success clears the size field, so a caller must set it again before reusing the record.
    EXPECT_EQ(unwind.st_size, 0u);
    EXPECT_STREQ(unwind.name, "kernel_module");
    EXPECT_EQ(unwind.seg0_addr, base + loads[0].vaddr);
    EXPECT_EQ(unwind.seg0_size, loads[0].memsz);
    EXPECT_EQ(unwind.eh_frame_hdr_addr, base + eh_frame->vaddr);
    // The .eh_frame section has no program header of its own, so this expectation comes from the
    // loader's own offset and not from readelf.
    EXPECT_EQ(unwind.eh_frame_addr, base + module->eh_frame_offset);

    Kernel::OrbisModuleInfoEx ex;
    // The fill pattern exposes bytes the call leaves alone. It also puts a nonsense value in
    // st_size, which shows that this call, unlike sceKernelGetModuleInfoInternal, does not need
    // the size set beforehand.
    std::memset(&ex, 0xCC, sizeof(ex));
    ASSERT_EQ(Kernel::sceKernelGetModuleInfoFromAddr(code, 1, &ex), 0);
    EXPECT_EQ(ex.st_size, 424u);
    EXPECT_EQ(ex.id, module->id);
    EXPECT_EQ(ex.eh_frame_hdr_addr, base + eh_frame->vaddr);
    EXPECT_NE(ex.tls_index, 0u);
    EXPECT_GE(ex.tls_size, 5u * sizeof(long));
    EXPECT_EQ(ex.reserved1, 0u);
    EXPECT_EQ(ex.unused, 0xCCCCCCCCu) << "the last four bytes are not written";
    expect_segments(ex.segments, ex.segment_count);
    Kernel::OrbisModuleInfoEx internal{};
    internal.st_size = 424;
    ASSERT_EQ(Kernel::sceKernelGetModuleInfoInternal(module_handle, &internal), 0);
    // Compares 424 - 4 = 420 bytes: the unwritten tail is 0 in one record and 0xCC in the other.
    EXPECT_EQ(std::memcmp(&internal, &ex, 420), 0);
}

TEST_F(ProcessServices, RecordSizesFlagsAndHandles) {
    const u64 code = module->info.segments[0].address;
    Kernel::OrbisModuleInfoForUnwind unwind;
    std::memset(&unwind, 0xAA, sizeof(unwind));
    // One byte short of the accepted 304. With flags 0 the refused record is left untouched; with
    // flags 3 it is cleared although the call still returns Inval.
    unwind.st_size = 303;
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoForUnwind(code, 0, &unwind), Inval);
    EXPECT_EQ(unwind.st_size, 303u);
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoForUnwind(code, 3, &unwind), Inval);
    EXPECT_EQ(unwind.st_size, 0u);
    EXPECT_EQ(static_cast<u8>(unwind.name[100]), 0) << "flags 3 clear the record";
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoForUnwind(code, 0, nullptr), Fault);
    // The cleared size is restored so that the address is the one thing wrong with the next call.
    unwind.st_size = 304;
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoForUnwind(0x10, 0, &unwind), NoProcess);
    // The first address past the image belongs to no module or to the next one.
    const u64 past = module->image_base + module->aligned_base_size;
    unwind.st_size = 304;
    const s32 past_result = Kernel::sceKernelGetModuleInfoForUnwind(past, 0, &unwind);
    if (past_result == 0) {
        EXPECT_STRNE(unwind.name, "") << "another module's record";
        // sysmod.prx is a copy of the same module, so a matching name would prove nothing; the
        // segment address tells the two apart.
        EXPECT_NE(unwind.seg0_addr, module->info.segments[0].address);
    } else {
        EXPECT_EQ(past_result, NoProcess);
    }

    Core::ModuleInfoRecord info{};
    info.record_size = 351;
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo(module_handle, &info), Inval);
    info.record_size = sizeof(info);
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo(-1, &info), NoProcess);
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo(100000, &info), NoProcess);
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo(module_handle, nullptr), Fault);
    // The same record is accepted for the ordinary module on the next line, so the refusal comes
    // from the module being a system one.
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo2(system_handle, &info), static_cast<s32>(0x80020001));
    EXPECT_EQ(Kernel::sceKernelGetModuleInfo2(module_handle, &info), 0);
    Kernel::OrbisModuleInfoEx ex{};
    ex.st_size = 423;
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoInternal(module_handle, &ex), Inval);
    EXPECT_EQ(Kernel::sceKernelGetModuleInfoFromAddr(code, 5, &ex), Inval);
}

TEST_F(ProcessServices, ModuleLists) {
    // Read at run time because other tests in this process may have loaded more modules. Handles
    // are expected to run from 0 without gaps.
    const u64 loaded = Core::Linker::Instance()->ModuleCount();
    ASSERT_GE(loaded, 2u);
    std::vector<s32> handles(loaded + 1, -1);
    u64 count = 0;
    EXPECT_EQ(Kernel::sceKernelGetModuleList(handles.data(), loaded, &count), 0);
    EXPECT_EQ(count, loaded);
    for (u64 i = 0; i < loaded; ++i) {
        EXPECT_EQ(handles[i], static_cast<s32>(i));
    }
    count = 99;
    EXPECT_EQ(Kernel::sceKernelGetModuleList(handles.data(), loaded - 1, &count), NoMemory);
    EXPECT_EQ(count, 99u) << "the count is not written";
    EXPECT_EQ(Kernel::sceKernelGetModuleList(handles.data(), 0, &count), NoMemory);
    EXPECT_EQ(Kernel::sceKernelGetModuleList(nullptr, loaded, &count), Fault);
    EXPECT_EQ(Kernel::sceKernelGetModuleList(handles.data(), loaded, nullptr), Fault);

    // The second list leaves the system module out; a module after the last one written
    // counts as more, system module or not.
    std::fill(handles.begin(), handles.end(), -1);
    EXPECT_EQ(Kernel::sceKernelGetModuleList2(handles.data(), loaded, &count), 0);
    EXPECT_EQ(count, loaded - 1);
    for (u64 i = 0; i < count; ++i) {
        EXPECT_NE(handles[i], system_handle);
    }
    // With just the two fixture modules loaded, the single slot takes the ordinary one, and the
    // system module left over still causes NoMemory.
    EXPECT_EQ(Kernel::sceKernelGetModuleList2(handles.data(), 1, &count), NoMemory);
}

TEST_F(ProcessServices, DlsymFindsExportsByName) {
    // Starts at 1 so that the 0 expected after a failed lookup has to be written by the call.
    u64 address = 1;
    ASSERT_EQ(Kernel::sceKernelDlsym(module_handle, "kmem_answer", &address), 0);
    EXPECT_TRUE(module->Contains(address));
    EXPECT_EQ(reinterpret_cast<long (*)()>(address)(), 42);
    EXPECT_EQ(Kernel::sceKernelDlsym(module_handle, "kmem_question", &address), NoProcess);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(Kernel::sceKernelDlsym(-1, "kmem_answer", &address), NoProcess);
    EXPECT_EQ(Kernel::sceKernelDlsym(100000, "kmem_answer", &address), NoProcess);
    EXPECT_EQ(Kernel::sceKernelDlsym(module_handle, nullptr, &address), Fault);
    EXPECT_EQ(Kernel::sceKernelDlsym(module_handle, "kmem_answer", nullptr), Fault);
}

TEST_F(ProcessServices, LoadStartModuleThroughTheMountTable) {
    s32 result = 0;
    // The module's start code reports the second argument under key 500, so 11 marks this
    // particular start, and its return value 77 arrives in result.
    const s32 bare = Kernel::sceKernelLoadStartModule("kmod.prx", 11, nullptr, 0, nullptr, &result);
    ASSERT_GE(bare, 0);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(Last(500), 11);
    // A snapshot rather than a fixed number, so starts recorded earlier do not matter.
    const int starts = Calls(500);

    // The same file again, by name and by its absolute guest path: not started again.
    result = 0;
    EXPECT_EQ(Kernel::sceKernelLoadStartModule("kmod.prx", 12, nullptr, 0, nullptr, &result), bare);
    EXPECT_EQ(Kernel::sceKernelLoadStartModule("/app0/kmod.prx", 12, nullptr, 0, nullptr, nullptr),
              bare);
    EXPECT_EQ(Calls(500), starts);
    EXPECT_EQ(Last(500), 11);

    // A relative path with a folder is the game's own file too.
    const s32 nested =
        Kernel::sceKernelLoadStartModule("sub/kmod.prx", 13, nullptr, 0, nullptr, &result);
    ASSERT_GE(nested, 0);
    // Identical content under another path is a separate module with its own handle, and it is
    // started in its own right.
    EXPECT_NE(nested, bare);
    EXPECT_EQ(Last(500), 13);
    EXPECT_EQ(Core::Linker::Instance()->GetModule(nested)->file, fs::path("/app0/sub/kmod.prx"));

    // Flags other than 0 are warned about and otherwise ignored.
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Kernel::sceKernelLoadStartModule("kmod.prx", 0, nullptr, 1, nullptr, nullptr),
                  bare);
        EXPECT_TRUE(log.Contains("Unsupported flags 0x1"));
    }

    // A host file the mount table does not know is never loaded for the game.
    const std::string host_path = (app->Path() / "kmod.prx").string();
    // Proves the file is really there, so the NoEntry below comes from the path not being a guest
    // path.
    ASSERT_TRUE(fs::exists(host_path));
    EXPECT_EQ(Kernel::sceKernelLoadStartModule(host_path.c_str(), 0, nullptr, 0, nullptr, nullptr),
              NoEntry);
    EXPECT_EQ(
        Kernel::sceKernelLoadStartModule("/app0/missing.prx", 0, nullptr, 0, nullptr, nullptr),
        NoEntry);
    const std::string long_name(256, 'a');
    EXPECT_EQ(Kernel::sceKernelLoadStartModule(long_name.c_str(), 0, nullptr, 0, nullptr, nullptr),
              NameTooLong);
    EXPECT_EQ(Kernel::sceKernelLoadStartModule(nullptr, 0, nullptr, 0, nullptr, nullptr), Fault);
}

// Writes straight to descriptor 2, unbuffered, so the text is out before the process ends and the
// death test can match it. The longest line is 29 characters of text, 11 of number and a newline,
// 41 in all, which fits the buffer.
void MarkedExit(s32 status) {
    char line[64];
    const int n = std::snprintf(line, sizeof(line), "exit handler ran with status %d\n", status);
    (void)!write(2, line, static_cast<size_t>(n));
    Kernel::DefaultExitHandler(status);
}

TEST(GameExit, EndsTheProcessWithTheGamesStatus) {
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // fork, so the child starts with a fresh linker and no threads left from other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Kernel::SetExitHandler(&MarkedExit);
            auto* linker = Core::Linker::Instance();
            Kernel::RegisterLib(&linker->GetHLESymbols());
            if (linker->LoadModule(KERNEL_GUEST_EXIT) != 0) {
                std::_Exit(100);
            }
            linker->Execute({"eboot.bin"});
            linker->WaitForMainThread();
            std::_Exit(101);
        },
        ::testing::ExitedWithCode(3), "exit handler ran with status 3");
}

} // namespace
