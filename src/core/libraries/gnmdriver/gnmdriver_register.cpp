// The graphics-driver library's registration: it brings the command processor into being, binds
// it to guest memory and video out, and adds the library's 254 entries. Most calls the system
// does not provide answer a fixed status; the ones that only pretend log "(STUBBED) called".

#include "core/game_hooks/game_waits.h"
#include <memory>
#include "common/logging/log.h"
#include "common/sampler.h"
#include "core/debug_state.h"
#include "core/emulator_settings.h"
#include "core/game_hooks/game_waits.h"
#include "core/game_hooks/native_draws.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/libs.h"
#include "core/libraries/videoout/video_out.h"
#include "core/checked_guest_memory.h"
#include "core/memory.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/renderdoc.h"

namespace Libraries::GnmDriver {

namespace {

// The command processor and the presenter are both built on a reference to this object, so it has
// to go last: StopPresenter resets it after g_liverpool_instance and after video out's labels have
// left it.
std::unique_ptr<AmdGpu::GuestMemory> g_guest_memory;
// Null until RegisterLib fills it, and null again after StopPresenter or after
// StopCommandProcessor has given it up on the GPU thread. Code that can run outside that span
// tests it first, as ReadLabelTrace does.
std::unique_ptr<AmdGpu::Liverpool> g_liverpool_instance;
// RegisterLib calls it in place and does not consume it, so a second registration makes its
// presenter with the same factory.
PresenterFactory g_presenter_factory;
/// Made at registration; stopped at shutdown and never freed: game threads may still reach it
/// through video out until the process ends (no static destructor may take it from them).
VideoOut::FramePresenter* g_presenter = nullptr;
// Set when the command processor's step ran on the GPU thread itself (a fatal stop there): that
// thread and everything it writes into are left to the process's end.
bool g_gpu_left_running = false;

// Shared bodies of the calls that answer a fixed status and read nothing.
s32 ReturnNotProvided() {
    // The literal does not fit a signed 32-bit int, so the cast turns it into a negative number
    // (-1897004801), which a caller testing for a result below zero takes as a failure. The body
    // declares no parameters although its entries are called with some; the caller cleans up its
    // own arguments, so they are simply ignored.
    return static_cast<s32>(0x8EEE00FF);
}
s32 ReturnInterfaceUnavailable() {
    // As an s32 this is the lowest value there is, -2147483648. The rows that ask for an internal
    // interface share it; nothing is written through the caller's pointers, so the status is the
    // caller's sole sign that it got no interface.
    return static_cast<s32>(0x80000000);
}
s32 ReturnCaptureFailed() {
    // Negative as an s32. It agrees with sceGnmDriverCaptureInProgress and
    // sceGnmDriverTraceInProgress, which answer 0: no capture starts, and none is reported as
    // running.
    return static_cast<s32>(0x80D15001);
}
s32 ReturnValidationUnavailable() {
    // Given to the validation calls that would do work. The two queries among them,
    // sceGnmValidateGetVersion and sceGnmValidateOnSubmitEnabled, use ReturnZero instead, so a
    // game that asks first learns that validation is off.
    return static_cast<s32>(0x80D13FFF);
}
s32 ReturnRazorUnavailable() {
    // Fits the 0 that sceRazorIsLoaded answers: a game that skips that question and asks for a
    // capture anyway gets this failure.
    return static_cast<s32>(0x80D1500F);
}
// Zero serves both as success and as the answer "no", "none" or "off" to a query. Since the body
// sees no arguments, memory that a caller passes for results keeps its old contents even though
// the status says success.
s32 ReturnZero() {
    return 0;
}
// For entries whose callers read no result: the result register is left with whatever it held. A
// call whose status is tested needs one of the other bodies.
void ReturnNothing() {}
// Used by one row, sceGnmGetDbgGcHandle. That call asks for a handle, and -1 cannot be mistaken
// for success the way 0 could.
s32 ReturnMinusOne() {
    return -1;
}

/// The command processor's one hooks object: the game hooks' label writes and native draws, and
/// the diagnostics' register snapshots for the debug state's frame dumps and RenderDoc captures.
class DiagnosticsGpuHooks final : public AmdGpu::GpuHooks {
public:
    // Feeds the game's label waits. The feed ends when StopCommandProcessor joins the GPU thread,
    // so that function tells the waits to give up afterwards and not before.
    void NoteLabelWrite(VAddr address, u32 value) override {
        Core::GameWaits::NoteLabelWrite(address, value);
    }
    // This and the next two queries go through to NativeDraws on each call and nothing is cached
    // here, so a change made after the command processor was created is seen by the next call.
    bool NativeDrawsInstalled() const override { return Core::NativeDraws::IsInstalled(); }
    VAddr NativeDrawRingBase() const override { return Core::NativeDraws::RingBase(); }
    bool NativeDrawCheckEnabled() const override { return Core::NativeDraws::CheckOn(); }
    void CheckNativeDraw(const u32* packet, u64 index_base, u32 index_count, u32 instance_count,
                         VAddr vs_address, VAddr ps_address) override {
        // The packet is passed on as its numeric address, not as a copy of its dwords. The check
        // therefore has to read it during this call, while the command buffer still holds it.
        Core::NativeDraws::CheckDraw(reinterpret_cast<VAddr>(packet), index_base, index_count,
                                     instance_count, vs_address, ps_address);
    }
    void OnNativeDrawMade() override { Core::NativeDraws::NoteNativeDrawMade(); }
    // The gate for the two register snapshots below. With 3 dumps still waiting it answers true;
    // once the count falls to 0 it answers false and the command processor need not push any.
    bool CollectingFrameDump() const override {
        return Core::GetDebugState().WaitingRegDumps() != 0;
    }
    void PushRegsDump(VAddr dcb_start, const u32* packet,
                      const AmdGpu::Liverpool& liverpool) override {
        // Hands over the register file as it stands at this moment, so the call belongs where the
        // registers already hold the state for this packet. Called later, the dump would show the
        // state of a following draw.
        Core::GetDebugState().PushRegsDump(dcb_start, reinterpret_cast<VAddr>(packet),
                                           liverpool.regs.reg);
    }
    void PushRegsDumpCompute(VAddr start, const u32* packet,
                             std::span<const u32> compute_regs) override {
        // The compute registers come from the caller as a span and not from the command
        // processor's graphics register file, so the caller decides which set of registers belongs
        // to this dispatch.
        Core::GetDebugState().PushRegsDumpCompute(start, reinterpret_cast<VAddr>(packet),
                                                  compute_regs);
    }
    bool FrameCaptureRequested() override {
        // Compares with the single state Requested; any other state answers false, so the command
        // processor does not take it for a fresh request to start a capture.
        return Render::RenderDoc::State() == Render::RenderDoc::CaptureState::Requested;
    }
    void StartFrameCapture() override { Render::RenderDoc::StartCapture(); }
    void EndFrameCapture() override { Render::RenderDoc::EndCapture(); }
    // Neither this call nor the matching Remove names a thread, so both hooks have to run on the
    // GPU thread itself: the sampler then lists that thread as "gpu" and drops it before it ends.
    void OnGpuThreadStart() override { Common::Sampler::Add("gpu"); }
    void OnGpuThreadStop() override { Common::Sampler::Remove(); }
};

// It has no data members, so one object can serve the command processors of successive
// registrations. Being static, it also stays valid for a GPU thread that StopCommandProcessor
// leaves running.
DiagnosticsGpuHooks g_gpu_hooks; // outlives every command processor

// The game waits' view of the command processor's label-write timeline.
bool ReadLabelTrace(VAddr address, Core::GameWaits::LabelTrace& out) {
    // With no command processor there is no timeline to read: the answer is false and out is left
    // as it was, so the caller must test the result before it uses the trace.
    if (!g_liverpool_instance) {
        return false;
    }
    // TimelineSlot hands back a slot for the address asked about, and the address stored in that
    // slot is what goes into out.address. The caller can compare the two to see whether the trace
    // really concerns its label.
    const AmdGpu::LabelTimelineSlot& slot = g_liverpool_instance->TimelineSlot(address);
    // Relaxed loads deliver each value whole but put no order between them. If the GPU thread
    // updates the slot meanwhile, the address and the times may stem from different writes, so the
    // trace informs a reader but does not synchronize it with the label.
    out.address = slot.address.load(std::memory_order_relaxed);
    // The names change on the way out: what the slot calls noted (time and details) becomes
    // decode, and what it calls written becomes making. Keep the pairs together when adding a
    // field.
    out.decode_ns = slot.noted_ns.load(std::memory_order_relaxed);
    out.making_ns = slot.written_ns.load(std::memory_order_relaxed);
    out.decode = slot.noted;
    out.making = slot.written;
    return true;
}

} // namespace

// Calls that only pretend: each logs under its own name.
LIB_STUB(Lib_GnmDriver, sceGnmComputeWaitSemaphore)
LIB_STUB(Lib_GnmDriver, sceGnmDebugHardwareStatus)
LIB_STUB(Lib_GnmDriver, sceGnmDestroyWorkloadStream)
LIB_STUB(Lib_GnmDriver, sceGnmDisableMipStatsReport)
LIB_STUB(Lib_GnmDriver, sceGnmGetCoredumpAddress)
LIB_STUB(Lib_GnmDriver, sceGnmGetCoredumpMode)
LIB_STUB(Lib_GnmDriver, sceGnmGetCoredumpProtectionFaultTimestamp)
LIB_STUB(Lib_GnmDriver, sceGnmGetDebugTimestamp)
LIB_STUB(Lib_GnmDriver, sceGnmGetEqTimeStamp)
LIB_STUB(Lib_GnmDriver, sceGnmGetNumTcaUnits)
LIB_STUB(Lib_GnmDriver, sceGnmInsertSetColorMarker)
LIB_STUB(Lib_GnmDriver, sceGnmIsCoredumpValid)
LIB_STUB(Lib_GnmDriver, sceGnmLogicalTcaUnitToPhysical)
LIB_STUB(Lib_GnmDriver, sceGnmRequestFlipAndSubmitDone)
LIB_STUB(Lib_GnmDriver, sceGnmRequestFlipAndSubmitDoneForWorkload)
LIB_STUB(Lib_GnmDriver, sceGnmRequestMipStatsReportAndReset)
LIB_STUB(Lib_GnmDriver, sceGnmSetGsRingSizes)
LIB_STUB(Lib_GnmDriver, sceGnmSetupMipStatsReport)
LIB_STUB(Lib_GnmDriver, sceGnmSetWaveLimitMultiplier)
LIB_STUB(Lib_GnmDriver, sceGnmSetWaveLimitMultipliers)
LIB_STUB(Lib_GnmDriver, Func_063D065A2D6359C3)
LIB_STUB(Lib_GnmDriver, Func_0CABACAFB258429D)
LIB_STUB(Lib_GnmDriver, Func_150CF336FC2E99A3)
LIB_STUB(Lib_GnmDriver, Func_17CA687F9EE52D49)
LIB_STUB(Lib_GnmDriver, Func_1870B89F759C6B45)
LIB_STUB(Lib_GnmDriver, Func_26F9029EF68A955E)
LIB_STUB(Lib_GnmDriver, Func_301E3DBBAB092DB0)
LIB_STUB(Lib_GnmDriver, Func_30BAFE172AF17FEF)
LIB_STUB(Lib_GnmDriver, Func_3E6A3E8203D95317)
LIB_STUB(Lib_GnmDriver, Func_40FEEF0C6534C434)
LIB_STUB(Lib_GnmDriver, Func_416B9079DE4CBACE)
LIB_STUB(Lib_GnmDriver, Func_4774D83BB4DDBF9A)
LIB_STUB(Lib_GnmDriver, Func_50678F1CCEEB9A00)
LIB_STUB(Lib_GnmDriver, Func_54A2EC5FA4C62413)
LIB_STUB(Lib_GnmDriver, Func_5A9C52C83138AE6B)
LIB_STUB(Lib_GnmDriver, Func_5D22193A31EA1142)
LIB_STUB(Lib_GnmDriver, Func_725A36DEBB60948D)
LIB_STUB(Lib_GnmDriver, Func_8021A502FA61B9BB)
LIB_STUB(Lib_GnmDriver, Func_9D002FE0FA40F0E6)
LIB_STUB(Lib_GnmDriver, Func_9D297F36A7028B71)
LIB_STUB(Lib_GnmDriver, Func_A2D7EC7A7BCF79B3)
LIB_STUB(Lib_GnmDriver, Func_AA12A3CB8990854A)
LIB_STUB(Lib_GnmDriver, Func_ADC8DDC005020BC6)
LIB_STUB(Lib_GnmDriver, Func_B0A8688B679CB42D)
LIB_STUB(Lib_GnmDriver, Func_B489020B5157A5FF)
LIB_STUB(Lib_GnmDriver, Func_BADE7B4C199140DD)
LIB_STUB(Lib_GnmDriver, Func_D1511B9DCFFB3DD9)
LIB_STUB(Lib_GnmDriver, Func_D53446649B02E58E)
LIB_STUB(Lib_GnmDriver, Func_D8B6E8E28E1EF0A3)
LIB_STUB(Lib_GnmDriver, Func_D93D733A19DD7454)
LIB_STUB(Lib_GnmDriver, Func_DE995443BC2A8317)
LIB_STUB(Lib_GnmDriver, Func_DF6E9528150C23FF)
LIB_STUB(Lib_GnmDriver, Func_ECB4C6BA41FE3350)
LIB_STUB(Lib_GnmDriver, Func_C4C328B7CF3B4171)
LIB_STUB(Lib_GnmDriver, Func_1C43886B16EE5530)
LIB_STUB(Lib_GnmDriver, Func_81037019ECCD0E01)
LIB_STUB(Lib_GnmDriver, Func_BFB41C057478F0BF)
LIB_STUB(Lib_GnmDriver, Func_E51D44DB8151238C)
LIB_STUB(Lib_GnmDriver, Func_F916890425496553)

void SetPresenterFactory(PresenterFactory factory) {
    // Takes effect at the next RegisterLib, which is where the presenter is made. Setting it later
    // does not replace a presenter that already exists.
    g_presenter_factory = std::move(factory);
}

// The order carries the dependencies: guest memory, then the command processor built on it, then
// the presenter built on both, then the bindings that hand out their raw pointers, and the entries
// last. A game therefore cannot look up a submit call through the resolver before the objects
// behind it exist and are bound.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    // The command processor first (its thread starts); video out's registration picks it up.
    if (g_liverpool_instance) {
        // A second registration (tests): the first goes in the order of the program's shutdown.
        StopFrames();
        // The vertical-blank thread posts work to the command processor, so it ends first. The
        // presenter ends last because its Stop still unbinds from a command processor that has
        // been joined but not yet destroyed.
        StopVideoOut();
        StopCommandProcessor();
        StopPresenter();
    }
    // Cleared after the stop steps because StopPresenter reads it. Left set from an earlier fatal
    // stop, it would make the next StopPresenter return at once and leave this registration's
    // objects standing.
    g_gpu_left_running = false;
    // The pointer is null here: either this is the first registration, or the stop steps above
    // have reset or released it. So no live command processor loses its memory through this
    // assignment.
    g_guest_memory = std::make_unique<Core::CheckedGuestMemory>(*Core::GetMemoryManager());
    // The settings are gathered before the constructor runs because the GPU thread starts with the
    // object; a value filled in afterwards would come too late for that thread.
    AmdGpu::LiverpoolConfig config;
    config.neo_mode = Kernel::IsNeoModeEnabled();
    // Read once into config and used again for ReserveCopyBuffers below, so the command processor
    // and its reserved buffers cannot disagree within one registration.
    config.copy_gpu_buffers = settings->GetCopyGpuBuffers();
    // The limit is read once per process, so a second registration gets the same number even if
    // the environment has changed in between.
    config.frames_in_flight = FramesInFlight();
    // The interrupt controller is a shared object that outlives this command processor, so
    // handlers stay registered with it until StopPresenter resets it. The hooks are passed by
    // address and are not owned.
    g_liverpool_instance = std::make_unique<AmdGpu::Liverpool>(
        *g_guest_memory, config, Platform::IrqController::Instance(), &g_gpu_hooks);
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    if (g_presenter_factory) {
        // release() takes the presenter out of its unique_ptr, so no destructor will run for it; a
        // second registration overwrites the pointer and leaves the stopped object in memory. A
        // factory that returns null stores null here, which the stop functions test for.
        g_presenter = g_presenter_factory(*g_liverpool_instance, *g_guest_memory).release();
    }
    // Video out gets plain pointers and owns neither object. StopVideoOut takes them back before
    // either is destroyed.
    VideoOut::SetGpu(g_liverpool_instance.get(), g_guest_memory.get());
    // May pass null, when no factory is set or the factory made nothing. Flips then go to the null
    // presenter and show nothing.
    VideoOut::SetPresenter(g_presenter);
    // Installed once the command processor exists. StopVideoOut removes it again, well before
    // StopPresenter destroys the timeline it reads.
    Core::GameWaits::SetLabelTraceReader(&ReadLabelTrace);

