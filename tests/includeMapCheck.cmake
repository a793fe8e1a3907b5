# Runs tools/includeMap.sh on src/, where its checks must hold and its map must name every file,
# and on three small trees that each break one check, which it must say and fail on.
execute_process(COMMAND bash "${SCRIPT}" "${SOURCE_DIR}/src" RESULT_VARIABLE status
                OUTPUT_VARIABLE map ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "includeMap.sh fails on src/ (${status}):\n${err}")
endif()
file(GLOB sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp")
foreach(source IN LISTS sources)
    string(REPLACE "." "\\." pattern "${source}")
    if(NOT map MATCHES "(^|\n)${pattern}: ")
        message(FATAL_ERROR "the include map has no line for ${source}:\n${map}")
    endif()
endforeach()
# One include known to be there, as its line shows it.
if(NOT map MATCHES "\nsimulateFlux\\.hpp: +acquisition\\.hpp\n")
    message(FATAL_ERROR "the map does not show simulateFlux.hpp including acquisition.hpp:\n${map}")
endif()

# Each tree: its files as name=text of one line, and what the script must say.
set(trees missing cpp cycle)
set(missing_files "a.cpp=#include \"a.hpp\"\n#include \"gone.hpp\"" "a.hpp=")
set(missing_says "includeMap.sh: a.cpp: includes \"gone.hpp\", which is not in ")
set(cpp_files "a.hpp=#include \"b.cpp\"" "b.cpp=")
set(cpp_says "includeMap.sh: a.hpp: includes \"b.cpp\", a source file, not a header")
set(cycle_files "a.hpp=#include \"b.hpp\"" "b.hpp=#include \"c.hpp\"" "c.hpp=#include \"a.hpp\""
                "d.hpp=#include \"a.hpp\"")
set(cycle_says "includeMap.sh: a.hpp: includes itself: a.hpp -> b.hpp -> c.hpp -> a.hpp")
foreach(tree IN LISTS trees)
    set(dir "${BUILD}/${tree}")
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
    foreach(entry IN LISTS ${tree}_files)
        string(REGEX MATCH "^[^=]*" name "${entry}")
        string(REGEX REPLACE "^[^=]*=" "" text "${entry}")
        file(WRITE "${dir}/${name}" "${text}\n")
    endforeach()
    execute_process(COMMAND bash "${SCRIPT}" "${dir}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${err}" "${${tree}_says}" at)
    if(NOT status EQUAL 1 OR at EQUAL -1)
        message(FATAL_ERROR "includeMap.sh on the ${tree} tree gives status ${status} and says:\n"
                            "${err}\nnot status 1 and '${${tree}_says}'")
    endif()
endforeach()
