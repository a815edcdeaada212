// Status codes, the guest errno and what the kernel library registers.
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace Kernel = Libraries::Kernel;

TEST(KernelStatus, ErrorAndWrapperConversions) {
    // A status is 0x80020000 plus the errno: 22 is 0x16 and 60 is 0x3C. Zero stays zero, so
    // success never turns into an error code.
    EXPECT_EQ(Kernel::sceKernelError(0), 0);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelError(22)), 0x80020016u);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelError(60)), 0x8002003Cu);

    *Kernel::__Error() = 0;
    // The way back: the errno is taken out of the status (0x16 is 22) and stored, and the caller
    // gets -1. Results that are not errors pass through unchanged.
    EXPECT_EQ(Kernel::StatusToPosixResult(static_cast<s32>(0x80020016)), -1);
    EXPECT_EQ(*Kernel::__Error(), 22);
    *Kernel::__Error() = 7;
    EXPECT_EQ(Kernel::StatusToPosixResult(5), 5);
    EXPECT_EQ(*Kernel::__Error(), 7) << "a success leaves the guest errno alone";

    *Kernel::__Error() = 60;
    // A result of -1 carries no reason, so the status is built from the guest errno, which must be
    // set beforehand. A result of 3 becomes plain 0: the count is lost, and the errno still at 60
    // is ignored.
    EXPECT_EQ(static_cast<u32>(Kernel::PosixResultToStatus(-1)), 0x8002003Cu);
    EXPECT_EQ(Kernel::PosixResultToStatus(3), 0);
}

// A host number the console has no name for becomes EIO, with its line.
TEST(KernelStatus, HostErrnoTable) {
    struct Case {
        s32 host;
        s32 guest;
        bool warns;
    };
    // Host numbers are Linux ones. 11 and 35 change places, so copying them over would swap EAGAIN
    // and EDEADLK. Host 5 and the unknown 4000 both give 5, and only the log line tells them
    // apart.
    const Case cases[] = {
        {0, 0, false},   {22, 22, false}, {11, 35, false}, {35, 11, false}, {110, 60, false},
        {95, 45, false}, {36, 63, false}, {4, 4, false},   {5, 5, false},   {4000, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ::Test::LogCapture log;
        EXPECT_EQ(Kernel::NativeToPosixErrno(c.host), c.guest);
        EXPECT_EQ(log.Contains("Unhandled errno"), c.warns);
    }
}

TEST(KernelStatus, GuestErrnoIsPerThread) {
    s32* mine = Kernel::__Error();
    *mine = 1;
    s32* other = nullptr;
    // The join makes the write to other visible here. Afterwards the pointer is only compared and
    // not followed, because the thread's errno ends with the thread.
    std::thread([&] {
        other = Kernel::__Error();
        EXPECT_EQ(*other, 0) << "a new thread starts at 0";
        *other = 99;
    }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(*mine, 1);
}

TEST(KernelRegistration, ObjectsAndSharedPosixNames) {
    // A resolver of its own, so the records looked at below are only those RegisterLib enters.
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterLib(&sym);

    // Symbols are entered under the NID computed from the name, so a lookup by plain name has to
    // convert it first. The module is the same for both libraries.
    const auto find = [&](std::string_view name, std::string_view library) {
        return sym.FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
    };
    const auto* progname = find("__progname", "libkernel");
    ASSERT_NE(progname, nullptr);
    EXPECT_EQ(progname->type, Core::Loader::SymbolType::Object);
    // For an object the address is that of the variable, so a pointer variable takes one more step
    // to reach its value: here to the string, for environ to an array whose first entry is already
    // the closing null. The stack guard is the value itself.
    EXPECT_STREQ(*reinterpret_cast<const char* const*>(progname->address), "eboot.bin");
    const auto* env = find("environ", "libkernel");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ((*reinterpret_cast<char* const* const*>(env->address))[0], nullptr);
    const auto* guard = find("__stack_chk_guard", "libkernel");
    ASSERT_NE(guard, nullptr);
    EXPECT_NE(*reinterpret_cast<const u64*>(guard->address), 0u);

    for (const char* name : {"pthread_create", "pthread_join", "pthread_key_create",
                             "pthread_attr_init", "nanosleep", "clock_gettime"}) {
        SCOPED_TRACE(name);
        const auto* in_kernel = find(name, "libkernel");
        const auto* in_posix = find(name, "libScePosix");
        ASSERT_NE(in_kernel, nullptr);
        ASSERT_NE(in_posix, nullptr);
        // Equal addresses mean that both libraries lead to one implementation, so a guest may mix
        // the two.
        EXPECT_EQ(in_kernel->address, in_posix->address);
        EXPECT_EQ(in_kernel->type, Core::Loader::SymbolType::Function);
    }
    for (const char* name : {"scePthreadCreate", "sceKernelReadTsc", "__tls_get_addr",
                             "__pthread_cleanup_push_imp", "__error", "sceKernelError"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(find(name, "libkernel"), nullptr);
    }
    // The plain name belongs to the posix library alone; libkernel offers the
    // __pthread_cleanup_push_imp looked up above.
    EXPECT_NE(find("pthread_cleanup_push", "libScePosix"), nullptr);
    EXPECT_EQ(find("pthread_cleanup_push", "libkernel"), nullptr);

    // Every record carries version 1, module libkernel and one of the two kinds; a (NID,
    // library) pair is entered once.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& record : sym.GetSymbols()) {
        EXPECT_EQ(record.library_version, 1);
        EXPECT_EQ(record.module, "libkernel");
        EXPECT_TRUE(record.type == Core::Loader::SymbolType::Function ||
                    record.type == Core::Loader::SymbolType::Object);
        // emplace reports false in second when the pair is already there, which is how a double
        // registration is caught. The same NID under the other library is allowed.
        EXPECT_TRUE(seen.emplace(record.nid, record.library).second)
            << record.nid << " twice in " << record.library;
    }
}
