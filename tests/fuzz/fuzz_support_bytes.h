#pragma once

// Reads the fields of a call from a fuzz input: each Take gives the next bytes as a number,
// zeros once the input is used up, so any input is a complete sequence of calls.

#include <cstdint>
#include <cstring>

namespace Fuzz {

class Bytes {
public:
    Bytes(const uint8_t* data_, size_t size_) : data{data_}, size{size_} {}

    template <typename T>
    T Take() {
        T value{};
        const size_t n = size - at < sizeof(T) ? size - at : sizeof(T);
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    }
    [[nodiscard]] bool Empty() const { return at == size; }
    /// What is left, without taking it.
    [[nodiscard]] const uint8_t* Rest() const { return data + at; }
    [[nodiscard]] size_t Left() const { return size - at; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

} // namespace Fuzz
