// Every test program finds the SPIR-V validator's helper of its build: a test program does not
// lie beside it as the program does. Processes the tests start inherit it.

#include <cstdlib>

namespace {

__attribute__((constructor(101))) void NameTheSpirvCheckProgram() {
    setenv("VANTOR_SPIRV_CHECK_PROGRAM", SPIRV_CHECK_PROGRAM, 0);
}

} // namespace
