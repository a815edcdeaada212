#pragma once

// Guest memory for translator tests: nothing is mapped but the host buffers a test registers
// with AddHostRegion. While it lives, the translator's guest reads go through it.

#include "render/amdgpu/guest_memory.h"
#include "shader_translator/frontend/fetch_shader.h"

namespace Test {

class HostBuffersOnly final : public AmdGpu::GuestMemory {
public:
    HostBuffersOnly() { Shader::Gcn::SetTranslatorGuestMemory(this); }
    ~HostBuffersOnly() override { Shader::Gcn::SetTranslatorGuestMemory(nullptr); }

protected:
    bool OnIsMapped(VAddr, u64) override { return false; }
    bool OnRead(VAddr, void*, u64) override { return false; }
    bool OnWrite(VAddr, const void*, u64) override { return false; }
};

} // namespace Test
