# Finds JBIG-KIT's library (libjbig, which ships no pkg-config file) and
# defines the imported target JBIG::JBIG.
#
#   JBIG_FOUND, JBIG_INCLUDE_DIR, JBIG_LIBRARY
if(TARGET JBIG::JBIG)
  set(JBIG_FOUND TRUE)
  return()
endif()

find_path(JBIG_INCLUDE_DIR NAMES jbig.h)
find_library(JBIG_LIBRARY NAMES jbig)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(JBIG REQUIRED_VARS JBIG_LIBRARY JBIG_INCLUDE_DIR)
if(JBIG_FOUND)
  add_library(JBIG::JBIG UNKNOWN IMPORTED)
  set_target_properties(JBIG::JBIG PROPERTIES
    IMPORTED_LOCATION "${JBIG_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${JBIG_INCLUDE_DIR}")
endif()
mark_as_advanced(JBIG_INCLUDE_DIR JBIG_LIBRARY)
