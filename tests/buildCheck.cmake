# Configures the source tree afresh as a newcomer would, with the default generator (Make) and no
# build type, and checks what that build gets: an optimised build type, the true reason the fuzz
# harnesses are left out, man pages that any installed program brings with it, and a Make build
# of them that finds its folder.
file(REMOVE_RECURSE "${BUILD}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD}" -G "Unix Makefiles"
                        "-DCMAKE_CXX_COMPILER=${COMPILER}" -DCAPTORPIPE_TESTS=OFF
                        -DCAPTORPIPE_BENCH=OFF
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "a plain configure failed (${status}):\n${out}")
endif()
file(STRINGS "${BUILD}/CMakeCache.txt" buildType REGEX "^CMAKE_BUILD_TYPE:")
if(NOT buildType STREQUAL "CMAKE_BUILD_TYPE:STRING=Release")
    message(FATAL_ERROR "a configure with no build type gives '${buildType}', not Release")
endif()
if(out MATCHES "Leaving out[^\n]*the fuzz harnesses \\(([^)]*)\\)")
    set(reason "${CMAKE_MATCH_1}")
    if(COMPILER_ID STREQUAL "GNU" AND NOT reason MATCHES "^the compiler is GNU [0-9.]+ and libFuzzer is clang's")
        message(FATAL_ERROR "g++ leaves the fuzz harnesses out for '${reason}'")
    endif()
    if(COMPILER_ID MATCHES "Clang" AND NOT reason MATCHES "^clang .* libclang-rt-[0-9]+-dev$")
        message(FATAL_ERROR "clang leaves the fuzz harnesses out for '${reason}'")
    endif()
elseif(COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "g++ does not say that it leaves the fuzz harnesses out:\n${out}")
endif()

# A build of one program alone makes the manual pages it installs with. Make's dry run (which
# stops at the first library it did not build) lists the commands it would run.
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target captorpipe -- -n
                OUTPUT_VARIABLE dryRun ERROR_VARIABLE dryRun)
foreach(name IN ITEMS man/captorpipe.1 man/captorsim.1 man/captorplot.1 packaging/changelog)
    if(NOT dryRun MATCHES "gzip -9n -c [^\n]*${name} >")
        message(FATAL_ERROR "building captorpipe alone would not compress ${name}:\n${dryRun}")
    endif()
endforeach()

# Make, serial and parallel, with the folder gone as in a fresh build directory.
foreach(jobs IN ITEMS 1 8)
    file(REMOVE_RECURSE "${BUILD}/compressed")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target compressedDocs -j ${jobs}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    foreach(name IN ITEMS captorpipe.1 captorsim.1 captorplot.1 changelog)
        if(NOT status EQUAL 0 OR NOT EXISTS "${BUILD}/compressed/${name}.gz")
            message(FATAL_ERROR "make -j${jobs} does not make compressed/${name}.gz (${status}):\n"
                                "${out}")
        endif()
    endforeach()
endforeach()
file(REMOVE_RECURSE "${BUILD}")

# The tests or the micro-benchmarks asked for (as the presets do) without their library: the
# configure stops, naming the packages to install, not with CMake's error from deep inside.
foreach(part IN ITEMS "TESTS;GTest;install[ \n]+libgtest-dev[ \n]+libexpat1-dev[ \n]+cppzmq-dev"
                      "BENCH;benchmark;install[ \n]+libbenchmark-dev")
    list(GET part 0 option)
    list(GET part 1 package)
    list(GET part 2 expected)
    file(REMOVE_RECURSE "${BUILD}-without")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD}-without"
                            "-DCMAKE_CXX_COMPILER=${COMPILER}" -DCAPTORPIPE_${option}=ON
                            -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    file(REMOVE_RECURSE "${BUILD}-without")
    if(status EQUAL 0 OR NOT out MATCHES "${expected}" OR out MATCHES "Call Stack")
        message(FATAL_ERROR "CAPTORPIPE_${option}=ON without ${package} (${status}):\n${out}")
    endif()
endforeach()
