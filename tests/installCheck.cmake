# Installs the build into a fresh prefix and checks that the programs and their manual pages land
# where GNUInstallDirs puts them.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(path IN ITEMS bin/captorpipe bin/captorsim bin/captorplot share/man/man1/captorpipe.1
                      share/man/man1/captorsim.1 share/man/man1/captorplot.1)
    if(NOT EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/captorpipe" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^captorpipe [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "the installed captorpipe answers '${version}' (${status})")
endif()
file(REMOVE_RECURSE "${PREFIX}")
