#include "shader_translator/info.h"
#include "common/assert.h"

namespace Shader {

thread_local u32 t_user_data_slot = 0;

UserDataSlot& Info::CurrentSlot() {
    ASSERT_MSG(t_user_data_slot < NumUserDataSlots, "User data slot {} out of range",
               t_user_data_slot);
    return user_data[t_user_data_slot];
}

const UserDataSlot& Info::CurrentSlot() const {
    return const_cast<Info*>(this)->CurrentSlot();
}

} // namespace Shader
