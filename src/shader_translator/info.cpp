/*
 * Answers questions about a translated shader when it is bound: which outputs it passes on, how
 * much shared memory it needs and what its descriptors contain. Descriptor reads depend on a user
 * data slot chosen per thread, so the slot is set first, then RefreshFlatBuf copies that slot's
 * user data and may run the walker to extend it, and only then are the ReadSharp functions
 * meaningful. Buffer and image reads fall back to null descriptors when their words are
 * unavailable or unusable. The tessellation constant lookup works on the original user data
 * instead of the flat copy.
 */
#include "shader_translator/info.h"
#include "common/assert.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include <algorithm>

namespace Shader {

namespace {
// Thread-local, so threads can read the same Info through different slots at once. Each thread
// starts at slot 0.
thread_local u32 t_user_data_slot = 0;
} // namespace

u32 CurrentUserDataSlot() noexcept {
    return t_user_data_slot;
}

void SetCurrentUserDataSlot(u32 slot) noexcept {
    t_user_data_slot = slot;
}

// An out-of-range slot is asserted here, whereas the buffer and image ReadSharp functions test the
// slot themselves and return a null descriptor.
UserDataSlot& Info::CurrentSlot() {
    const u32 slot = t_user_data_slot;
    ASSERT_MSG(slot < NumUserDataSlots, "User data slot {} out of range", slot);
    return user_data[slot];
}

const UserDataSlot& Info::CurrentSlot() const {
    // Casting away const is harmless because the other overload only selects an element and
    // changes nothing.
    return const_cast<Info*>(this)->CurrentSlot();
}

StageOutputs Info::OutputsToPixelStage(const Profile& profile) const {
    StageOutputs outputs;
    if (l_stage == SwStage::Geometry) {
        const u32 count = std::min<u32>(gs_output_attribute_count, 32);
        // Shifting a 32-bit value by 32 is undefined, so a full set is handled apart. A count of 3
        // gives the mask 0b111.
        outputs.params = count == 32 ? ~0u : (1u << count) - 1;
        outputs.clip_distances = static_cast<u8>(ClipDistanceAttributes(profile));
        return outputs;
    }
    outputs.params = 0;
    // Other stages report just the parameters they store to, so the mask may have gaps: stores to
    // Param0 and Param2 give 0b101.
    for (u32 p = 0; p < 32; ++p) {
        if (stores[static_cast<std::size_t>(IR::Attribute::Param0) + p] != 0) {
            outputs.params |= 1u << p;
        }
    }
    outputs.clip_distances = static_cast<u8>(ClipDistanceAttributes(profile));
    return outputs;
}

void Info::RefreshFlatBuf() {
    UserDataSlot& slot = CurrentSlot();
    ASSERT(slot.user_data.size() <= 16);
    // At least 16 words even if the shader needs fewer, because the copy and fill below always
    // cover that many.
    slot.flat_user_data.resize(std::max<std::size_t>(flat_buffer_size, 16));
    // Words 0 to 15 are the user data, zero past the caller's words; the walker reads its
    // root pointers from there.
    const auto user_end =
        std::copy(slot.user_data.begin(), slot.user_data.end(), slot.flat_user_data.begin());
    std::fill(user_end, slot.flat_user_data.begin() + 16, 0u);
    if (live_descriptors == 0) {
        RunSrtWalker();
    }
}

void Info::RunSrtWalker() {
    UserDataSlot& slot = CurrentSlot();
    // Without a walker there is nothing to extend, and a buffer that RefreshFlatBuf has not yet
    // sized would be too short for its output.
    if (srt_walker == nullptr || slot.flat_user_data.size() < flat_buffer_size) {
        return;
    }
    u32* const flat = slot.flat_user_data.data();
    // The walker's code is only read through the pointer; calling it needs a plain one.
    reinterpret_cast<SrtWalker>(const_cast<u8*>(srt_walker))(flat, flat);
}

namespace {

// Null and PastUserData both end in a null descriptor, but only the second is worth a warning, so
// they are kept apart.
enum class Gathered { Words, Null, PastUserData };

/// Words 0 to count - 1 from the user data: consecutive from the first offset, or word by
/// word by the override mask. A null source, or a word past the user data, gathers nothing.
template <std::size_t N>
Gathered GatherWords(SharpSource source, std::span<const u32> user_data,
                     const std::array<u16, N>& offsets, const std::array<u32, N>& inline_words,
                     u8 override_mask, std::size_t count, std::array<u32, N>& words) noexcept {
    switch (source) {
    case SharpSource::UserData:
        // The whole range is checked before anything is copied: offset 14 with a count of 4 needs
        // 18 words and fails on a 16-word buffer.
        if (std::size_t{offsets[0]} + count > user_data.size()) {
            return Gathered::PastUserData;
        }
        for (std::size_t i = 0; i < count; ++i) {
            words[i] = user_data[std::size_t{offsets[0]} + i];
        }
        return Gathered::Words;
    case SharpSource::Null:
        return Gathered::Null;
    default:
        // A set mask bit takes the word from user data, a clear one the inline constant. On
        // failure the earlier words are already written, so callers must ignore the array unless
        // Words is returned.
        for (std::size_t i = 0; i < count; ++i) {
            if (((override_mask >> i) & 1) == 0) {
                words[i] = inline_words[i];
            } else if (offsets[i] < user_data.size()) {
                words[i] = user_data[offsets[i]];
            } else {
                return Gathered::PastUserData;
            }
        }
        return Gathered::Words;
    }
}

/// A descriptor the walker did not place in the slot's user data is bound as the null one.
void NotePastUserData(const Info& info, std::size_t words) {
    if (info.descriptor_past_user_data.First()) {
        LOG_WARNING(Render_Recompiler,
                    "Shader {:#x} reads a descriptor past its {} words of user data; the null "
                    "descriptor is bound",
                    info.pgm_hash, words);
    }
}

} // namespace

std::array<u32, 4> BufferResource::ReadSharp(const Info& info) const noexcept {
    const u32 slot = CurrentUserDataSlot();
    if (slot >= NumUserDataSlots) {
        return NullBufferSharp;
    }
    const UserDataSlot& data = info.user_data[slot];
    std::array<u32, 4> words{};
    switch (GatherWords(source, data.flat_user_data, ud_offsets, inline_words, override_mask, 4,
                        words)) {
    case Gathered::Words:
        break;
    case Gathered::PastUserData:
        NotePastUserData(info, data.flat_user_data.size());
        return NullBufferSharp;
    case Gathered::Null:
        return NullBufferSharp;
    }
    // Keeps the top 13 bits of word 3 and replaces the low 19 with a fixed pattern, but only with
    // live descriptors, a format marked as varying and override bit 3 set.
    if (info.live_descriptors != 0 && format_may_vary != 0 && (override_mask & (1u << 3)) != 0) {
        words[3] = (words[3] & 0xFFF80000u) | 0x00077FACu;
    }
    // The sum is made in 64 bits so that a carry reaches word 1. With word 0 at 0xFFFFFFF0 and a
    // base of 0x20, word 0 becomes 0x10 and the low byte of word 1 rises by one. The upper 24 bits
    // of word 1 are not address bits and are preserved.
    if (address_mode == SharpModifier::CodeRelative) {
        const u64 address = ((u64{words[1]} << 32) | words[0]) + data.base_address;
        words[0] = static_cast<u32>(address);
        words[1] = (words[1] & 0xFFFFFF00u) | static_cast<u32>((address >> 32) & 0xFF);
    } else if (address_mode == SharpModifier::OrWord1) {
        words[1] |= word1_bits;
    }
    // Tested after the changes above, so the final word decides: a value with bit 30 or 31 set
    // gives the null buffer.
    if (words[3] >= 0x40000000u) {
        return NullBufferSharp;
    }
    return words;
}

std::array<u32, 4> SamplerResource::ReadSharp(std::span<const u32> flat) const noexcept {
    // Words past the end read as zero, so a sampler has no null fallback and no warning, unlike
    // buffers and images.
    const auto word = [&](u32 index) -> u32 { return index < flat.size() ? flat[index] : 0; };
    std::array<u32, 4> s{};
    switch (source) {
    case SharpSource::UserData:
        for (u32 i = 0; i < 4; ++i) {
            s[i] = word(u32{ud_offsets[0]} + i);
        }
        break;
    case SharpSource::WordByWord:
        for (u32 i = 0; i < 4; ++i) {
            s[i] = ((override_mask >> i) & 1) != 0 ? word(ud_offsets[i]) : inline_words[i];
        }
        break;
    default:
        break;
    }
    switch (modifier) {
    case SharpModifier::ClearAnisoIfZero:
        // Clears bits 9 to 11 when bits 12 to 19 of another descriptor word are zero. A tested
        // word of 0x00000FFF qualifies, 0x00001000 does not.
        if (tested_word_offset != NoTestedWord && ((word(tested_word_offset) >> 12) & 0xFF) == 0) {
            s[0] &= ~(7u << 9);
        }
        break;
    case SharpModifier::ClearClamp:
        s[0] &= ~0x1FFu;
        break;
    case SharpModifier::ReplaceClamp:
        // Replaces the low nine bits, three per axis: 0x12 is 2 for the first two axes and 0 for
        // the third.
        s[0] = (s[0] & ~0x1FFu) | 0x12;
        break;
    case SharpModifier::ClearFilter:
        s[0] &= ~((7u << 9) | (7u << 16));
        break;
    default:
        break;
    }
    return s;
}

bool ImageResource::ReadSharpWords(std::span<const u32> user_data,
                                   std::array<u32, 8>& words) const noexcept {
    if (is_r128 == 0) {
        return GatherWords(source, user_data, ud_offsets, inline_words, override_mask, 8,
                           words) == Gathered::Words;
    }
    if (GatherWords(source, user_data, ud_offsets, inline_words, override_mask, 4, words) !=
        Gathered::Words) {
        return false;
    }
    // A short descriptor supplies only four words, so the low 14 bits of word 2 are copied into
    // bits 13 to 26 of word 4. A value of 0x3FF there becomes 0x7FE000. Words 5 to 7 stay as the
    // caller initialised them.
    words[4] = (words[4] & ~(0x3FFFu << 13)) | ((words[2] & 0x3FFFu) << 13);
    return true;
}

std::array<u32, 8> ImageResource::ReadSharp(const Info& info) const noexcept {
    const std::array<u32, 8>& null_image = is_depth != 0 ? NullDepthImageSharp : NullImageSharp;
    const u32 slot = CurrentUserDataSlot();
    std::array<u32, 8> words{};
    if (slot >= NumUserDataSlots) {
        return null_image;
    }
    const std::span<const u32> flat = info.user_data[slot].flat_user_data;
    if (!ReadSharpWords(flat, words)) {
        // A source that is deliberately null is not reported; only missing user data is.
        if (source != SharpSource::Null) {
            NotePastUserData(info, flat.size());
        }
        return null_image;
    }
    // The type field becomes 13 and the last cube index becomes a last layer index, six layers per
    // cube: 0 turns into 5 and 1 into 11. The new type has bit 31 set, so the validity test in the
    // other branch is not needed.
    if (view == SharpModifier::CubeAs2DArray) {
        words[3] = (words[3] & 0x0FFFFFFFu) | (13u << 28);
        const u32 depth = words[4] & 0x1FFFu;
        words[4] = (words[4] & ~0x1FFFu) | ((depth * 6 + 5) & 0x1FFFu);
    } else if ((words[3] & 0x80000000u) == 0) {
        return null_image;
    }
    // A depth binding accepts only data formats 2 and 4; anything else is replaced by the null
    // depth image.
    if (is_depth != 0) {
        const u32 data_format = (words[1] >> 20) & 0x3F;
        if (data_format != 2 && data_format != 4) {
            return NullDepthImageSharp;
        }
    }
    return words;
}

} // namespace Shader

