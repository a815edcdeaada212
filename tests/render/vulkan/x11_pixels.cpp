// Xlib's macros clash with the test framework's names, so its calls live apart.
#include "x11_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Test::X11Pixels {

void* Open() {
    return XOpenDisplay(nullptr);
}

void Close(void* display) {
    XCloseDisplay(static_cast<Display*>(display));
}

void Sync(void* display) {
    // False keeps the events already queued on the connection; True would discard them.
    XSync(static_cast<Display*>(display), False);
}

u32 RootPixel(void* display, int x, int y) {
    auto* d = static_cast<Display*>(display);
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return 0;
    }
    // The mask drops what lies above the low 24 bits, so 0xFF336699 becomes 0x336699. Channels are
    // not reordered: the result is RGB only where the visual keeps red in the top byte of those 24
    // bits.
    const u32 pixel = static_cast<u32>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

std::vector<u32> RootPixels(void* display, int x, int y, int width, int height) {
    auto* d = static_cast<Display*>(display);
    // One request fetches the whole rectangle, sparing a server round trip per pixel.
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    std::vector<u32> pixels(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // Row-major index: at width 10, row 2 and column 3 land at 23.
            pixels[static_cast<std::size_t>(row) * width + column] =
                static_cast<u32>(XGetPixel(image, column, row)) & 0xFFFFFF;
        }
    }
    XDestroyImage(image);
    return pixels;
}

} // namespace Test::X11Pixels
