#pragma once

#include "common/types.h"

namespace Render {

class Buffer;

/// What the buffer cache asks of the texture cache over the same guest memory. The texture
/// cache attaches itself while it lives (`BufferCache::AttachImages`).
class BufferImageLink {
public:
    virtual ~BufferImageLink() = default;
    /// Whether surface metadata is registered at the address or an image overlaps the range
    /// (a texel read of it then takes the arena path, which synchronises the image).
    virtual bool HasImageOrMetadata(VAddr address, u64 size) = 0;
    /// Whether surface metadata is registered at exactly the address; whether a listed image
    /// starts exactly there. Draw-worker threads ask both.
    virtual bool HasMetadataAt(VAddr address) = 0;
    virtual bool ImageStartsAt(VAddr address) = 0;
    /// After a texel read's upload: writes the contents of a surface image (or the metadata's
    /// clear value) aliasing the range into the buffer; true when it wrote. An image that
    /// starts elsewhere in the range gets a rate-limited warning and no copy.
    virtual bool SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) = 0;
    /// The GPU's buffer bytes of the 4 KiB pages [begin, end) are written into guest memory
    /// now: image write-backs still pending there leave those pages alone (their other pages
    /// still land).
    virtual void YieldWriteBackPages(VAddr begin, VAddr end) = 0;
};

} // namespace Render
