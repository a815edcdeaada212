find_package(OpenSSL REQUIRED)
vantor_add_test(NAME file_sys_tests
    SOURCES
        core/file_sys/zar_reader_test.cpp
        core/file_sys/file_map_test.cpp
        core/file_sys/devices_test.cpp
        core/file_sys/directory_test.cpp
        core/file_sys/handle_table_test.cpp
        core/file_sys/mount_table_test.cpp
        core/file_sys/case_folder_test.cpp
        core/file_format/psf_test.cpp
        core/file_format/formats_test.cpp
        core/file_sys/psf_encode_test.cpp
        core/file_sys/read_whole_test.cpp
    LIBS vantor_file_sys OpenSSL::Crypto
    LABELS unit)