namespace Shader {

bool Info::SharedMemoryInBuffer() const {
    return std::ranges::any_of(buffers, [](const BufferResource& buffer) {
        return buffer.buffer_type == BufferType::SharedMemory;
    });
}

u64 Info::WorkgroupMemoryBytes(u32 shared_memory_size) const {
    if (shared_types == 0) {
        return 0;
    }
    // Memory held in a buffer binding does not count as workgroup memory, but the extra size
    // always does. With sizes 4096 and 256 the result is 4352, or 256 when a buffer holds the
    // shared memory.
    const u64 own = SharedMemoryInBuffer() ? 0 : shared_memory_size;
    return own + extra_shared_memory_size;
}

u64 Info::ReadTessConstantBuffer() const {
    ASSERT(tess_consts_buffer >= 0);
    const std::span<const u32> data = CurrentSlot().user_data;
    const auto dword = static_cast<u64>(tess_consts_buffer);
    std::array<u32, 2> words{};
    // The value 104 means the constants lie directly in user data. Otherwise the field is the
    // index of a two-word pointer to a table, and tess_consts_buffer is a dword index into that
    // table.
    if (tess_consts_ptr_sgpr == 104) {
        if (dword + 1 >= data.size()) {
            return 0;
        }
        words = {data[dword], data[dword + 1]};
    } else {
        const u64 pointer = tess_consts_ptr_sgpr;
        if (pointer + 1 >= data.size()) {
            return 0;
        }
        const u64 table = (data[pointer] | (u64{data[pointer + 1]} << 32)) & ((u64{1} << 48) - 1);
        const auto* const source = reinterpret_cast<const void*>(table + dword * 4);
        // The null test comes first so that a zero table is never read. A partial read counts as
        // failure too, and the result is then 0.
        if (table == 0 ||
            Common::Host::ReadMemorySafely(words.data(), source, sizeof(words)) != sizeof(words)) {
            return 0;
        }
    }
    // Only the low 40 bits form the address, so of a second word 0x00100012 just 0x12 is kept.
    return (words[0] | (u64{words[1]} << 32)) & ((u64{1} << 40) - 1);
}

} // namespace Shader
