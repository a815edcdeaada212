// A stand-in for RenderDoc's library: hands out an interface table whose functions record
// their calls, so the capture code can be tested without RenderDoc.
#include <cstring>
#include <renderdoc_app.h>
#include <string>

// Handed out by pointer, so whoever reads it must agree on this layout. Nothing here resets it:
// counts add up over the library's life. keys_null_and_zero tells of the latest call, while
// null_device_and_window starts true and stays false after one non-null argument.
struct FakeRenderDocCalls {
    int get_api = 0;
    int set_capture_keys = 0;
    bool keys_null_and_zero = false;
    int unload_crash_handler = 0;
    int start = 0;
    int end = 0;
    bool null_device_and_window = true;
    std::string path_template;
    bool refuse = false;
};

namespace {

FakeRenderDocCalls g_calls;
RENDERDOC_API_1_6_0 g_table{};

void RENDERDOC_CC SetCaptureKeys(RENDERDOC_InputButton* keys, int count) {
    ++g_calls.set_capture_keys;
    g_calls.keys_null_and_zero = keys == nullptr && count == 0;
}
void RENDERDOC_CC UnloadCrashHandler() {
    ++g_calls.unload_crash_handler;
}
void RENDERDOC_CC SetCaptureFilePathTemplate(const char* path) {
    // A null path is stored as "(null)", which keeps it apart from the empty string of a template
    // never set.
    g_calls.path_template = path ? path : "(null)";
}
void RENDERDOC_CC StartFrameCapture(RENDERDOC_DevicePointer device, RENDERDOC_WindowHandle window) {
    ++g_calls.start;
    g_calls.null_device_and_window &= device == nullptr && window == nullptr;
}
uint32_t RENDERDOC_CC EndFrameCapture(RENDERDOC_DevicePointer device,
                                      RENDERDOC_WindowHandle window) {
    ++g_calls.end;
    g_calls.null_device_and_window &= device == nullptr && window == nullptr;
    return 1;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) FakeRenderDocCalls* FakeRenderDocCallsRecord() {
    return &g_calls;
}

// Exported under its C name so that it can be looked up in the loaded library. Refused requests
// are counted too; they return 0 and leave the out pointer untouched.
__attribute__((visibility("default"))) int RENDERDOC_CC RENDERDOC_GetAPI(RENDERDOC_Version version,
                                                                         void** out) {
    ++g_calls.get_api;
    if (g_calls.refuse || version != eRENDERDOC_API_Version_1_6_0) {
        return 0;
    }
    // Only these five entries are filled; the rest of the table stays null, so capture code that
    // calls another function needs a fake added here.
    g_table.SetCaptureKeys = &SetCaptureKeys;
    g_table.UnloadCrashHandler = &UnloadCrashHandler;
    g_table.SetCaptureFilePathTemplate = &SetCaptureFilePathTemplate;
    g_table.StartFrameCapture = &StartFrameCapture;
    g_table.EndFrameCapture = &EndFrameCapture;
    *out = &g_table;
    return 1;
}
}
