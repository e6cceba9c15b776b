# Every program folder holds its own program's units only; what two programs
# take lives in the shared folders below them (Common/App and the rest).
# This script fails when that does not hold:
# - a file of a program folder (or of a tool) includes a header of another
#   program's folder, by that folder ("Lodra/uUserManager.h") or by a bare
#   name that only another program's folder holds;
# - a program's library compiles a source file of another program's folder,
#   or has another program's folder on its include paths (the build writes
#   both lists, with every path the library gets from what it links, into
#   LISTS_DIR/<folder>.sources and LISTS_DIR/<folder>.includes).
#
# cmake -DSOURCE_DIR=<source tree> -DLISTS_DIR=<folder> -P CheckProgramFolders.cmake
set(programs Lodra NBWebGame NBGame bridge-control)
set(readers ${programs} tools/engine-node)
set(failures "")

foreach(reader IN LISTS readers)
  file(GLOB files ${SOURCE_DIR}/${reader}/*.h ${SOURCE_DIR}/${reader}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      foreach(other IN LISTS programs)
        if(other STREQUAL reader)
          continue()
        endif()
        if(header MATCHES "^${other}/")
          list(APPEND failures "${file} includes ${header} from ${other}/")
        elseif(NOT header MATCHES "/" AND EXISTS ${SOURCE_DIR}/${other}/${header}
               AND NOT EXISTS ${SOURCE_DIR}/${reader}/${header})
          set(shared FALSE)
          foreach(folder IN ITEMS Common Common/App Common/NetWork Common/UI)
            if(EXISTS ${SOURCE_DIR}/${folder}/${header})
              set(shared TRUE)
            endif()
          endforeach()
          if(NOT shared)
            list(APPEND failures "${file} includes ${header}, which only ${other}/ holds")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

foreach(program IN LISTS programs)
  foreach(kind IN ITEMS sources includes)
    set(list_file ${LISTS_DIR}/${program}.${kind})
    if(NOT EXISTS ${list_file})
      list(APPEND failures "no list ${list_file}")
      continue()
    endif()
    file(READ ${list_file} paths)
    string(STRIP "${paths}" paths)
    foreach(path IN LISTS paths)
      cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${SOURCE_DIR}/${program} NORMALIZE)
      string(REGEX REPLACE "/$" "" path "${path}")
      foreach(other IN LISTS programs)
        if(other STREQUAL program)
          continue()
        endif()
        if(kind STREQUAL "sources" AND path MATCHES "^${SOURCE_DIR}/${other}/")
          list(APPEND failures "${program}'s library compiles ${path}")
        elseif(kind STREQUAL "includes" AND path STREQUAL "${SOURCE_DIR}/${other}")
          list(APPEND failures "${program}'s library has ${other}/ on its include paths")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Program folders reach into each other:\n  ${text}")
endif()
message(STATUS "Each program folder holds its own units only")
