#pragma once

#include <vector>
#include "common/types.h"

namespace Test::X11Pixels {

/// The display of DISPLAY, or null.
void* Open();
void Close(void* display);
/// Waits until the server has handled every request sent so far.
void Sync(void* display);
/// The root window's pixel as 0xRRGGBB (0 when it cannot be read).
u32 RootPixel(void* display, int x, int y);
/// The root window's pixels of a rectangle as 0xRRGGBB, row by row (empty when they cannot be
/// read).
std::vector<u32> RootPixels(void* display, int x, int y, int width, int height);

} // namespace Test::X11Pixels
