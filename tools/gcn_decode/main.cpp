// gcn_decode: prints the GCN instructions of a file of raw shader code, one per line with its
// byte offset, its encoding words and its text.
//
//   gcn_decode shader.bin [--offset N] [--size N]
//
// Decoding stops at the first word that is no valid instruction; the error is printed with its
// offset and the program exits with status 1.

#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/instruction_text.h"
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    CLI::App app{"Decodes a file of raw GCN shader code"};
    std::string path;
    u64 offset = 0;
    u64 size = 0;
    app.add_option("file", path, "File holding the shader code")->required();
    app.add_option("--offset", offset, "First byte to decode (a multiple of 4)");
    app.add_option("--size", size, "Number of bytes to decode (default: to the end)");
    CLI11_PARSE(app, argc, argv);

    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        fmt::print(stderr, "gcn_decode: cannot open {}\n", path);
        return 2;
    }
    const u64 file_size = static_cast<u64>(file.tellg());
    if (offset % 4 != 0 || offset > file_size) {
        fmt::print(stderr,
                   "gcn_decode: offset {:#x} is not a word offset inside the file ({} bytes)\n",
                   offset, file_size);
        return 2;
    }
    if (size == 0 || size > file_size - offset) {
        size = file_size - offset;
    }
    std::vector<u32> words(size / 4);
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(words.data()),
              static_cast<std::streamsize>(words.size() * 4));
    if (!file) {
        fmt::print(stderr, "gcn_decode: cannot read {} bytes at {:#x}\n", words.size() * 4, offset);
        return 2;
    }

    Shader::Gcn::InstDecoder decoder;
    const u32* const begin = words.data();
    const u32* const end = begin + words.size();
    const u32* cursor = begin;
    while (cursor < end) {
        const u64 at = offset + static_cast<u64>(cursor - begin) * 4;
        const u32* const first = cursor;
        Shader::Gcn::GcnInst inst;
        if (decoder.decodeInstruction(cursor, end, inst) != Shader::Gcn::DecodeStatus::Ok) {
            fmt::print("{:#06x}: {:08x}  error: {}\n", at, *first, decoder.LastError().Message());
            return 1;
        }
        std::string encoded;
        for (const u32* word = first; word < cursor; ++word) {
            encoded += fmt::format("{:08x} ", *word);
        }
        fmt::print("{:#06x}: {:<28}{}\n", at, encoded, Shader::Gcn::FormatInstruction(inst));
    }
    if (size % 4 != 0) {
        fmt::print("{:#06x}: ({} trailing bytes)\n", offset + words.size() * 4, size % 4);
    }
    return 0;
}
