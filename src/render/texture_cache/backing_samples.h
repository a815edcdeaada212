#pragma once

#include "common/types.h"

namespace Render {

class Image;

/// Changes the sample count of an image's backing, drawing the contents over (the runtime does
/// it); an image asks when a view needs a backing of its own sample count. Images hold it
/// through this interface so that they need nothing of the runtime built over them.
class BackingSampleChanger {
public:
    /// Makes current the image's backing of `samples` samples, creating it on first need;
    /// with `copy` the contents are drawn over from the backing that was current.
    virtual void SetBackingSamples(Image& image, u32 samples, bool copy) = 0;

protected:
    ~BackingSampleChanger() = default;
};

} // namespace Render
