# The agent's libraries sit in layers, and a library may link only libraries of lower layers:
#   0 base   1 platform, rtc   2 signalling, media   3 pairing, session   4 app
# Each library puts only its own folder on the quote include path of what links it, so an include
# of a higher (or sibling) layer's header fails to compile, and a link upwards fails here.
function(agent_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAYER;DIR" "SOURCES;OS_FACILITIES;DEPENDS")
    set(sources ${arg_SOURCES})
    foreach(facility IN LISTS arg_OS_FACILITIES)
        list(APPEND sources ${facility}_${AGENT_OS}.cpp)
    endforeach()
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES AGENT_LAYER ${arg_LAYER})
    if(NOT arg_DIR)
        set(arg_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    # Quote-only include paths: the agent's header names (process.h, paths.h ...) must never
    # shadow a system header that a system header includes with angle brackets.
    target_compile_options(${name} PUBLIC "SHELL:-iquote ${arg_DIR}")
    foreach(dep IN LISTS arg_DEPENDS)
        get_target_property(dep_layer ${dep} AGENT_LAYER)
        if(dep_layer STREQUAL "dep_layer-NOTFOUND" OR NOT dep_layer LESS arg_LAYER)
            message(FATAL_ERROR "${name} (layer ${arg_LAYER}) may not link ${dep} (layer ${dep_layer}): "
                                "dependencies run from higher layers to lower ones only")
        endif()
    endforeach()
    target_link_libraries(${name} PUBLIC agent_warnings ${arg_DEPENDS})
endfunction()
