# The shader IR and its passes.
vantor_add_test(NAME shader_ir_test
    SOURCES shader_translator/ir/value_test.cpp
            shader_translator/ir/instruction_test.cpp
            shader_translator/ir/block_test.cpp
            shader_translator/ir/ir_emitter_test.cpp
            shader_translator/ir/ssa_rewrite_test.cpp
            shader_translator/ir/constant_propagation_test.cpp
            shader_translator/ir/dead_code_elimination_test.cpp
            shader_translator/ir/dump_test.cpp
            shader_translator/ir/lower_phis_to_regs_test.cpp
            shader_translator/ir/lane_passes_test.cpp
            shader_translator/ir/resource_discover_test.cpp
            shader_translator/ir/resource_patching_test.cpp
            shader_translator/ir/shader_info_collection_test.cpp
            shader_translator/info_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_ir_passes vantor_settings
    LABELS unit)

# The lowering passes late in the pipeline.
vantor_add_test(NAME shader_ir_lowering_test
    SOURCES shader_translator/ir/hardware_intrinsics_test.cpp
            shader_translator/ir/fp64_lowering_test.cpp
            shader_translator/ir/shared_memory_passes_test.cpp
            shader_translator/ir/wave64_test.cpp
            shader_translator/ir/ring_access_test.cpp
            shader_translator/ir/clip_passes_test.cpp
            shader_translator/ir/buffer_format_test.cpp
            shader_translator/ir/tessellation_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_ir_passes vantor_settings
    LABELS unit)

# The lowering passes through the back end on the CPU Vulkan device.
vantor_add_test(NAME shader_ir_device_test
    SOURCES shader_translator/ir/device_lowering_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_ir_passes vantor_shader_backend vantor_test_spirv vantor_test_support
         vantor_settings
    LABELS unit)

# Walkers run real code on real pages and take faults: a binary of their own.
vantor_add_test(NAME shader_srt_walker_test
    SOURCES shader_translator/ir/srt_walker_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_ir_passes vantor_translator_host vantor_settings vantor_test_support
         vantor_memory_test_support
    LABELS unit)
