#pragma once

// The store's SPIR-V modules live in the user's folder, where files from elsewhere can land
// (players share stores). A module this install wrote, or whose words the validator accepted,
// gets a mark beside it: the record it was filed under (its stage key and software stage), in
// the clear, and the HMAC-SHA256 of that record and the module's bytes under a key that only
// this install has. A module whose mark matches is not validated again; one that carries this
// install's mark of another record (moved there, with its mark) is not used at all; any other
// is validated, so a crafted module can skip the validator only by knowing the key.

#include "common/types.h"
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace Render::Vk {

class SpirvMarks {
public:
    static constexpr std::size_t KeySize = 32;
    /// The record's stage key (8 bytes, little-endian), its software stage (4 bytes), then the
    /// HMAC (32 bytes). Marks of another size (those of older builds, which covered the bytes
    /// alone) match nothing: such modules are validated once more.
    static constexpr std::size_t MarkSize = 8 + 4 + 32;
    using Mark = std::array<u8, MarkSize>;
    /// What a mark says of a module filed under a record.
    enum class Verdict {
        Ours,          ///< this install's mark of these bytes in this record
        AnotherRecord, ///< this install's mark of these bytes in another record
        NotOurs,       ///< no mark of this install's (missing, another key's, damaged, older)
    };
    /// The key's file, in the user's Engine folder (never in the Cache folder with the stores).
    static constexpr const char* KeyFileName = "spirv_marks.key";

    /// The key kept in folder. A missing, short, long, all-zero or unreadable key file, one
    /// that is not a regular file (a link, a FIFO, a device: never waited for) and one another
    /// account owns or can read is replaced by a new random key (mode 0600, written whole through a
    /// temporary file), which only means every stored module is validated once more. Nothing when
    /// no key can be read or kept. The key is never logged.
    [[nodiscard]] static std::optional<SpirvMarks> Open(const std::filesystem::path& folder);

    SpirvMarks(SpirvMarks&&) noexcept = default;
    SpirvMarks& operator=(SpirvMarks&&) noexcept = default;
    ~SpirvMarks();

    /// This install's mark of the module's bytes filed under the record of stage_key and
    /// stage (an all-zero HMAC when it cannot be computed, which nothing matches). Any thread.
    [[nodiscard]] Mark Of(u64 stage_key, u32 stage, std::span<const u32> words) const;
    /// What mark says of the words filed under the record of stage_key and stage (the HMAC
    /// compared in constant time).
    [[nodiscard]] Verdict Check(u64 stage_key, u32 stage, std::span<const u32> words,
                                std::span<const u8> mark) const;

private:
    /// The HMAC of the record and the words (all zeros when it cannot be computed).
    [[nodiscard]] std::array<u8, 32> Hmac(u64 stage_key, u32 stage,
                                          std::span<const u32> words) const;
    // An HMAC-SHA256 context (EVP_MAC_CTX) set up with the key once; each mark works on a copy,
    // so fetching the algorithm and setting the key are not paid per module. The copy is taken
    // under the lock: marks are made on the compiler threads too.
    struct Keyed {
        explicit Keyed(void* context_) : context{context_} {}
        ~Keyed();
        void* const context;
        std::mutex copying;
    };
    explicit SpirvMarks(void* keyed_context) : keyed{std::make_unique<Keyed>(keyed_context)} {}
    /// Marks under the key, which is wiped.
    static std::optional<SpirvMarks> FromKey(std::array<u8, KeySize>& key);
    std::unique_ptr<Keyed> keyed;
};

} // namespace Render::Vk
