# The libarchive of the RAR unpacker: the static build that
# scripts/build-libarchive.sh keeps in its cache (Debian 12's own libarchive
# unpacks some RAR 4 entries wrongly). The library is checked before it is
# used: it is at least 3.7.4, and it unpacks the many-LZSS-blocks fixture to
# its right size and CRC. A libarchive that fails either stops the configure.
#
# Result: the imported target Lodra::libarchive.

set(_lodra_libarchive_default "")
foreach(_root IN ITEMS "$ENV{LODRA_LIBARCHIVE_CACHE}/current" /var/cache/lodra/libarchive/current
                       "$ENV{XDG_CACHE_HOME}/lodra/libarchive/current" "$ENV{HOME}/.cache/lodra/libarchive/current")
  if(EXISTS "${_root}/.complete")
    set(_lodra_libarchive_default "${_root}")
    break()
  endif()
endforeach()
set(LODRA_LIBARCHIVE_ROOT "${_lodra_libarchive_default}" CACHE PATH
    "Prefix of the libarchive built by scripts/build-libarchive.sh")
if(NOT LODRA_LIBARCHIVE_ROOT OR NOT EXISTS "${LODRA_LIBARCHIVE_ROOT}/lib/libarchive.a")
  # A root found once may have been replaced by a newer build since.
  if(_lodra_libarchive_default)
    set(LODRA_LIBARCHIVE_ROOT "${_lodra_libarchive_default}" CACHE PATH "" FORCE)
  else()
    message(FATAL_ERROR "No libarchive with the RAR fixes of 3.7.4: run scripts/build-libarchive.sh "
                        "(scripts/install-deps.sh does), or set LODRA_LIBARCHIVE_ROOT")
  endif()
endif()

file(STRINGS "${LODRA_LIBARCHIVE_ROOT}/include/archive.h" _version_line
     REGEX "^#define[ \t]+ARCHIVE_VERSION_NUMBER[ \t]+[0-9]+")
string(REGEX MATCH "[0-9]+$" _version_number "${_version_line}")
if(NOT _version_number OR _version_number LESS 3007004)
  message(FATAL_ERROR "libarchive in ${LODRA_LIBARCHIVE_ROOT} is older than 3.7.4 (${_version_number})")
endif()

add_library(Lodra::libarchive STATIC IMPORTED)
set_target_properties(Lodra::libarchive PROPERTIES
  IMPORTED_LOCATION "${LODRA_LIBARCHIVE_ROOT}/lib/libarchive.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LODRA_LIBARCHIVE_ROOT}/include"
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# Probe once per library file: the result is cached against its path and time.
file(TIMESTAMP "${LODRA_LIBARCHIVE_ROOT}/lib/libarchive.a" _stamp)
set(_probe_key "${LODRA_LIBARCHIVE_ROOT}@${_stamp}")
if(NOT LODRA_LIBARCHIVE_PROBED STREQUAL _probe_key)
  try_run(_probe_run _probe_compile
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/libarchive_probe.c
    LINK_LIBRARIES Lodra::libarchive
    COMPILE_OUTPUT_VARIABLE _probe_compile_out
    RUN_OUTPUT_VARIABLE _probe_out
    ARGS ${CMAKE_SOURCE_DIR}/tests/data/rar/test_read_format_rar_multi_lzss_blocks.rar)
  if(NOT _probe_compile)
    message(FATAL_ERROR "Cannot build the libarchive probe:\n${_probe_compile_out}")
  endif()
  if(NOT _probe_run EQUAL 0)
    message(FATAL_ERROR "libarchive in ${LODRA_LIBARCHIVE_ROOT} unpacks a RAR 4 entry of many LZSS "
                        "blocks wrongly (${_probe_run}: ${_probe_out}); rebuild it with scripts/build-libarchive.sh")
  endif()
  string(STRIP "${_probe_out}" _probe_out)
  message(STATUS "libarchive: ${_probe_out} from ${LODRA_LIBARCHIVE_ROOT}")
  set(LODRA_LIBARCHIVE_PROBED "${_probe_key}" CACHE INTERNAL "")
endif()
