#pragma once

// Little-endian field-by-field writing and bounded reading of the pipeline cache's records.
// A reader never reads past its bytes: a field that does not fit fails and leaves the cursor.

#include "common/types.h"
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace Render::Vk {

class RecordWriter {
public:
    template <typename T>
    void Put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        PutBytes(&value, sizeof(T));
    }
    void PutBytes(const void* data, std::size_t size) {
        const std::size_t at = bytes.size();
        bytes.resize(at + size);
        if (size != 0) {
            std::memcpy(bytes.data() + at, data, size);
        }
    }
    void PutZeros(std::size_t count) { bytes.resize(bytes.size() + count, 0); }
    /// A u64 element count, then the elements' bytes.
    template <typename T>
    void PutList(std::span<const T> values) {
        static_assert(std::is_trivially_copyable_v<T>);
        Put(static_cast<u64>(values.size()));
        PutBytes(values.data(), values.size_bytes());
    }
    void PutWords(const std::vector<u32>& words) { PutList(std::span<const u32>{words}); }
    std::vector<u8> bytes;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const u8> bytes) : bytes{bytes} {}

    template <typename T>
    bool Get(T& out) {
        static_assert(std::is_trivially_copyable_v<T>);
        return GetBytes(&out, sizeof(T));
    }
    bool GetBytes(void* out, std::size_t size) {
        if (bytes.size() - cursor < size) {
            return false;
        }
        if (size != 0) {
            std::memcpy(out, bytes.data() + cursor, size);
        }
        cursor += size;
        return true;
    }
    bool Skip(std::size_t count) {
        if (bytes.size() - cursor < count) {
            return false;
        }
        cursor += count;
        return true;
    }
    /// A u64 count of at most `max` elements that all lie inside the bytes.
    bool GetCount(u64& count, u64 max, std::size_t element_bytes) {
        return Get(count) && count <= max && (bytes.size() - cursor) / element_bytes >= count;
    }
    bool GetWords(std::vector<u32>& out, u64 max) {
        u64 count = 0;
        if (!GetCount(count, max, 4)) {
            return false;
        }
        out.resize(count);
        return GetBytes(out.data(), count * 4);
    }
    [[nodiscard]] std::size_t Left() const { return bytes.size() - cursor; }

private:
    std::span<const u8> bytes;
    std::size_t cursor = 0;
};

} // namespace Render::Vk
