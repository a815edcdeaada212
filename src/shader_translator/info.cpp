#include "shader_translator/info.h"
#include "common/assert.h"

namespace Shader {

namespace {
thread_local u32 t_user_data_slot = 0;
} // namespace

u32 CurrentUserDataSlot() noexcept {
    return t_user_data_slot;
}

void SetCurrentUserDataSlot(u32 slot) noexcept {
    t_user_data_slot = slot;
}

UserDataSlot& Info::CurrentSlot() {
    const u32 slot = t_user_data_slot;
    ASSERT_MSG(slot < NumUserDataSlots, "User data slot {} out of range", slot);
    return user_data[slot];
}

const UserDataSlot& Info::CurrentSlot() const {
    return const_cast<Info*>(this)->CurrentSlot();
}

} // namespace Shader
