// The command processor's tables against the published GPU headers: packet opcodes and
// headers, packet fields, register offsets and fields, event types, array and micro-tile
// modes and data formats. The clear-state defaults and the tile-mode table are the console's
// own and have no counterpart there.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <gtest/gtest.h>
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/registers.h"
#include "render/amdgpu/tiling.h"

// The published headers come last: their macros must not reach the program's headers.
#if __has_include("cikd.h")
#include "cikd.h"
// Compares the program's packet, register, event and format tables with published headers in two
// ways. Headers found at compile time supply the function-like macros for the packet field test,
// which this define switches on. The other tests read the header text at run time through
// LoadReference, which parses it once and shares the result, and they are skipped when a header is
// missing. The fixed counts in the tests catch entries that drop out of a comparison unnoticed, so
// they need updating when a table grows.
#define HAVE_PUBLISHED_PACKETS 1
#endif

namespace {

using namespace AmdGpu;

// Plain defines from all four headers share one flat map, where a later definition of the same
// name replaces an earlier one. Enum members are kept apart under the name of their enum.
struct Reference {
    std::unordered_map<std::string, u64> defines;
    std::unordered_map<std::string, std::unordered_map<std::string, u64>> enums;
};

std::filesystem::path ReferenceDir() {
    return VANTOR_GPU_REFERENCE_DIR;
}

// Returns null if even one of the four headers cannot be opened, so no test runs on a partial
// reference. The pointer refers to a static and stays valid until the program ends.
const Reference* LoadReference() {
    static const std::optional<Reference> reference = []() -> std::optional<Reference> {
        Reference r;
        // Takes only defines whose value is a single hex or decimal number, with optional
        // parentheses and a trailing comment. A macro with parameters fails to match because its
        // name is followed by a parenthesis instead of a space.
        const std::regex define{R"(^\s*#\s*define\s+(\w+)\s+\(?(0x[0-9a-fA-F]+|[0-9]+)\)?\s*(/\*.*)?$)"};
        const std::regex enum_start{R"(^typedef enum (\w+) \{)"};
        const std::regex member{R"(^\s*(\w+)\s*=\s*(0x[0-9a-fA-F]+|[0-9]+),?)"};
        for (const char* name : {"cikd.h", "gfx_7_2_d.h", "gfx_7_2_sh_mask.h", "gfx_7_2_enum.h"}) {
            std::ifstream in{ReferenceDir() / name};
            if (!in) {
                return std::nullopt;
            }
            std::string line;
            std::string current_enum;
            std::smatch m;
            while (std::getline(in, line)) {
                if (std::regex_search(line, m, define)) {
                    // Base 0 lets the prefix choose the radix, so 0x10 is read as 16 and 10 as
                    // ten.
                    r.defines[m[1]] = std::stoull(m[2], nullptr, 0);
                } else if (std::regex_search(line, m, enum_start)) {
                    current_enum = m[1];
                } else if (!current_enum.empty() && std::regex_search(line, m, member)) {
                    r.enums[current_enum][m[1]] = std::stoull(m[2], nullptr, 0);
                } else if (line.starts_with("}")) {
                    current_enum.clear();
                }
            }
        }
        return r;
    }();
    return reference ? &*reference : nullptr;
}

// Has to be a macro: it declares the pointer in the test's own scope, and GTEST_SKIP returns from
// the function it stands in, which from a helper would leave the test running with a null pointer.
#define REQUIRE_REFERENCE(ref)                                                                     \
    const Reference* ref = LoadReference();                                                       \
    if (!ref) {                                                                                    \
        GTEST_SKIP() << "The published GPU headers are not in " << ReferenceDir()                 \
                     << " (install linux-source-6.1 and build again)";                            \
    }

// Makes names comparable across spelling styles: CacheFlush and CACHE_FLUSH both become
// CACHEFLUSH.
std::string Normalized(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '_') {
            // The cast to unsigned char matters because toupper is undefined for negative values
            // other than EOF.
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

struct OpcodeRow {
    u32 value;
    const char* name;
    const char* published;
};
// The included list expands to one row per PM4_OPCODE entry, so a new opcode is tested without an
// edit here, apart from the expected counts.
constexpr OpcodeRow Opcodes[] = {
#define PM4_OPCODE(value, name, published) {value, #name, published},
#include "render/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
};

TEST(gpu_constants, OpcodesMatchThePublishedPackets) {
    REQUIRE_REFERENCE(ref);
    u32 checked = 0;
    std::set<u32> absent;
    for (const auto& row : Opcodes) {
        const auto it = ref->defines.find(std::string{"PACKET3_"} + row.published);
        if (it == ref->defines.end()) {
            // A miss is collected rather than failed at once. A misspelled published name
            // therefore shows up as an extra value in the absent set and as a lower checked count.
            absent.insert(row.value);
            continue;
        }
        EXPECT_EQ(it->second, row.value) << row.name;
        ++checked;
    }
    EXPECT_EQ(checked, 59u);
    EXPECT_EQ(absent, (std::set<u32>{0x41, 0x51, 0x8E, 0x9D}));
}

#ifdef HAVE_PUBLISHED_PACKETS
TEST(gpu_constants, HeadersAndPacketFields) {
    for (const auto& row : Opcodes) {
        // 0x3FFF is the largest value the 14-bit count field can hold, so a shift or mask that is
        // off by a bit shows up.
        for (u32 n : {0u, 1u, 5u, 0x3FFFu}) {
            EXPECT_EQ(Pm4Type3(static_cast<PM4ItOpcode>(row.value), n), PACKET3(row.value, n))
                << row.name << " " << n;
        }
    }
    for (u32 v = 0; v < 8; ++v) {
        EXPECT_EQ(Pm4Fields::WaitFunction.Put(v), u32(WAIT_REG_MEM_FUNCTION(v)));
        EXPECT_EQ(Pm4Fields::DataSel.Put(v), u32(DATA_SEL(v)));
    }
    EXPECT_EQ(Pm4Fields::WaitMemSpace.Put(1), u32(WAIT_REG_MEM_MEM_SPACE(1)));
    EXPECT_EQ(Pm4Fields::WaitEngine.Put(1), u32(WAIT_REG_MEM_ENGINE(1)));
    EXPECT_EQ(Pm4Fields::EventType.Put(0x39), u32(EVENT_TYPE(0x39)));
    EXPECT_EQ(Pm4Fields::EventIndex.Put(7), u32(EVENT_INDEX(7)));
    for (u32 v = 0; v < 4; ++v) {
        EXPECT_EQ(Pm4Fields::EopIntSel.Put(v), u32(INT_SEL(v)));
        EXPECT_EQ(Pm4Fields::DmaDstSel.Put(v), u32(PACKET3_DMA_DATA_DST_SEL(v)));
        EXPECT_EQ(Pm4Fields::DmaSrcSel.Put(v), u32(PACKET3_DMA_DATA_SRC_SEL(v)));
    }
    EXPECT_EQ(Pm4Fields::ReleaseMemIntSel.Put(3), u32(INT_SEL(3)));
    // These macros take no argument and are already in their final bit position, so the field is
    // filled with the plain value and compared with the whole constant.
    EXPECT_EQ(Pm4Fields::DmaDstAddrSpace.Put(1), u32(PACKET3_DMA_DATA_CMD_DAS));
    EXPECT_EQ(Pm4Fields::SemSignalType.Put(1), u32(PACKET3_SEM_SEL_SIGNAL_TYPE));
    EXPECT_EQ(Pm4Fields::SemSelect.Put(Pm4Fields::SemSelectSignal), u32(PACKET3_SEM_SEL_SIGNAL));
    EXPECT_EQ(Pm4Fields::SemSelect.Put(7), u32(PACKET3_SEM_SEL_WAIT));
}
#endif

TEST(gpu_constants, RegisterOffsetsAndFields) {
    REQUIRE_REFERENCE(ref);
    struct Row {
        const char* name;
        u64 offset;
    };
    constexpr Row registers[] = {
#define REG(name, offset) {#name, offset},
#include "render/amdgpu/registers.inc"
#undef REG
    };
    for (const auto& row : registers) {
        const auto it = ref->defines.find(std::string{"mm"} + row.name);
        // Stops the test on a miss, since the next line would dereference the end iterator. Unlike
        // opcodes, registers have no list of permitted absences.
        ASSERT_NE(it, ref->defines.end()) << row.name;
        EXPECT_EQ(it->second, row.offset) << row.name;
    }
    struct Field {
        const char* reg;
        const char* field;
        BitField bits;
    };
    // The width from the list is not used in this expansion; the bits come from the program's own
    // RegFields constants, and the mask comparison below covers their width.
    constexpr Field fields[] = {
#define FIELD(reg, field, shift, width) {#reg, #field, RegFields::reg##__##field},
#include "render/amdgpu/register_fields.inc"
#undef FIELD
    };
    for (const auto& f : fields) {
        const std::string base = std::string{f.reg} + "__" + f.field;
        // The two suffixes differ in underscores: field F of register R is looked up as R__F_MASK
        // and R__F__SHIFT. The mask is compared in place, so a 3-bit field at shift 4 has the mask
        // 0x70.
        const auto mask = ref->defines.find(base + "_MASK");
        const auto shift = ref->defines.find(base + "__SHIFT");
        ASSERT_NE(mask, ref->defines.end()) << base;
        ASSERT_NE(shift, ref->defines.end()) << base;
        EXPECT_EQ(mask->second, f.bits.Mask()) << base;
        EXPECT_EQ(shift->second, f.bits.shift) << base;
    }
}

TEST(gpu_constants, EventTypesModesAndDataFormats) {
    REQUIRE_REFERENCE(ref);
    const auto& events = ref->enums.at("VGT_EVENT_TYPE");
    u32 named = 0;
    for (u32 v = 0; v < 64; ++v) {
        const auto ours = EventTypeName(v);
        if (ours.empty()) {
            continue;
        }
        ++named;
        bool found = false;
        for (const auto& [name, value] : events) {
            // Value and name must match on the same entry; a right name with a wrong number is not
            // enough.
            found |= value == v && Normalized(name) == Normalized(ours);
        }
        EXPECT_TRUE(found) << ours;
    }
    EXPECT_EQ(named, 48u);

    const auto& array_modes = ref->enums.at("ArrayMode");
    for (u32 v = 0; v < NumArrayModes; ++v) {
        // The position in the name table is the mode's value, so reordering the table breaks this.
        // A name the header lacks makes at() throw, which fails the test.
        EXPECT_EQ(array_modes.at(ArrayModeNames[v]), v);
    }
    const auto& micro = ref->enums.at("MicroTileMode");
    EXPECT_EQ(micro.at("ADDR_SURF_DISPLAY_MICRO_TILING"), u32(MicroTileMode::Display));
    EXPECT_EQ(micro.at("ADDR_SURF_THIN_MICRO_TILING"), u32(MicroTileMode::Thin));
    EXPECT_EQ(micro.at("ADDR_SURF_DEPTH_MICRO_TILING"), u32(MicroTileMode::Depth));
    EXPECT_EQ(micro.at("ADDR_SURF_THICK_MICRO_TILING"), u32(MicroTileMode::Thick));

    const auto& formats = ref->enums.at("IMG_DATA_FORMAT");
    u32 formats_named = 0;
    for (u32 v = 0; v < 64; ++v) {
        const auto ours = NameOf(static_cast<DataFormat>(v));
        if (ours == "Unknown") {
            continue;
        }
        ++formats_named;
        std::string published = "IMG_DATA_FORMAT_";
        // FormatBc1 would become IMG_DATA_FORMAT_BC1. Underscores are kept here, so unlike the
        // event names these must agree in them too.
        for (char c : ours.substr(6)) { // without "Format"
            published += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const auto it = formats.find(published);
        ASSERT_NE(it, formats.end()) << ours;
        EXPECT_EQ(it->second, v) << ours;
    }
    // Formats named "Unknown" are skipped above, so without this count a name that got lost would
    // go unnoticed.
    EXPECT_EQ(formats_named, 45u);
}

} // namespace
