# quor_library(NAME): one static library from every .cpp under the folder
# (subfolders such as lib/isc/unix/ included).
function(quor_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/include"
                                            "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# Where `cmake --install` puts things (bin/, sbin/, share/doc/quor/ below
# the prefix). Every install rule names the component "quor", so a test can
# install into a prefix of its own (--component quor) and keep a manifest of
# its own, apart from the build's install_manifest.txt.
include(GNUInstallDirs)
set(QUOR_INSTALL_COMPONENT quor)

# quor_program(NAME [SBIN] SOURCE...): the program NAME built from SOURCEs
# and installed into bin/ (sbin/ with SBIN: the daemon). Link it afterwards
# with target_link_libraries(NAME PRIVATE ...), as with add_executable.
function(quor_program name)
  cmake_parse_arguments(PARSE_ARGV 1 QP "SBIN" "" "")
  add_executable(${name} ${QP_UNPARSED_ARGUMENTS})
  set(dest "${CMAKE_INSTALL_BINDIR}")
  if(QP_SBIN)
    set(dest "${CMAKE_INSTALL_SBINDIR}")
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION "${dest}" COMPONENT ${QUOR_INSTALL_COMPONENT})
endfunction()

# Every library that exists, in link order, for tests and fuzz targets.
set_property(GLOBAL PROPERTY QUOR_ALL_LIBS "")
function(quor_register_lib name)
  set_property(GLOBAL APPEND PROPERTY QUOR_ALL_LIBS ${name})
endfunction()

# The option library: Debian's libopts25-dev (pkg-config "autoopts", or the
# autoopts-config program) and autogen, which turns an option definition
# into C at build time.
pkg_check_modules(AUTOOPTS IMPORTED_TARGET autoopts)
if(AUTOOPTS_FOUND)
  add_library(quor_libopts ALIAS PkgConfig::AUTOOPTS)
else()
  find_program(QUOR_AUTOOPTS_CONFIG autoopts-config REQUIRED)
  execute_process(COMMAND ${QUOR_AUTOOPTS_CONFIG} cflags OUTPUT_VARIABLE _ao_cflags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${QUOR_AUTOOPTS_CONFIG} libs OUTPUT_VARIABLE _ao_libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(_ao_cflags UNIX_COMMAND "${_ao_cflags}")
  separate_arguments(_ao_libs UNIX_COMMAND "${_ao_libs}")
  add_library(quor_libopts INTERFACE)
  target_compile_options(quor_libopts INTERFACE ${_ao_cflags})
  target_link_libraries(quor_libopts INTERFACE ${_ao_libs})
endif()
find_program(QUOR_AUTOGEN autogen REQUIRED)

# quor_autogen_options(TARGET FILE.def [SEARCH_DIRS dir...]): runs autogen
# on the AutoOpts option definition FILE.def at build time, compiles the
# generated FILE.c into TARGET, puts FILE.h on TARGET's include path and
# links libopts. A definition may #include others from its own folder or
# from SEARCH_DIRS (for options shared by several programs); every .def file
# there is a dependency, so editing one regenerates. For "quord-opts.def"
# the program includes "quord-opts.h" and gets the option record named
# after prog-name (quordOptions).
function(quor_autogen_options target def)
  cmake_parse_arguments(PARSE_ARGV 2 AO "" "" "SEARCH_DIRS")
  get_filename_component(def_abs "${def}" ABSOLUTE)
  get_filename_component(def_dir "${def_abs}" DIRECTORY)
  get_filename_component(base "${def_abs}" NAME_WE)
  set(outdir "${CMAKE_CURRENT_BINARY_DIR}/autogen-${target}")
  set(search_flags -L "${def_dir}")
  set(defs "")
  foreach(dir "${def_dir}" ${AO_SEARCH_DIRS})
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND search_flags -L "${dir}")
    file(GLOB dir_defs CONFIGURE_DEPENDS "${dir}/*.def")
    list(APPEND defs ${dir_defs})
  endforeach()
  add_custom_command(
    OUTPUT "${outdir}/${base}.c" "${outdir}/${base}.h"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${QUOR_AUTOGEN} ${search_flags} "${def_abs}"
    WORKING_DIRECTORY "${outdir}"
    DEPENDS "${def_abs}" ${defs}
    COMMENT "autogen ${base}.def"
    VERBATIM)
  target_sources(${target} PRIVATE "${outdir}/${base}.c" "${outdir}/${base}.h")
  # Generated code is not ours to make warning-clean.
  set_source_files_properties("${outdir}/${base}.c" TARGET_DIRECTORY ${target}
                              PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} PUBLIC "${outdir}")
  target_link_libraries(${target} PUBLIC quor_libopts)
endfunction()
