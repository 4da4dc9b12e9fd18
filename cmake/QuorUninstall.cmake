# Removes what an install put in place, as its manifest lists it:
#     cmake -DMANIFEST=build/install_manifest.txt -P cmake/QuorUninstall.cmake
# (`make uninstall` does this). The manifest names the final paths, without
# DESTDIR: an install made with DESTDIR is removed with the same DESTDIR set
# in the environment. A folder of our own (share/doc/quor) goes when it is
# left empty; bin/ and sbin/ stay.
if(NOT MANIFEST)
  message(FATAL_ERROR "uninstall: give the manifest: -DMANIFEST=<build>/install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} is missing: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
  set(f "$ENV{DESTDIR}${f}")
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    file(REMOVE "${f}")
    message(STATUS "Removed: ${f}")
  endif()
  get_filename_component(dir "${f}" DIRECTORY)
  get_filename_component(dirname "${dir}" NAME)
  if(dirname STREQUAL "quor")
    list(APPEND dirs "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  file(GLOB left "${dir}/*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "Removed: ${dir}")
  endif()
endforeach()
