# Precompiled headers: the standard headers most units include, and Qt's
# widget headers for the libraries that build on Qt (the test programs take
# none: tests/CMakeLists.txt says why). Each target compiles its own (the
# compilers refuse or ignore a header precompiled with other definitions),
# so a target pays one compile of these headers and its units parse none of
# them again.
# LODRA_PCH=OFF turns them off. The sanitizer preset does: clang takes its
# precompiled header by the tree's absolute path, which ccache leaves as it
# is, so a second clone would find none of that tree's objects cached.
option(LODRA_PCH "Precompile the standard and Qt headers of the libraries" ON)

set(LODRA_PCH_STD
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <string> <thread> <utility> <vector>)
set(LODRA_PCH_QTGUI <QImage> <QPainter> <QString> <QTimer>)
set(LODRA_PCH_QTWIDGETS ${LODRA_PCH_QTGUI} <QApplication> <QWidget>)

# lodra_pch(<target> <kind>...): kinds STD, QTGUI and QTWIDGETS.
function(lodra_pch target)
  if(NOT LODRA_PCH)
    return()
  endif()
  set(_headers "")
  foreach(_kind IN LISTS ARGN)
    list(APPEND _headers ${LODRA_PCH_${_kind}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# lodra_mark_qt(<target> <dependency>...): marks a library with the Qt it
# builds on (LODRA_QT: GUI or WIDGETS, from a Qt6:: dependency or one of
# ours so marked), for the libraries and programs that take it.
function(lodra_mark_qt target)
  set(_qt "")
  foreach(_dep IN LISTS ARGN)
    set(_dep_qt "")
    if(_dep MATCHES "^Qt6::.*Widgets$")
      set(_dep_qt WIDGETS)
    elseif(_dep MATCHES "^Qt6::(Gui|Core)$")
      set(_dep_qt GUI)
    elseif(TARGET ${_dep})
      get_target_property(_dep_qt ${_dep} LODRA_QT)
    endif()
    if(_dep_qt STREQUAL "WIDGETS")
      set(_qt WIDGETS)
    elseif(_dep_qt STREQUAL "GUI" AND NOT _qt)
      set(_qt GUI)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY LODRA_QT "${_qt}")
endfunction()

# lodra_qt_pch_kind(<var> <target>): QTGUI, QTWIDGETS or nothing, after the
# target's mark.
function(lodra_qt_pch_kind var target)
  get_target_property(_qt ${target} LODRA_QT)
  if(_qt)
    set(${var} QT${_qt} PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# lodra_library_pch(<target> <dependency>...): marks the target as above and
# gives it the standard headers, and Qt's when it builds on Qt, precompiled
# when it has more than one unit (for one unit a precompiled header only
# adds a compile).
function(lodra_library_pch target)
  lodra_mark_qt(${target} ${ARGN})
  get_target_property(_sources ${target} SOURCES)
  list(LENGTH _sources _count)
  if(_count LESS 2)
    return()
  endif()
  lodra_qt_pch_kind(_qt ${target})
  lodra_pch(${target} STD ${_qt})
endfunction()

# With the standard library's headers precompiled, GCC 12 at -O2 no longer
# takes the copies inlined from its std::string as the library's own and
# reports them as out of bounds, overlapping or overread where they are not.
# The sanitizer build (clang) checks every access at run time.
if(LODRA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow -Wno-restrict)
endif()
