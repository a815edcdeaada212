#version 450
#extension GL_ARB_gpu_shader_int64 : require

// Compacts the fault bitmap (one bit per guest page that shaders reached without a GPU buffer)
// into a list of page addresses and clears every word it reads. The list is a u32 count at
// byte 0, then u64 addresses at u64 indices 1 and up; the count is the number of stores tried,
// so it can pass the list's room while only MAX_PAGE_FAULTS - 1 addresses are ever stored.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};
layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};
layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    // The last work group may reach past the bitmap.
    if (id >= uint(fault_buffer.length())) {
        return;
    }
    uint word = fault_buffer[id];
    if (word == 0u) {
        return;
    }
    fault_buffer[id] = 0u;
    const uint base = id * 32u;
    while (word != 0u) {
        const uint index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = findLSB(word);
        word &= word - 1u;
        download_buffer[index] = uint64_t(base + bit) << CACHING_PAGEBITS;
    }
}
