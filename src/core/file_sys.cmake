# vantor_file_sys: the guest file system (mount table, back ends, descriptor table, devices,
# directories, the .zar reader) and the console file formats.
find_package(OpenSSL REQUIRED)
add_library(vantor_file_sys STATIC
    file_sys/handle_table.cpp
    file_sys/i_file.cpp
    file_sys/devices/logger.cpp
    file_sys/devices/character_device.cpp
    file_sys/devices/null_device.cpp
    file_sys/zar_reader.cpp
    file_sys/host_file.cpp
    file_sys/archive_file.cpp
    file_sys/folder_memory.cpp
    file_sys/host_backend.cpp
    file_sys/archive_backend.cpp
    file_sys/case_folder.cpp
    file_sys/mount_table.cpp
    file_sys/directories/base_directory.cpp
    file_sys/directories/normal_directory.cpp
    file_sys/directories/pfs_directory.cpp
    file_format/psf.cpp
    file_format/npbind.cpp
    file_format/trp.cpp
    file_format/playgo_file.cpp
)
target_link_libraries(vantor_file_sys PUBLIC vantor_common PRIVATE PkgConfig::ZSTD OpenSSL::Crypto)
