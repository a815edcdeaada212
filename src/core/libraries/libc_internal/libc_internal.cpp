// The guest C library the system answers itself when the game ships none of its own.
#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/libc_io.h"
#include "core/libraries/libc_internal/libc_math.h"
#include "core/libraries/libc_internal/libc_mutex.h"
#include "core/libraries/libc_internal/libc_string.h"
#include "core/libraries/libc_internal/printf.h"
#include "core/libraries/libs.h"

namespace Libraries::LibcInternal {

// Each entry pairs the name a guest imports with the host function that answers it, and the two
// need not match. The entries go to the resolver in three batches, under two library names.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The float variants have entries of their own because their argument and result types differ
    // from the double ones. malloc and free belong together: Free looks a block up in the map that
    // Malloc fills, so replacing malloc alone would send its blocks down the path for unrecorded
    // pointers.
    static const Export Exports[] = {
        LIB_NAMED("sin", Sin),
        LIB_NAMED("sinf", Sinf),
        LIB_NAMED("cos", Cos),
        LIB_NAMED("cosf", Cosf),
        LIB_NAMED("tan", Tan),
        LIB_NAMED("tanf", Tanf),
        LIB_NAMED("asin", Asin),
        LIB_NAMED("asinf", Asinf),
        LIB_NAMED("acos", Acos),
        LIB_NAMED("acosf", Acosf),
        LIB_NAMED("atan", Atan),
        LIB_NAMED("atanf", Atanf),
        LIB_NAMED("atan2", Atan2),
        LIB_NAMED("atan2f", Atan2f),
        LIB_NAMED("exp", Exp),
        LIB_NAMED("expf", Expf),
        LIB_NAMED("exp2", Exp2),
        LIB_NAMED("exp2f", Exp2f),
        LIB_NAMED("pow", Pow),
        LIB_NAMED("powf", Powf),
        LIB_NAMED("log", Log),
        LIB_NAMED("logf", Logf),
        LIB_NAMED("log10", Log10),
        LIB_NAMED("log10f", Log10f),
        LIB_NAMED("sincos", Sincos),
        LIB_NAMED("sincosf", Sincosf),
        LIB_NAMED("strcmp", Strcmp),
        LIB_NAMED("strncmp", Strncmp),
        LIB_NAMED("strlen", Strlen),
        LIB_NAMED("strncpy", Strncpy),
        LIB_NAMED("strcat", Strcat),
        LIB_NAMED("strchr", Strchr),
        LIB_NAMED("strcpy_s", StrcpyS),
        LIB_NAMED("strcat_s", StrcatS),
        LIB_NAMED("strncpy_s", StrncpyS),
        LIB_NAMED("memcpy_s", MemcpyS),
        LIB_NAMED("memcpy", Memcpy),
        LIB_NAMED("memset", Memset),
        LIB_NAMED("memcmp", Memcmp),
        LIB_NAMED("malloc", Malloc),
        LIB_NAMED("free", Free),
    };
    RegisterExports(sym, Exports, "libSceLibcInternal", "libSceLibcInternal");
    // This batch is registered under another library name than the other two, so its entry cannot
    // simply move into their tables.
    static const Export ExtExports[] = {
        LIB_FUNCTION(sceLibcHeapGetTraceInfo),
    };
    RegisterExports(sym, ExtExports, "libSceLibcInternalExt", "libSceLibcInternal");
    // fopen leads to OpenStream, which takes a mode text and returns a stream record, while _Fopen
    // leads to Fopen, which takes mode bits and returns a bare descriptor. The stream entries work
    // on one record layout, so a record from _Fofind can go through _Foprep, fread and fclose.
    // _Lockfilelock takes the same lock that fseek and fread take themselves.
    static const Export LaterExports[] = {
        LIB_NAMED("snprintf", Snprintf),
        LIB_NAMED("vsnprintf", Vsnprintf),
        LIB_NAMED("printf", Printf),
        LIB_NAMED("vprintf", Vprintf),
        LIB_NAMED("_Fofind", Fofind),
        LIB_NAMED("_Foprep", Foprep),
        LIB_NAMED("_Fopen", Fopen),
        LIB_NAMED("_Fspos", Fspos),
        LIB_NAMED("_Nnl", Nnl),
        LIB_NAMED("_Frprep", Frprep),
        LIB_NAMED("_Fofree", Fofree),
        LIB_NAMED("_Lockfilelock", Lockfilelock),
        LIB_NAMED("_Unlockfilelock", Unlockfilelock),
        LIB_NAMED("fopen", OpenStream),
        LIB_NAMED("fseek", Fseek),
        LIB_NAMED("fread", Fread),
        LIB_NAMED("fflush", Fflush),
        LIB_NAMED("fclose", Fclose),
        LIB_NAMED("_Mtxinit", Mtxinit),
        LIB_NAMED("_Mtxlock", Mtxlock),
        LIB_NAMED("_Mtxunlock", Mtxunlock),
        LIB_NAMED("_Mtxdst", Mtxdst),
    };
    RegisterExports(sym, LaterExports, "libSceLibcInternal", "libSceLibcInternal");
}

} // namespace Libraries::LibcInternal
