# The agent's libraries sit in layers, and a library may link only libraries of lower layers.
# This table is the whole order; agent_library() refuses a link that goes against it, and each
# library puts only its own folder on the quote include path of what links it, so an include of
# a higher (or sibling) layer's header fails to compile.
set(AGENT_LAYERS
    agent_base 0
    agent_platform 1  rtc 1
    agent_signalling 2  agent_media 2  agent_session 2
    agent_pairing 3
    agent_app 4)

function(agent_layer_of out name)
    list(FIND AGENT_LAYERS ${name} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${name} is not in AGENT_LAYERS (cmake/layers.cmake)")
    endif()
    math(EXPR at "${at} + 1")
    list(GET AGENT_LAYERS ${at} layer)
    set(${out} ${layer} PARENT_SCOPE)
endfunction()

# agent_library(<name> SOURCES <portable files> OS_FACILITIES <facilities> DEPENDS <libraries>)
# builds <facility>_<os>.cpp for each facility beside the portable files.
function(agent_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;OS_FACILITIES;DEPENDS")
    agent_layer_of(layer ${name})
    foreach(dep IN LISTS arg_DEPENDS)
        agent_layer_of(dep_layer ${dep})
        if(NOT dep_layer LESS layer)
            message(FATAL_ERROR "${name} (layer ${layer}) may not link ${dep} (layer ${dep_layer}): "
                                "a library links only libraries of lower layers (cmake/layers.cmake)")
        endif()
    endforeach()
    set(sources ${arg_SOURCES})
    foreach(facility IN LISTS arg_OS_FACILITIES)
        list(APPEND sources ${facility}_${AGENT_OS}.cpp)
    endforeach()
    add_library(${name} STATIC ${sources})
    # Quote-only include paths: the agent's header names (process.h, paths.h ...) must never
    # shadow a system header that a system header includes with angle brackets.
    target_compile_options(${name} PUBLIC "SHELL:-iquote ${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC agent_warnings ${arg_DEPENDS})
endfunction()
