# The map file beside a program: lodra_map_file(<target>) writes
# "<program>.map" next to the target's file after every link, from the
# linked file itself (its code sections, and its symbols as nm lists them
# demangled), in the form the crash report's map reader takes
# (Common/uQXMapFileParser). The addresses of a crash record resolve through
# it to function names; they are taken as offsets from the program's load
# base, which also serves position-independent programs.

find_program(LODRA_MAP_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
set(LODRA_MAP_FILE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/lodra_map_file.py)
if(CMAKE_NM)
  set(LODRA_MAP_NM ${CMAKE_NM})
else()
  find_program(LODRA_MAP_NM NAMES nm REQUIRED)
endif()

function(lodra_map_file target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${LODRA_MAP_PYTHON} ${LODRA_MAP_FILE_SCRIPT} --nm ${LODRA_MAP_NM}
            $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.map
    COMMENT "Writing the map file of ${target}"
    VERBATIM)
  # A changed script writes the maps again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${LODRA_MAP_FILE_SCRIPT})
endfunction()
