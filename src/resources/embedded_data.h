#pragma once

#include <cstddef>

// The files built into the program, as the build's embedding step lays them out.
namespace EmbeddedResources::Data {

struct EmbeddedFile {
    const char* path; ///< Relative to the source tree, '/'-separated ("src/resources/gold.png").
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile Files[];
extern const std::size_t FileCount;

} // namespace EmbeddedResources::Data
