# The SPIR-V back end, its modules checked by libSPIRV-Tools.
vantor_add_test(NAME shader_backend_test
    SOURCES shader_translator/backend/emit_spirv_test.cpp
            shader_translator/backend/integer_emitters_test.cpp
            shader_translator/backend/memory_emitters_test.cpp
            shader_translator/backend/warp_emitters_test.cpp
            shader_translator/backend/composite_emitters_test.cpp
            shader_translator/backend/float_emitters_test.cpp
            shader_translator/backend/host_shaders_test.cpp
            shader_translator/backend/context_emitters_test.cpp
            shader_translator/backend/interface_emitters_test.cpp
            shader_translator/backend/draw_test.cpp
            shader_translator/backend/discard_draw_test.cpp
            shader_translator/backend/vertex_format_draw_test.cpp
            shader_translator/backend/opcode_table_test.cpp
            shader_translator/backend/image_bindings_test.cpp
            shader_translator/backend/image_emitters_test.cpp
            shader_translator/backend/device_conversion_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_backend vantor_shader_translate vantor_test_spirv vantor_test_support
         vantor_settings
    LABELS unit)
