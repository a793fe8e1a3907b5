# Installs the build into a fresh prefix and checks that the programs, their gzip-compressed
# manual pages and the package documents land where GNUInstallDirs puts them.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(path IN ITEMS bin/captorpipe bin/captorsim bin/captorplot share/doc/captorpipe/copyright
                      share/doc/captorpipe/README.md)
    if(NOT EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()

# Each compressed file unpacks to its source, and carries neither a name nor a time stamp, so that
# the same sources give the same package.
foreach(pair IN ITEMS "share/man/man1/captorpipe.1.gz=man/captorpipe.1"
                      "share/man/man1/captorsim.1.gz=man/captorsim.1"
                      "share/man/man1/captorplot.1.gz=man/captorplot.1"
                      "share/doc/captorpipe/changelog.gz=packaging/changelog")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 installed)
    list(GET pair 1 source)
    if(NOT EXISTS "${PREFIX}/${installed}")
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
    file(READ "${PREFIX}/${installed}" header HEX LIMIT 8)
    if(NOT header STREQUAL "1f8b080000000000")
        message(FATAL_ERROR "${installed}: not gzip without name and time stamp: ${header}")
    endif()
    execute_process(COMMAND gzip -dc "${PREFIX}/${installed}" OUTPUT_VARIABLE unpacked
                    RESULT_VARIABLE status)
    file(READ "${SOURCE_DIR}/${source}" original)
    if(NOT status EQUAL 0 OR NOT unpacked STREQUAL original)
        message(FATAL_ERROR "${installed} does not unpack to ${source} (${status})")
    endif()
endforeach()
foreach(path IN ITEMS share/man/man1/captorpipe.1 share/man/man1/captorsim.1
                      share/man/man1/captorplot.1)
    if(EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "installed uncompressed: ${path}")
    endif()
endforeach()

# The copyright file carries the whole licence.
file(READ "${PREFIX}/share/doc/captorpipe/copyright" copyright)
file(STRINGS "${SOURCE_DIR}/LICENSE" licenseLines)
foreach(line IN LISTS licenseLines)
    string(FIND "${copyright}" "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the copyright file lacks the licence line '${line}'")
    endif()
endforeach()

foreach(program IN ITEMS captorpipe captorsim captorplot)
    execute_process(COMMAND "${PREFIX}/bin/${program}" --version OUTPUT_VARIABLE version
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT version MATCHES "^${program} [0-9]+\\.[0-9]+\\.[0-9]+\n$")
        message(FATAL_ERROR "the installed ${program} answers '${version}' (${status})")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
