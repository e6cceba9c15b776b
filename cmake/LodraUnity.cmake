# Units of several source files: a library or test program of many files is
# compiled as a few units that each include up to LODRA_UNITY_BATCH of its
# files, so that the headers they share are parsed once per unit and not once
# per file. Measured on the libraries, the sanitizer build (no precompiled
# header) compiled them in a third of the time.
#
# The units are written here rather than by CMake's own UNITY_BUILD: CMake
# includes each file by its absolute path, and a second clone would then find
# none of the first one's units in the compiler cache. These include each file
# by its path from the unit's folder inside the build tree, which is the same
# in every clone.
#
# A file's own names (anonymous namespaces, static functions and constants,
# file-scope using-directives) are seen by the files after it in its unit, so
# the files of one target keep such names apart. LODRA_UNITY=OFF compiles
# every file alone, as does LODRA_UNITY_BATCH=1.
option(LODRA_UNITY "Compile the files of a library or test program in units of several" ON)
set(LODRA_UNITY_BATCH 8 CACHE STRING "Most files in one unit")

# lodra_unity(<target>): the target's .cpp files, in the order they are
# listed, compiled in units of LODRA_UNITY_BATCH.
function(lodra_unity target)
  if(NOT LODRA_UNITY OR LODRA_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH _sources _count)
  if(_count LESS 2)
    return()
  endif()
  get_target_property(_dir ${target} BINARY_DIR)
  set(_dir ${_dir}/CMakeFiles/${target}.unity)
  # As many units as the batch asks for, the files spread evenly over them.
  math(EXPR _unit_count "(${_count} + ${LODRA_UNITY_BATCH} - 1) / ${LODRA_UNITY_BATCH}")
  set(_units "")
  set(_position 0)
  foreach(_src IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH _src BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _rel)
    math(EXPR _index "${_position} * ${_unit_count} / ${_count}")
    string(APPEND _content_${_index} "#include \"${_rel}\"\n")
    set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR _position "${_position} + 1")
  endforeach()
  math(EXPR _last "${_unit_count} - 1")
  foreach(_index RANGE ${_last})
    set(_unit ${_dir}/unit_${_index}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_content_${_index}}" @ONLY)
    list(APPEND _units ${_unit})
  endforeach()
  target_sources(${target} PRIVATE ${_units})
endfunction()
