#pragma once

// Guest memory for tests: a few ranges at guest addresses and nothing else mapped; nothing is
// ever written. A range is either a copy held here or the caller's vector, read as it stands
// at each read (it may change and grow; it must outlive the reads).

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include "common/types.h"
#include "render/amdgpu/guest_memory.h"

namespace Test {

class GuestRanges final : public AmdGpu::GuestMemory {
public:
    /// Holds a copy of the words at `base`, in place of what was there.
    void Put(VAddr base, std::span<const u32> words) {
        auto copy = std::make_shared<std::vector<u32>>(words.begin(), words.end());
        Set(base, [copy] { return std::as_bytes(std::span{*copy}); });
    }
    /// Reads the caller's words (or bytes) at `base`, in place of what was there.
    template <typename T>
    void Map(VAddr base, const std::vector<T>& values) {
        Set(base, [&values] { return std::as_bytes(std::span{values}); });
    }
    void Clear() { ranges.clear(); }

protected:
    bool OnIsMapped(VAddr addr, u64 size) override { return Find(addr, size).has_value(); }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        const auto bytes = Find(addr, size);
        if (!bytes) {
            return false;
        }
        if (size != 0) {
            std::memcpy(dst, bytes->data(), size);
        }
        return true;
    }
    bool OnWrite(VAddr, const void*, u64) override { return false; }

private:
    struct Range {
        VAddr base;
        std::function<std::span<const std::byte>()> bytes;
    };

    void Set(VAddr base, std::function<std::span<const std::byte>()> bytes) {
        for (Range& r : ranges) {
            if (r.base == base) {
                r.bytes = std::move(bytes);
                return;
            }
        }
        ranges.push_back({base, std::move(bytes)});
    }
    /// The `size` bytes at `addr` when one range holds them all.
    std::optional<std::span<const std::byte>> Find(VAddr addr, u64 size) const {
        for (const Range& r : ranges) {
            const std::span<const std::byte> bytes = r.bytes();
            if (addr >= r.base && size <= bytes.size() && addr - r.base <= bytes.size() - size) {
                return bytes.subspan(addr - r.base, size);
            }
        }
        return std::nullopt;
    }

    std::vector<Range> ranges;
};

} // namespace Test
