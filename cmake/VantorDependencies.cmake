# Every dependency comes from Debian's packages (tools/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(toml11 REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# The stack sampler's function names and lines (the program's own debug information).
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_package(zydis REQUIRED)
find_package(SDL2 REQUIRED)
# Audio decoding (MP3, AAC, ATRAC9) and sample-format conversion.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample)
# Video decoding's conversion of decoded pictures to NV12.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
# Audio output through OpenAL (the audio_backend setting 1).
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)
find_package(PNG REQUIRED)
