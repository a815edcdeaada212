#pragma once

// Frame capture through RenderDoc's in-application interface (version 1.6.0), loaded at run
// time. Capture keys and crash handler are RenderDoc's to drop: the program's capture key asks
// for one capture, which the GPU command processor starts when it next begins a processing
// cycle and ends with the cycle that closes the frame's submissions.
//
// Load runs once at start-up before rendering; afterwards the interface is only read. The
// capture state is a relaxed 32-bit atomic: idle is left only by the window thread, requested
// and capturing only by the GPU thread, so no transition is lost.

#include <filesystem>
#include <string_view>
#include "common/types.h"

namespace Render::RenderDoc {

enum class CaptureState : u32 { Idle = 0, Requested = 1, Capturing = 2 };

/// The library's usual name; tests load their own.
inline constexpr const char* LibraryName = "librenderdoc.so";

/// Uses RenderDoc when the process was started from it (the library is loaded already), else,
/// when enabled, loads the library. A library that refuses version 1.6.0, or none at all,
/// leaves capture off (with a warning for the refusal). Returns whether capture is available.
bool Load(bool enabled, const char* library = LibraryName);

/// Captures go to folder/name (RenderDoc appends its own file names). Nothing without RenderDoc.
void SetOutputDir(const std::filesystem::path& folder, std::string_view name);

/// Whether RenderDoc is in use (the capture key then asks it, not the frame trace).
bool Available();

/// The capture key: idle becomes requested; otherwise nothing.
void RequestCapture();
/// The GPU thread at the start of a processing cycle: a requested capture starts.
void StartCapture();
/// The GPU thread at the end of a cycle that closed a frame's submissions: a capture ends.
void EndCapture();
CaptureState State();

/// Forgets the interface and the state, for tests (the library stays loaded).
void ResetForTest();

} // namespace Render::RenderDoc
