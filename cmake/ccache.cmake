# Compiles go through ccache when it is installed (scripts/install-deps.sh
# installs it). Its cache lives outside the source tree: $CCACHE_DIR when
# set, else /var/cache/lodra/ccache when writable, else ccache's own default
# under the user's home. Paths inside the source tree are hashed relative to
# the build folder, and the build folder itself is not hashed, so that a
# second clone or work tree of the same sources reuses the first one's
# objects wherever it lies. LODRA_CCACHE=OFF turns it off.
#
# ccache hands the compiler every path inside the source tree relative to
# the build folder (the source file, -I, -include), so __FILE__ in assertion
# and test failure texts is relative too and the objects are the same in
# every clone whose build folder sits at the same place in it (build/default
# of the presets). The base is the source tree, not /: from / the system's
# headers too would be named relative to the build folder, as
# ../../../../usr/include from one clone and ../../../../../usr/include from
# a clone one folder deeper, and no object of the one would serve the other.
# What no rewriting reaches is an absolute path inside a compile definition:
# the places the tests need come from one generated file
# (cmake/LodraTestPaths.cmake), and no target takes such a definition.
option(LODRA_CCACHE "Compile through ccache when it is installed" ON)
if(NOT LODRA_CCACHE)
  return()
endif()
find_program(LODRA_CCACHE_PROGRAM ccache)
if(NOT LODRA_CCACHE_PROGRAM)
  return()
endif()
if(DEFINED ENV{CCACHE_DIR})
  set(_lodra_ccache_dir "$ENV{CCACHE_DIR}")
else()
  set(_lodra_ccache_dir "")
  execute_process(COMMAND sh -c "mkdir -p /var/cache/lodra/ccache 2>/dev/null && test -w /var/cache/lodra/ccache"
                  RESULT_VARIABLE _lodra_ccache_rw)
  if(_lodra_ccache_rw EQUAL 0)
    set(_lodra_ccache_dir /var/cache/lodra/ccache)
  endif()
endif()
# The precompiled headers (cmake/LodraPch.cmake) are cached only when ccache
# may take their time stamps and definitions as they come.
set(_lodra_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
if(_lodra_ccache_dir)
  list(APPEND _lodra_launcher CCACHE_DIR=${_lodra_ccache_dir})
endif()
list(APPEND _lodra_launcher ${LODRA_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${_lodra_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_lodra_launcher})
