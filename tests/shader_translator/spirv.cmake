# The SPIR-V module builder: modules checked by libSPIRV-Tools and run on the CPU Vulkan device.
vantor_add_test(NAME spirv_builder_test
    SOURCES shader_translator/spirv/module_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_spirv_builder vantor_test_spirv
    LABELS unit)
