# The program on the real archive fixture: it finds the game, mounts it, loads and links the
# executable and the modules it ships and enters the game, whose own C library makes raw system
# calls that are refused: the run ends through the crash path, which names the game's module
# and offset (plain builds only: it reserves the guest window).
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/program_work)
add_test(NAME program_runs_archive_game
    COMMAND ${CMAKE_COMMAND} -E env VANTOR_USER_DIR=${CMAKE_CURRENT_BINARY_DIR}/program_user
            $<TARGET_FILE:VantorEmberlin> --game ${VANTOR_FIXTURES_DIR}/zar/game.zar
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/program_work)
set_tests_properties(program_runs_archive_game PROPERTIES
    LABELS "integration;guestwindow" TIMEOUT 120
    PASS_REGULAR_EXPRESSION "Sys_Error: W_LoadWadFile: couldn't load gfx.wad"
    FAIL_REGULAR_EXPRESSION "In the game's executable at offset|access violation")

# The program started as a player starts it, in a process of its own.
if(COMMAND vantor_console_elf)
    vantor_console_elf(app_dump_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/dump_main.c
        IMPORTS sceKernelWrite@libkernel sceKernelOpen@libkernel sceKernelRead@libkernel
                sceKernelClose@libkernel scePthreadCreate@libkernel scePthreadJoin@libkernel
                _exit@libkernel dump_module_answer@libDumpModule
        MODULE_NAME dump_main)
    vantor_console_elf(app_idle_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/idle_main.c
        IMPORTS sceKernelWrite@libkernel sceKernelUsleep@libkernel scePthreadCreate@libkernel
        MODULE_NAME idle_main)
    vantor_console_elf(app_dump_module
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/dump_module.c
        ENTRY module_start
        EXPORTS dump_module_answer
        MODULE_NAME libDumpModule)
    vantor_console_elf(app_raw_exit_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/raw_exit.c
        MODULE_NAME raw_exit)
    vantor_console_elf(app_raw_readv_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/raw_readv.c
        MODULE_NAME raw_readv)
    vantor_console_elf(app_crash_module
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/crash_module.c
        ENTRY module_start
        MODULE_NAME libCrashModule)
    vantor_add_test(NAME app_startup_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/startup_test.cpp
        LIBS CLI11::CLI11
        LABELS integration guestwindow)
    add_dependencies(app_startup_test app_dump_guest app_idle_guest app_dump_module
                     app_crash_module app_raw_exit_guest app_raw_readv_guest VantorEmberlin)
    target_compile_definitions(app_startup_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" DUMP_ELF="${app_dump_guest_PATH}"
        IDLE_ELF="${app_idle_guest_PATH}" DUMP_MODULE="${app_dump_module_PATH}"
        CRASH_MODULE="${app_crash_module_PATH}" RAW_EXIT_ELF="${app_raw_exit_guest_PATH}"
        RAW_READV_ELF="${app_raw_readv_guest_PATH}")
    vantor_console_elf(app_waits_exit_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/waits_then_exit.c
        IMPORTS sceKernelWrite@libkernel sceKernelUsleep@libkernel scePthreadCreate@libkernel
                scePthreadJoin@libkernel scePthreadMutexInit@libkernel
                scePthreadMutexLock@libkernel scePthreadCondInit@libkernel
                scePthreadCondWait@libkernel sceKernelCreateEqueue@libkernel
                sceKernelWaitEqueue@libkernel sceKernelCreateSema@libkernel
                sceKernelWaitSema@libkernel _exit@libkernel sceVideoOutOpen@libSceVideoOut
                sceVideoOutWaitVblank@libSceVideoOut
        MODULE_NAME waits_exit)
    vantor_console_elf(app_pad_echo_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/pad_echo.c
        IMPORTS sceKernelWrite@libkernel sceKernelUsleep@libkernel scePadInit@libScePad
                scePadOpen@libScePad scePadReadState@libScePad
        MODULE_NAME pad_echo)
    # What the flip-pattern game and its variants import.
    set(flip_pattern_imports sceKernelAllocateDirectMemory@libkernel
        sceKernelMapDirectMemory@libkernel _exit@libkernel sceVideoOutOpen@libSceVideoOut
        sceVideoOutSetBufferAttribute@libSceVideoOut sceVideoOutRegisterBuffers@libSceVideoOut
        sceVideoOutSubmitFlip@libSceVideoOut sceVideoOutWaitVblank@libSceVideoOut
        sceVideoOutIsFlipPending@libSceVideoOut)
    vantor_console_elf(app_flip_pattern_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/flip_pattern.c
        IMPORTS ${flip_pattern_imports}
        MODULE_NAME flip_pattern)
    vantor_console_elf(app_draw_triangle_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/draw_triangle.c
        IMPORTS sceKernelAllocateDirectMemory@libkernel sceKernelMapDirectMemory@libkernel
                sceKernelUsleep@libkernel _exit@libkernel sceVideoOutOpen@libSceVideoOut
                sceVideoOutSetBufferAttribute@libSceVideoOut
                sceVideoOutRegisterBuffers@libSceVideoOut sceVideoOutSubmitFlip@libSceVideoOut
                sceVideoOutWaitVblank@libSceVideoOut sceVideoOutIsFlipPending@libSceVideoOut
                sceGnmSubmitCommandBuffers@libSceGnmDriver scePthreadCreate@libkernel
        MODULE_NAME draw_triangle)
    # A game that decodes a video file of its dump through the video decoder library.
    vantor_console_elf(app_video_decode_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/video_decode.c
        IMPORTS sceKernelWrite@libkernel sceKernelOpen@libkernel sceKernelRead@libkernel
                sceKernelClose@libkernel _exit@libkernel
                sceVideodec2QueryDecoderMemoryInfo@libSceVideodec2
                sceVideodec2CreateDecoder@libSceVideodec2 sceVideodec2Decode@libSceVideodec2
                sceVideodec2Flush@libSceVideodec2 sceVideodec2DeleteDecoder@libSceVideodec2
        MODULE_NAME video_decode)
    vantor_add_test(NAME app_video_dump_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/video_dump_test.cpp
        LABELS integration guestwindow)
    add_dependencies(app_video_dump_test app_video_decode_guest VantorEmberlin)
    target_compile_definitions(app_video_dump_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" VIDEO_DECODE_ELF="${app_video_decode_guest_PATH}")
    # A game that decodes its AAC file through the audio decoder and plays it on a port.
    vantor_console_elf(app_aac_player_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/aac_player.c
        IMPORTS sceKernelWrite@libkernel sceKernelOpen@libkernel sceKernelRead@libkernel
                sceKernelClose@libkernel sceKernelUsleep@libkernel _exit@libkernel
                sceAjmInitialize@libSceAjm sceAjmModuleRegister@libSceAjm
                sceAjmInstanceCreate@libSceAjm sceAjmBatchJobControlBufferRa@libSceAjm
                sceAjmBatchJobRunBufferRa@libSceAjm sceAjmBatchStartBuffer@libSceAjm
                sceAjmBatchWait@libSceAjm sceAudioOutInit@libSceAudioOut
                sceAudioOutOpen@libSceAudioOut sceAudioOutOutput@libSceAudioOut
        MODULE_NAME aac_player)
    vantor_add_test(NAME app_audio_run_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/audio_run_test.cpp
        LABELS integration guestwindow
        SERIAL)
    # A game that plays a raw tone of its own, a buffer at a time.
    vantor_console_elf(app_tone_player_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/tone_player.c
        IMPORTS sceKernelWrite@libkernel sceKernelOpen@libkernel sceKernelRead@libkernel
                sceKernelClose@libkernel sceKernelUsleep@libkernel _exit@libkernel
                sceAudioOutInit@libSceAudioOut sceAudioOutOpen@libSceAudioOut
                sceAudioOutOutput@libSceAudioOut
        MODULE_NAME tone_player)
    add_dependencies(app_audio_run_test app_aac_player_guest app_tone_player_guest VantorEmberlin)
    target_compile_definitions(app_audio_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" AAC_PLAYER_ELF="${app_aac_player_guest_PATH}"
        TONE_PLAYER_ELF="${app_tone_player_guest_PATH}")
    # A game that keeps its progress in a save slot.
    vantor_console_elf(app_save_game_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/save_game.c
        IMPORTS sceKernelWrite@libkernel sceKernelOpen@libkernel sceKernelRead@libkernel
                sceKernelClose@libkernel sceKernelUsleep@libkernel _exit@libkernel
                sceUserServiceGetInitialUser@libSceUserService
                sceSaveDataInitialize3@libSceSaveData sceSaveDataMount2@libSceSaveData
                sceSaveDataUmountWithBackup@libSceSaveData sceSaveDataDirNameSearch@libSceSaveData
                sceSaveDataGetEventResult@libSceSaveData
        MODULE_NAME save_game)
    vantor_add_test(NAME app_save_run_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/save_run_test.cpp
        LIBS vantor_file_sys
        LABELS integration)
    add_dependencies(app_save_run_test app_save_game_guest VantorEmberlin)
    target_compile_definitions(app_save_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" SAVE_GAME_ELF="${app_save_game_guest_PATH}")
    # The same game with a 4:3 buffer larger than the window.
    vantor_console_elf(app_flip_pattern_4x3_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/flip_pattern.c
        IMPORTS ${flip_pattern_imports}
        CFLAGS -DPATTERN_WIDTH=1440 -DPATTERN_HEIGHT=1080
        MODULE_NAME flip_pattern)
    # The same game with the alpha it leaves in its buffer half and zero, in the byte order
    # whose picture is copied to the frame and in the one the post-processing pass draws.
    foreach(variant IN ITEMS "half;0x80;" "zero;0x00;" "half_rgba;0x80;-DPATTERN_RGBA"
                             "zero_rgba;0x00;-DPATTERN_RGBA")
        list(GET variant 0 name)
        list(GET variant 1 alpha)
        list(GET variant 2 order)
        vantor_console_elf(app_flip_pattern_${name}_alpha_guest
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/flip_pattern.c
            IMPORTS ${flip_pattern_imports}
            CFLAGS -DPATTERN_ALPHA=${alpha} ${order}
            MODULE_NAME flip_pattern)
    endforeach()
    # A game that loads system modules (one from its serial's module folder) and reads the
    # system, user and clock services.
    vantor_console_elf(app_services_dump_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/services_dump.c
        IMPORTS sceKernelWrite@libkernel _exit@libkernel
                sceSysmoduleLoadModuleInternalWithArg@libSceSysmodule
                sceSysmoduleLoadModuleInternal@libSceSysmodule
                sceSysmoduleGetModuleHandleInternal@libSceSysmodule
                sceSysmoduleIsLoadedInternal@libSceSysmodule
                sceSystemServiceParamGetInt@libSceSystemService
                sceUserServiceGetInitialUser@libSceUserService
                sceRtcGetTickResolution@libSceRtc
        MODULE_NAME services_dump)
    vantor_console_elf(app_services_module
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/services_module.c
        ENTRY module_start
        MODULE_NAME libSceNgs2)
    vantor_add_test(NAME app_services_dump_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/services_dump_test.cpp
        LABELS integration guestwindow)
    add_dependencies(app_services_dump_test app_services_dump_guest app_services_module
                     VantorEmberlin)
    target_compile_definitions(app_services_dump_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>"
        SERVICES_DUMP_ELF="${app_services_dump_guest_PATH}"
        SERVICES_MODULE="${app_services_module_PATH}")
    find_package(X11 REQUIRED)
    vantor_add_test(NAME app_window_run_test WHOLE_COST 55
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/window_run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app/x11_close.cpp
        LIBS X11::X11 vantor_test_spirv
        LABELS integration guestwindow)
    # The triangle game's picture as the CPU device draws it alone.
    vantor_embed_shaders(TARGET app_window_run_test HEADER window_run_shaders.h
        SHADERS ${CMAKE_CURRENT_LIST_DIR}/app/shaders/game_triangle.vert
                ${CMAKE_CURRENT_LIST_DIR}/app/shaders/game_triangle.frag)
    add_dependencies(app_window_run_test app_idle_guest app_waits_exit_guest app_pad_echo_guest
                     app_flip_pattern_guest app_flip_pattern_4x3_guest app_draw_triangle_guest
                     app_flip_pattern_half_alpha_guest app_flip_pattern_zero_alpha_guest
                     app_flip_pattern_half_rgba_alpha_guest app_flip_pattern_zero_rgba_alpha_guest
                     VantorEmberlin)
    target_compile_definitions(app_window_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" IDLE_ELF="${app_idle_guest_PATH}"
        PAD_ECHO_ELF="${app_pad_echo_guest_PATH}"
        WAITS_EXIT_ELF="${app_waits_exit_guest_PATH}"
        FLIP_PATTERN_ELF="${app_flip_pattern_guest_PATH}"
        DRAW_TRIANGLE_ELF="${app_draw_triangle_guest_PATH}"
        FLIP_PATTERN_4X3_ELF="${app_flip_pattern_4x3_guest_PATH}"
        FLIP_PATTERN_HALF_ALPHA_ELF="${app_flip_pattern_half_alpha_guest_PATH}"
        FLIP_PATTERN_ZERO_ALPHA_ELF="${app_flip_pattern_zero_alpha_guest_PATH}"
        FLIP_PATTERN_HALF_ALPHA_RGBA_ELF="${app_flip_pattern_half_rgba_alpha_guest_PATH}"
        FLIP_PATTERN_ZERO_ALPHA_RGBA_ELF="${app_flip_pattern_zero_rgba_alpha_guest_PATH}")
    # A game that keeps flips in flight (never waits for one to be shown), closed and ended
    # by a signal while they are queued.
    vantor_console_elf(app_flips_in_flight_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/flips_in_flight.c
        IMPORTS ${flip_pattern_imports} sceKernelWrite@libkernel
                sceGnmSubmitAndFlipCommandBuffers@libSceGnmDriver
                sceGnmSubmitDone@libSceGnmDriver
        MODULE_NAME flips_in_flight)
    vantor_add_test(NAME app_close_run_test WHOLE_COST 50
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/close_run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app/x11_close.cpp
        LIBS X11::X11
        LABELS integration guestwindow)
    add_dependencies(app_close_run_test app_flips_in_flight_guest VantorEmberlin)
    add_dependencies(app_window_run_test app_flips_in_flight_guest)
    target_compile_definitions(app_window_run_test PRIVATE
        FLIPS_IN_FLIGHT_ELF="${app_flips_in_flight_guest_PATH}")
    target_compile_definitions(app_close_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>"
        FLIPS_IN_FLIGHT_ELF="${app_flips_in_flight_guest_PATH}")
    # A game whose code holds two hooks' sites at their offsets (the link places them).
    vantor_console_elf(app_hook_sites_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/hook_sites.c
        IMPORTS sceKernelWrite@libkernel _exit@libkernel
        LDFLAGS -Wl,--section-start=.hook_camera=0x14EBC5
                -Wl,--section-start=.hook_getters=0x24DEE0
                -Wl,--section-start=.hook_room=0xF00000
                -Wl,--section-start=.hook_end=0x7D3EA9C
        MODULE_NAME hook_sites)
    vantor_add_test(NAME app_game_hooks_run_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/game_hooks_run_test.cpp
        LABELS integration guestwindow)
    add_dependencies(app_game_hooks_run_test app_hook_sites_guest VantorEmberlin)
    target_compile_definitions(app_game_hooks_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" HOOK_SITES_ELF="${app_hook_sites_guest_PATH}")
    # A game that prints a letter of its own image, placed at a known offset by the link.
    vantor_console_elf(app_patch_probe_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/patch_probe.c
        IMPORTS sceKernelWrite@libkernel _exit@libkernel
        LDFLAGS -Wl,--section-start=.probe=0x40000
        MODULE_NAME patch_probe)
    vantor_add_test(NAME app_patch_run_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/patch_run_test.cpp
        LABELS integration guestwindow)
    add_dependencies(app_patch_run_test app_patch_probe_guest VantorEmberlin)
    target_compile_definitions(app_patch_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" PATCH_PROBE_ELF="${app_patch_probe_guest_PATH}")
    # A game that ends holding every descriptor the process may have.
    vantor_console_elf(app_hold_files_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/hold_files.c
        IMPORTS sceKernelOpen@libkernel sceKernelWrite@libkernel _exit@libkernel
        MODULE_NAME hold_files)
    # Odd files (FIFOs, folders, sockets, links) at the names of the files a start reads or
    # writes, and the program's own files at the end of a game that holds every descriptor.
    vantor_add_test(NAME app_odd_files_run_test WHOLE_COST 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/odd_files_run_test.cpp
        LIBS vantor_common
        LABELS integration guestwindow)
    add_dependencies(app_odd_files_run_test app_draw_triangle_guest app_hold_files_guest
                     VantorEmberlin)
    target_compile_definitions(app_odd_files_run_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" DRAW_TRIANGLE_ELF="${app_draw_triangle_guest_PATH}"
        HOLD_FILES_ELF="${app_hold_files_guest_PATH}")
endif()

# The single-instance lock and socket, in the test's own process.
vantor_add_test(NAME app_single_instance_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/single_instance_test.cpp
            ${PROJECT_SOURCE_DIR}/app/single_instance.cpp
    LIBS vantor_sdl_window vantor_common
    LABELS unit tsan)
target_include_directories(app_single_instance_test PRIVATE ${PROJECT_SOURCE_DIR})

vantor_add_test(NAME app_game_root_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/game_root_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app/play_time_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/app/trophies_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app/shutdown_test.cpp
    LIBS vantor_emulator vantor_test_trophy
    LABELS unit)

# The shader translator's guest-memory binding over the memory manager (fake host layer).
vantor_add_test(NAME app_translator_memory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/translator_memory_test.cpp
    LIBS vantor_emulator vantor_memory_test_support
    LABELS unit)

# The translator's switches read from the settings into a profile.
vantor_add_test(NAME app_translator_switches_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/translator_switches_test.cpp
    LIBS vantor_translator_host
    LABELS unit)

# The window's input handed to the bindings.
vantor_add_test(NAME app_input_services_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/input_services_test.cpp
    LIBS vantor_emulator
    LABELS unit)

# Finding the game and the start-up settings.
vantor_add_test(NAME app_game_folder_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/game_folder_test.cpp
    LIBS vantor_app_settings)
add_executable(app_settings_harness ${CMAKE_CURRENT_LIST_DIR}/app/app_settings_harness.cpp)
target_link_libraries(app_settings_harness PRIVATE vantor_app_settings vantor_test_support)
vantor_add_test(NAME app_settings_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/app_settings_test.cpp)
add_dependencies(app_settings_test app_settings_harness)
target_compile_definitions(app_settings_test PRIVATE
    HARNESS="$<TARGET_FILE:app_settings_harness>")

# A game that fetches a URL through libSceHttp from a loopback recorder, online and offline.
if(COMMAND vantor_console_elf)
    vantor_console_elf(app_http_fetch_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/guest/http_fetch.c
        IMPORTS sceKernelWrite@libkernel _exit@libkernel sceHttpInit@libSceHttp
                sceHttpTerm@libSceHttp sceHttpCreateTemplate@libSceHttp
                sceHttpCreateConnectionWithURL@libSceHttp sceHttpCreateRequestWithURL@libSceHttp
                sceHttpSendRequest@libSceHttp sceHttpGetStatusCode@libSceHttp
                sceHttpGetLastErrno@libSceHttp sceHttpReadData@libSceHttp
        MODULE_NAME http_fetch)
    vantor_add_test(NAME app_http_fetch_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/http_fetch_test.cpp
        LABELS integration guestwindow net)
    add_dependencies(app_http_fetch_test app_http_fetch_guest VantorEmberlin)
    target_compile_definitions(app_http_fetch_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" HTTP_FETCH_ELF="${app_http_fetch_guest_PATH}"
        VANTOR_HTTP_TEST_SERVER="${PROJECT_SOURCE_DIR}/tests/support/http_test_server.py")
    target_link_libraries(app_http_fetch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
endif()

# The launcher's page table, row rules, start-up facts and cards (no window).
vantor_add_test(NAME app_launcher_rows_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/launcher_rows_test.cpp
    LIBS vantor_launcher)

# The launcher window (its tests start their own Xvfb).
add_executable(app_launcher_harness ${CMAKE_CURRENT_LIST_DIR}/app/launcher_harness.cpp)
target_link_libraries(app_launcher_harness PRIVATE vantor_launcher)
vantor_add_test(NAME app_launcher_test WHOLE_COST 45
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/launcher_test.cpp
    LIBS vantor_launcher
    LABELS integration)
add_dependencies(app_launcher_test app_launcher_harness VantorEmberlin)
target_compile_definitions(app_launcher_test PRIVATE
    LAUNCHER_HARNESS="$<TARGET_FILE:app_launcher_harness>" PROGRAM="$<TARGET_FILE:VantorEmberlin>")

# The launcher's reduced smoke layer against the smoke at full size (its own Xvfb).
find_package(X11 REQUIRED)
vantor_add_test(NAME app_launcher_smoke_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/launcher_smoke_test.cpp
    LIBS vantor_launcher X11::X11
    LABELS integration)

# What the launcher's kept layers draw again from one frame to the next.
vantor_add_test(NAME app_launcher_layers_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/launcher_layers_test.cpp
    LIBS vantor_launcher
    LABELS unit)
