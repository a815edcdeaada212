/*
 * Puts a mapping check before the translator's guest reads and keeps that reader registered with
 * the translator while bound.
 */
#include "emulator/translator_memory.h"

#include "shader_translator/frontend/fetch_shader.h"

namespace Core {

bool TranslatorGuestMemory::MappedOnly::OnIsMapped(VAddr addr, u64 size) {
    return checked.IsMapped(addr, size);
}

bool TranslatorGuestMemory::MappedOnly::OnRead(VAddr addr, void* dst, u64 size) {
    // The check runs first: a range that fails it returns false without the copy being tried.
    return checked.IsMapped(addr, size) && checked.Read(addr, dst, size);
}

bool TranslatorGuestMemory::MappedOnly::OnWrite(VAddr, const void*, u64) {
    return false; // translations only read
}

TranslatorGuestMemory::TranslatorGuestMemory(MemoryManager& memory_) : memory{memory_} {
    Shader::Gcn::SetTranslatorGuestMemory(&memory);
}

TranslatorGuestMemory::~TranslatorGuestMemory() {
    Unbind();
}

void TranslatorGuestMemory::Unbind() {
    // Makes a repeated call do nothing, so destruction after an explicit Unbind cannot clear a
    // later object's registration.
    if (bound) {
        Shader::Gcn::SetTranslatorGuestMemory(nullptr);
        bound = false;
    }
}

} // namespace Core