    // A failing query gives 0, which is stored like any other version, so CompiledSdkVersion then
    // reports 0 for unknown. It is stored before the entries are added, so a submission from the
    // game finds it set.
    SetCompiledSdkVersion(ReadCompiledSdkVersion(&Kernel::GetCompiledSdkVersion));
    // Repeated at each registration because the room belongs to the new command processor's
    // graphics queue. CopyReserveDwords is 0x80000, that is 524288 dwords of 4 bytes, or 2 MiB in
    // each copy buffer.
    ReserveCopyBuffers(*g_liverpool_instance, config.copy_gpu_buffers);
    // Drops what an earlier registration left of a half-finished frame, before the new command
    // processor is bound, so the first submission starts a frame of its own.
    ResetSubmissionState();
    // The driver's own binding, separate from the one given to video out above. Both must name the
    // same pair of objects, and StopVideoOut clears both together.
    SetGpu(g_liverpool_instance.get(), g_guest_memory.get());
    // Last, because from here on the resolver can hand these functions to the game.
    RegisterEntries(sym);
}

// Needs no command processor, as it just builds rows and adds them. LIB_FUNCTION enters a function
// under its own name; LIB_NAMED enters a quoted name for a shared body, so many names lead to one
// address. The compiler checks the first kind but not the spelling of the quoted names: a mistyped
// one would compile and never be found by a game.
void RegisterEntries(Core::Loader::SymbolsResolver* sym) {
    // The library's rows: libSceGnmDriver, then the entries of the other libraries of the module.
    // clang-format off
    static const Export DriverExports[] = {
        LIB_FUNCTION(Func_063D065A2D6359C3),
        LIB_FUNCTION(Func_0CABACAFB258429D),
        LIB_FUNCTION(Func_150CF336FC2E99A3),
        LIB_FUNCTION(Func_17CA687F9EE52D49),
        LIB_FUNCTION(Func_1870B89F759C6B45),
        LIB_FUNCTION(Func_26F9029EF68A955E),
        LIB_FUNCTION(Func_301E3DBBAB092DB0),
        LIB_FUNCTION(Func_30BAFE172AF17FEF),
        LIB_FUNCTION(Func_3E6A3E8203D95317),
        LIB_FUNCTION(Func_40FEEF0C6534C434),
        LIB_FUNCTION(Func_416B9079DE4CBACE),
        LIB_FUNCTION(Func_4774D83BB4DDBF9A),
        LIB_FUNCTION(Func_50678F1CCEEB9A00),
        LIB_FUNCTION(Func_54A2EC5FA4C62413),
        LIB_FUNCTION(Func_5A9C52C83138AE6B),
        LIB_FUNCTION(Func_5D22193A31EA1142),
        LIB_FUNCTION(Func_725A36DEBB60948D),
        LIB_FUNCTION(Func_8021A502FA61B9BB),
        LIB_FUNCTION(Func_9D002FE0FA40F0E6),
        LIB_FUNCTION(Func_9D297F36A7028B71),
        LIB_FUNCTION(Func_A2D7EC7A7BCF79B3),
        LIB_FUNCTION(Func_AA12A3CB8990854A),
        LIB_FUNCTION(Func_ADC8DDC005020BC6),
        LIB_FUNCTION(Func_B0A8688B679CB42D),
        LIB_FUNCTION(Func_B489020B5157A5FF),
        LIB_FUNCTION(Func_BADE7B4C199140DD),
        LIB_FUNCTION(Func_D1511B9DCFFB3DD9),
        LIB_FUNCTION(Func_D53446649B02E58E),
        LIB_FUNCTION(Func_D8B6E8E28E1EF0A3),
        LIB_FUNCTION(Func_D93D733A19DD7454),
        LIB_FUNCTION(Func_DE995443BC2A8317),
        LIB_FUNCTION(Func_DF6E9528150C23FF),
        LIB_FUNCTION(Func_ECB4C6BA41FE3350),
        LIB_FUNCTION(sceGnmAddEqEvent),
        LIB_FUNCTION(sceGnmAreSubmitsAllowed),
        LIB_FUNCTION(sceGnmBeginWorkload),
        LIB_FUNCTION(sceGnmComputeWaitOnAddress),
        LIB_FUNCTION(sceGnmComputeWaitSemaphore),
        LIB_FUNCTION(sceGnmCreateWorkloadStream),
        LIB_NAMED("sceGnmDebuggerGetAddressWatch", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerHaltWavefront", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerReadGds", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerReadSqIndirectRegister", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerResumeWavefront", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerResumeWavefrontCreation", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerSetAddressWatch", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerWriteGds", ReturnNotProvided),
        LIB_NAMED("sceGnmDebuggerWriteSqIndirectRegister", ReturnNotProvided),
        LIB_FUNCTION(sceGnmDebugHardwareStatus),
        LIB_FUNCTION(sceGnmDeleteEqEvent),
        LIB_FUNCTION(sceGnmDestroyWorkloadStream),
        LIB_FUNCTION(sceGnmDingDong),
        LIB_FUNCTION(sceGnmDingDongForWorkload),
        LIB_FUNCTION(sceGnmDisableMipStatsReport),
        LIB_FUNCTION(sceGnmDispatchDirect),
        LIB_FUNCTION(sceGnmDispatchIndirect),
        LIB_FUNCTION(sceGnmDispatchIndirectOnMec),
        LIB_FUNCTION(sceGnmDispatchInitDefaultHardwareState),
        LIB_FUNCTION(sceGnmDrawIndex),
        LIB_FUNCTION(sceGnmDrawIndexAuto),
        LIB_FUNCTION(sceGnmDrawIndexIndirect),
        LIB_FUNCTION(sceGnmDrawIndexIndirectCountMulti),
        LIB_FUNCTION(sceGnmDrawIndexIndirectMulti),
        LIB_FUNCTION(sceGnmDrawIndexMultiInstanced),
        LIB_FUNCTION(sceGnmDrawIndexOffset),
        LIB_FUNCTION(sceGnmDrawIndirect),
        LIB_FUNCTION(sceGnmDrawIndirectCountMulti),
        LIB_FUNCTION(sceGnmDrawIndirectMulti),
        LIB_FUNCTION(sceGnmDrawInitDefaultHardwareState),
        LIB_FUNCTION(sceGnmDrawInitDefaultHardwareState175),
        LIB_FUNCTION(sceGnmDrawInitDefaultHardwareState200),
        LIB_FUNCTION(sceGnmDrawInitDefaultHardwareState350),
        LIB_FUNCTION(sceGnmDrawInitToDefaultContextState),
        LIB_FUNCTION(sceGnmDrawInitToDefaultContextState400),
        LIB_FUNCTION(sceGnmDrawOpaqueAuto),
        LIB_NAMED("sceGnmDriverCaptureInProgress", ReturnZero),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterface", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForReplay", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalRetrieveGnmInterfaceForValidation", ReturnInterfaceUnavailable),
        LIB_NAMED("sceGnmDriverInternalVirtualQuery", ReturnZero),
        LIB_NAMED("sceGnmDriverTraceInProgress", ReturnZero),
        LIB_NAMED("sceGnmDriverTriggerCapture", ReturnCaptureFailed),
        LIB_FUNCTION(sceGnmEndWorkload),
        LIB_NAMED("sceGnmFindResourcesPublic", ReturnNotProvided),
        LIB_NAMED("sceGnmFlushGarlic", ReturnNothing),
        LIB_FUNCTION(sceGnmGetCoredumpAddress),
        LIB_FUNCTION(sceGnmGetCoredumpMode),
        LIB_FUNCTION(sceGnmGetCoredumpProtectionFaultTimestamp),
        LIB_NAMED("sceGnmGetDbgGcHandle", ReturnMinusOne),
        LIB_FUNCTION(sceGnmGetDebugTimestamp),
        LIB_FUNCTION(sceGnmGetEqEventType),
        LIB_FUNCTION(sceGnmGetEqTimeStamp),
        LIB_NAMED("sceGnmGetGpuBlockStatus", ReturnZero),
        LIB_FUNCTION(sceGnmGetGpuCoreClockFrequency),
        LIB_NAMED("sceGnmGetGpuInfoStatus", ReturnZero),
        LIB_NAMED("sceGnmGetLastWaitedAddress", ReturnZero),
        LIB_FUNCTION(sceGnmGetNumTcaUnits),
        LIB_FUNCTION(sceGnmGetOffChipTessellationBufferSize),
        LIB_NAMED("sceGnmGetOwnerName", ReturnNotProvided),
        LIB_NAMED("sceGnmGetPhysicalCounterFromVirtualized", ReturnNotProvided),
        LIB_NAMED("sceGnmGetProtectionFaultTimeStamp", ReturnZero),
        LIB_NAMED("sceGnmGetResourceBaseAddressAndSizeInBytes", ReturnNotProvided),
        LIB_NAMED("sceGnmGetResourceName", ReturnNotProvided),
        LIB_NAMED("sceGnmGetResourceShaderGuid", ReturnNotProvided),
        LIB_NAMED("sceGnmGetResourceType", ReturnNotProvided),
        LIB_NAMED("sceGnmGetResourceUserData", ReturnNotProvided),
        LIB_NAMED("sceGnmGetShaderProgramBaseAddress", ReturnZero),
        LIB_NAMED("sceGnmGetShaderStatus", ReturnZero),
        LIB_FUNCTION(sceGnmGetTheTessellationFactorRingBufferBaseAddress),
        LIB_NAMED("sceGnmGpuPaDebugEnter", ReturnNothing),
        LIB_NAMED("sceGnmGpuPaDebugLeave", ReturnNothing),
        LIB_FUNCTION(sceGnmInsertDingDongMarker),
        LIB_FUNCTION(sceGnmInsertPopMarker),
        LIB_FUNCTION(sceGnmInsertPushColorMarker),
        LIB_FUNCTION(sceGnmInsertPushMarker),
        LIB_FUNCTION(sceGnmInsertSetColorMarker),
        LIB_FUNCTION(sceGnmInsertSetMarker),
        LIB_NAMED("sceGnmInsertThreadTraceMarker", ReturnZero),
        LIB_FUNCTION(sceGnmInsertWaitFlipDone),
        LIB_FUNCTION(sceGnmIsCoredumpValid),
        LIB_NAMED("sceGnmIsUserPaEnabled", ReturnZero),
        LIB_NAMED("sceGnmLogicalCuIndexToPhysicalCuIndex", ReturnZero),
        LIB_FUNCTION(sceGnmLogicalCuMaskToPhysicalCuMask),
        LIB_FUNCTION(sceGnmLogicalTcaUnitToPhysical),
        LIB_FUNCTION(sceGnmMapComputeQueue),
        LIB_FUNCTION(sceGnmMapComputeQueueWithPriority),
        LIB_NAMED("sceGnmPaDisableFlipCallbacks", ReturnZero),
        LIB_NAMED("sceGnmPaEnableFlipCallbacks", ReturnZero),
        LIB_NAMED("sceGnmPaHeartbeat", ReturnZero),
        LIB_NAMED("sceGnmQueryResourceRegistrationUserMemoryRequirements", ReturnNotProvided),
        LIB_NAMED("sceGnmRaiseUserExceptionEvent", ReturnZero),
        LIB_NAMED("sceGnmRegisterGdsResource", ReturnNotProvided),
        LIB_NAMED("sceGnmRegisterGnmLiveCallbackConfig", ReturnNothing),
        LIB_NAMED("sceGnmRegisterOwner", ReturnNotProvided),
        LIB_NAMED("sceGnmRegisterResource", ReturnNotProvided),
        LIB_FUNCTION(sceGnmRequestFlipAndSubmitDone),
        LIB_FUNCTION(sceGnmRequestFlipAndSubmitDoneForWorkload),
        LIB_FUNCTION(sceGnmRequestMipStatsReportAndReset),
        LIB_FUNCTION(sceGnmResetVgtControl),
        LIB_NAMED("sceGnmSdmaClose", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaConstFill", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaCopyLinear", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaCopyTiled", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaCopyWindow", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaFlush", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaGetMinCmdSize", ReturnNotProvided),
        LIB_NAMED("sceGnmSdmaOpen", ReturnNotProvided),
        LIB_FUNCTION(sceGnmSetCsShader),
        LIB_FUNCTION(sceGnmSetCsShaderWithModifier),
        LIB_FUNCTION(sceGnmSetEmbeddedPsShader),
        LIB_FUNCTION(sceGnmSetEmbeddedVsShader),
        LIB_FUNCTION(sceGnmSetEsShader),
        LIB_FUNCTION(sceGnmSetGsRingSizes),
        LIB_FUNCTION(sceGnmSetGsShader),
        LIB_FUNCTION(sceGnmSetHsShader),
        LIB_FUNCTION(sceGnmSetLsShader),
        LIB_FUNCTION(sceGnmSetPsShader),
        LIB_FUNCTION(sceGnmSetPsShader350),
        LIB_NAMED("sceGnmSetResourceRegistrationUserMemory", ReturnNotProvided),
        LIB_NAMED("sceGnmSetResourceUserData", ReturnNotProvided),
        LIB_NAMED("sceGnmSetSpiEnableSqCounters", ReturnNotProvided),
        LIB_NAMED("sceGnmSetSpiEnableSqCountersForUnitInstance", ReturnNotProvided),
        LIB_FUNCTION(sceGnmSetupMipStatsReport),
        LIB_FUNCTION(sceGnmSetVgtControl),
        LIB_FUNCTION(sceGnmSetVsShader),
        LIB_FUNCTION(sceGnmSetWaveLimitMultiplier),
        LIB_FUNCTION(sceGnmSetWaveLimitMultipliers),
        LIB_NAMED("sceGnmSpmEndSpm", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmInit", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmInit2", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetDelay", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetMuxRam", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetMuxRam2", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetSelectCounter", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetSpmSelects", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmSetSpmSelects2", ReturnNotProvided),
        LIB_NAMED("sceGnmSpmStartSpm", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttFini", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttFinishTrace", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetBcInfo", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetGpuClocks", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetHiWater", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetStatus", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetTraceCounter", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetTraceWptr", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetWrapCounts", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetWrapCounts2", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttGetWritebackLabels", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttInit", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSelectMode", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSelectTarget", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSelectTokens", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetCuPerfMask", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetDceEventWrite", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetHiWater", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetTraceBuffer2", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetTraceBuffers", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetUserData", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSetUserdataTimer", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttStartTrace", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttStopTrace", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSwitchTraceBuffer", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttSwitchTraceBuffer2", ReturnNotProvided),
        LIB_NAMED("sceGnmSqttWaitForEvent", ReturnNotProvided),
        LIB_FUNCTION(sceGnmSubmitAndFlipCommandBuffers),
        LIB_FUNCTION(sceGnmSubmitAndFlipCommandBuffersForWorkload),
        LIB_FUNCTION(sceGnmSubmitCommandBuffers),
        LIB_FUNCTION(sceGnmSubmitCommandBuffersForWorkload),
        LIB_FUNCTION(sceGnmSubmitDone),
        LIB_FUNCTION(sceGnmUnmapComputeQueue),
        LIB_NAMED("sceGnmUnregisterAllResourcesForOwner", ReturnNotProvided),
        LIB_NAMED("sceGnmUnregisterOwnerAndResources", ReturnNotProvided),
        LIB_NAMED("sceGnmUnregisterResource", ReturnNotProvided),
        LIB_FUNCTION(sceGnmUpdateGsShader),
        LIB_FUNCTION(sceGnmUpdateHsShader),
        LIB_FUNCTION(sceGnmUpdatePsShader),
        LIB_FUNCTION(sceGnmUpdatePsShader350),
        LIB_FUNCTION(sceGnmUpdateVsShader),
        LIB_NAMED("sceGnmValidateCommandBuffers", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateDisableDiagnostics", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateDisableDiagnostics2", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateDispatchCommandBuffers", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateDrawCommandBuffers", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateGetDiagnosticInfo", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateGetDiagnostics", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidateGetVersion", ReturnZero),
        LIB_NAMED("sceGnmValidateOnSubmitEnabled", ReturnZero),
        LIB_NAMED("sceGnmValidateResetState", ReturnValidationUnavailable),
        LIB_NAMED("sceGnmValidationRegisterMemoryCheckCallback", ReturnValidationUnavailable),
        LIB_NAMED("sceRazorCaptureCommandBuffersOnlyImmediate", ReturnRazorUnavailable),
        LIB_NAMED("sceRazorCaptureCommandBuffersOnlySinceLastFlip", ReturnRazorUnavailable),
        LIB_NAMED("sceRazorCaptureImmediate", ReturnRazorUnavailable),
        LIB_NAMED("sceRazorCaptureSinceLastFlip", ReturnRazorUnavailable),
        LIB_NAMED("sceRazorIsLoaded", ReturnZero),
    };
    // The tables are split by library: an entry is registered under a library name as well as its
    // own, so a row placed in the wrong table would not be found by a game importing it from this
    // one.
    static const Export GnmDebugModuleResetExports[] = {
        LIB_NAMED("sceGnmDebugModuleReset", ReturnNotProvided),
    };
    // Its Func_ row appears in this table alone and not among the driver's rows, so it cannot be
    // reached through libSceGnmDriver.
    static const Export GnmDebugResetExports[] = {
        LIB_NAMED("sceGnmDebugReset", ReturnNotProvided),
        LIB_FUNCTION(Func_C4C328B7CF3B4171),
    };
    // Both functions come from the default-state code, not from this file, and they are offered
    // under the compatibility library alone.
    static const Export GnmDriverCompatExports[] = {
        LIB_FUNCTION(sceGnmDrawInitToDefaultContextStateInternalCommand),
        LIB_FUNCTION(sceGnmDrawInitToDefaultContextStateInternalSize),
    };
    // sceGnmFindResources here and sceGnmFindResourcesPublic in the driver's table are two
    // different names with the same answer. As with the driver's own resource calls, the named
    // rows report that nothing is provided, while the Func_ rows log and pretend.
    static const Export GnmDriverResourceRegistrationExports[] = {
        LIB_NAMED("sceGnmFindResources", ReturnNotProvided),
        LIB_NAMED("sceGnmGetResourceRegistrationBuffers", ReturnNotProvided),
        LIB_NAMED("sceGnmRegisterOwnerForSystem", ReturnNotProvided),
        LIB_FUNCTION(Func_1C43886B16EE5530),
        LIB_FUNCTION(Func_81037019ECCD0E01),
        LIB_FUNCTION(Func_BFB41C057478F0BF),
        LIB_FUNCTION(Func_E51D44DB8151238C),
        LIB_FUNCTION(Func_F916890425496553),
    };
    // The same function also stands in the driver's table: a game gets the same answer whichever
    // of the two libraries it imports it from.
    static const Export GnmGetGpuCoreClockFrequencyExports[] = {
        LIB_FUNCTION(sceGnmGetGpuCoreClockFrequency),
    };
    // Both rows repeat functions of the driver's table. Each logs under its function's name, so
    // the log does not tell through which library the game called.
    static const Export GnmWaitFreeSubmitExports[] = {
        LIB_FUNCTION(Func_4774D83BB4DDBF9A),
        LIB_FUNCTION(Func_BADE7B4C199140DD),
    };
    // clang-format on
    constexpr std::string_view Module = "libSceGnmDriver";
    // One call per table, seven in all, with the same module name and a different library name. A
    // new library needs its table above and its call here; a table without a call would leave its
    // entries unresolved.
    RegisterExports(sym, DriverExports, "libSceGnmDriver", Module);
    RegisterExports(sym, GnmDebugModuleResetExports, "libSceGnmDebugModuleReset", Module);
    RegisterExports(sym, GnmDebugResetExports, "libSceGnmDebugReset", Module);
    RegisterExports(sym, GnmDriverCompatExports, "libSceGnmDriverCompat", Module);
    RegisterExports(sym, GnmDriverResourceRegistrationExports,
                    "libSceGnmDriverResourceRegistration", Module);
    RegisterExports(sym, GnmGetGpuCoreClockFrequencyExports, "libSceGnmGetGpuCoreClockFrequency",
                    Module);
    RegisterExports(sym, GnmWaitFreeSubmitExports, "libSceGnmWaitFreeSubmit", Module);
}

// Comes first in the teardown so that flips still on their way get no new frame and what they hand
// over is dropped. Without a presenter it does nothing.
void StopFrames() {
    if (g_presenter) {
        g_presenter->StopFrames();
    }
}

bool LeaveDisplay(std::chrono::milliseconds limit) {
    // No presenter means no present can be stuck, so the answer is true at once and the limit is
    // not used. With one, the answer is false when a present is still held in the window system
    // after the limit.
    return !g_presenter || g_presenter->LeaveDisplay(limit);
}

// Video out is stopped while both bindings are still in place, since its thread may use them until
// it has been joined.
void StopVideoOut() {
    // Its vertical-blank thread and the game's flips post work to the command processor; its
    // vertical-blank waiters leave with an error.
    VideoOut::Stop();
    // The vertical-blank thread has ended, so nothing on it can read these pointers while they are
    // cleared. The objects themselves live on until StopPresenter.
    VideoOut::SetGpu(nullptr, nullptr);
    // Without this the submit calls would keep pointers to objects that StopPresenter is about to
    // destroy, and game threads may still be running then.
    SetGpu(nullptr, nullptr);
    // The game's waits stop reading the command processor's label timeline before it goes.
    Core::GameWaits::SetLabelTraceReader(nullptr);
}

// Ends in one of two ways: normally the thread is joined and the object is kept for the presenter
// to unbind from; on the GPU thread itself everything is abandoned in place.
void StopCommandProcessor() {
    // A thread cannot join itself, so a stop that arrives on the GPU thread must not go on to
    // StopProcessing.
    if (g_liverpool_instance && g_liverpool_instance->IsGpuThread()) {
        // release() gives up ownership without running the destructor. The object stays intact for
        // the thread still executing in it, while the pointer here becomes null.
        static_cast<void>(g_liverpool_instance.release());
        // Guest memory is abandoned along with it, because the running thread goes on reading and
        // writing through it.
        static_cast<void>(g_guest_memory.release());
        // Tells StopPresenter to keep its hands off as well; the flag stays set until the next
        // RegisterLib.
        g_gpu_left_running = true;
        // Game waits are not stopped on this path: the GPU thread still exists, so it cannot be
        // said that no label will be written any more.
        return;
    }
    // The GPU thread is joined (the renderer's pipe replays what it holds: its flips find no
    // frame and are dropped).
    if (g_liverpool_instance) {
        // Joins the thread but keeps the object. It is destroyed in StopPresenter, after the
        // presenter's rasterizer has let go of it.
        g_liverpool_instance->StopProcessing();
    }
    // No label is written from here on: the game's label waits in the host give up.
    Core::GameWaits::Stop();
}

void StopPresenter() {
    // After a fatal stop on the GPU thread the whole function is skipped, not just the two resets:
    // the thread may still raise interrupts, use the presenter or write into video out's labels.
    if (g_gpu_left_running) {
        return;
    }
    // Nothing flips, prepares frames or submits any more: the presenter's thread presents
    // what is pending and is joined, the rasterizer unbinds from the command processor (which
    // still exists) and goes before its caches, the GPU finishes. The object stays for the
    // game threads' calls.
    if (g_presenter) {
        // The pointer is neither deleted nor set to null, so a game thread already inside a
        // presenter call keeps a valid object.
        g_presenter->Stop();
    }
    // Then the command processor, and the interrupt handlers it raised (the flip handler reads
    // video out).
    g_liverpool_instance.reset();
    // Goes before video out is shut down because the flip handler reads it, and after the command
    // processor because that is what raises the interrupts.
    Platform::IrqController::Instance().Reset();
    // New calls in video out find no presenter from here on. A thread that fetched the pointer
    // earlier may still be using it, which is why the object is never freed.
    VideoOut::SetPresenter(nullptr);
    // Nothing writes into video out's labels any more: they leave the GPU's memory, which goes.
    VideoOut::Shutdown();
    // The last to go: the command processor and the presenter worked on this memory, and video
    // out's labels were still registered with it until the line above.
    g_guest_memory.reset();
}

} // namespace Libraries::GnmDriver
