#include "common/hash.h"
#include <xxhash.h>

namespace Common {

u64 ComputeHash64(const void* data, std::size_t size) noexcept {
    return XXH3_64bits(data, size);
}

} // namespace Common
