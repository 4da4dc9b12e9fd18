# quor_library(NAME): one static library from every .cpp under the folder
# (subfolders such as lib/isc/unix/ included).
function(quor_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/include"
                                            "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# Every library that exists, in link order, for tests and fuzz targets.
set_property(GLOBAL PROPERTY QUOR_ALL_LIBS "")
function(quor_register_lib name)
  set_property(GLOBAL APPEND PROPERTY QUOR_ALL_LIBS ${name})
endfunction()
