# Finds libdeflate and defines the imported target Libdeflate::Libdeflate.
# Uses libdeflate's own CMake package when it has one, else pkg-config, else
# a plain search for its header and library.
#
#   Libdeflate_FOUND, Libdeflate_INCLUDE_DIR, Libdeflate_LIBRARY
if(TARGET Libdeflate::Libdeflate)
  set(Libdeflate_FOUND TRUE)
  return()
endif()

find_package(libdeflate CONFIG QUIET)
if(TARGET libdeflate::libdeflate_shared)
  set(_libdeflate_target libdeflate::libdeflate_shared)
elseif(TARGET libdeflate::libdeflate_static)
  set(_libdeflate_target libdeflate::libdeflate_static)
endif()

if(NOT _libdeflate_target)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PC_LIBDEFLATE QUIET libdeflate)
  endif()
  find_path(Libdeflate_INCLUDE_DIR NAMES libdeflate.h HINTS ${PC_LIBDEFLATE_INCLUDE_DIRS})
  find_library(Libdeflate_LIBRARY NAMES deflate libdeflate HINTS ${PC_LIBDEFLATE_LIBRARY_DIRS})
endif()

include(FindPackageHandleStandardArgs)
if(_libdeflate_target)
  set(Libdeflate_FOUND TRUE)
  add_library(Libdeflate::Libdeflate INTERFACE IMPORTED)
  set_target_properties(Libdeflate::Libdeflate PROPERTIES
    INTERFACE_LINK_LIBRARIES ${_libdeflate_target})
else()
  find_package_handle_standard_args(Libdeflate
    REQUIRED_VARS Libdeflate_LIBRARY Libdeflate_INCLUDE_DIR)
  if(Libdeflate_FOUND)
    add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED)
    set_target_properties(Libdeflate::Libdeflate PROPERTIES
      IMPORTED_LOCATION "${Libdeflate_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Libdeflate_INCLUDE_DIR}")
  endif()
endif()
mark_as_advanced(Libdeflate_INCLUDE_DIR Libdeflate_LIBRARY)
