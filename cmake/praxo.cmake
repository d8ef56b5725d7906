# Build helpers: one shared library per module, laid out in the build tree as the package is
# laid out on disk, so that each library finds its siblings and its data through $ORIGIN.

set(PRAXO_PACKAGE_DIR ${CMAKE_BINARY_DIR}/praxo_core)
set(PRAXO_FOLDERS . core core/tools core/reply_tracking comments infrastructure support)

# The $ORIGIN-relative search path of a library placed in praxo_core/<folder>.
function(praxo_rpath_for folder out_var)
  if(folder STREQUAL ".")
    set(up "")
  else()
    string(REGEX MATCHALL "[^/]+" parts "${folder}")
    set(up "")
    foreach(p IN LISTS parts)
      string(APPEND up "../")
    endforeach()
  endif()
  set(paths "")
  foreach(f IN LISTS PRAXO_FOLDERS)
    if(f STREQUAL ".")
      set(candidate "$ORIGIN/${up}")
    else()
      set(candidate "$ORIGIN/${up}${f}")
    endif()
    string(REGEX REPLACE "/$" "" candidate "${candidate}")
    list(APPEND paths "${candidate}")
  endforeach()
  list(REMOVE_DUPLICATES paths)
  set(${out_var} "${paths}" PARENT_SCOPE)
endfunction()

# Installs a library's file byte for byte as it was built (no RPATH rewrite, never stripped,
# whatever the install command asks), so the SHA-256 a release manifest records for the built
# file stays true for every installed copy. Each library is its own install component.
set(PRAXO_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
function(praxo_install_library target destination)
  install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination}
    PERMISSIONS ${PRAXO_LIBRARY_PERMISSIONS} COMPONENT ${target})
endfunction()

# praxo_module(<name> FOLDER <folder> [LOADS <module>...] [SOURCES <file>...] [LIBS <target>...])
# Builds libpraxo_<name>.so from praxo_core/<folder>/<name>.cpp and <name>_*.cpp.
# LOADS names other modules by module name; "core_models" is the core/models module.
# -z defs makes a call into a module that is not loaded a link error.
function(praxo_module name)
  cmake_parse_arguments(M "" "FOLDER" "LOADS;SOURCES;LIBS" ${ARGN})
  if(NOT M_FOLDER)
    message(FATAL_ERROR "praxo_module(${name}): FOLDER is required")
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/praxo_core/${M_FOLDER})
  if(M_SOURCES)
    list(TRANSFORM M_SOURCES PREPEND ${dir}/)
    set(sources ${M_SOURCES})
  else()
    file(GLOB extra CONFIGURE_DEPENDS ${dir}/${name}_*.cpp)
    set(sources ${dir}/${name}.cpp ${extra})
  endif()
  set(target praxo_${name})
  add_library(${target} SHARED ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC praxo_support)
  foreach(dep IN LISTS M_LOADS)
    target_link_libraries(${target} PUBLIC praxo_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} PRIVATE ${M_LIBS})
  endif()
  praxo_rpath_for(${M_FOLDER} rpath)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PRAXO_PACKAGE_DIR}/${M_FOLDER}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${rpath}"
    CXX_VISIBILITY_PRESET default)
  if(NOT PRAXO_FUZZ)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  praxo_install_library(${target} praxo_core/${M_FOLDER})
  set_property(GLOBAL APPEND PROPERTY PRAXO_MODULES ${target})
endfunction()

# praxo_data(<source path relative to praxo_core> ...): copies data files or folders beside
# their module in the build tree and installs them at the same place under the prefix.
function(praxo_data)
  foreach(rel IN LISTS ARGN)
    set(src ${CMAKE_SOURCE_DIR}/praxo_core/${rel})
    get_filename_component(parent ${rel} DIRECTORY)
    if(IS_DIRECTORY ${src})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${src}/*)
      foreach(f IN LISTS files)
        file(RELATIVE_PATH frel ${CMAKE_SOURCE_DIR}/praxo_core ${f})
        configure_file(${f} ${PRAXO_PACKAGE_DIR}/${frel} COPYONLY)
      endforeach()
      install(DIRECTORY ${src} DESTINATION praxo_core/${parent})
    else()
      configure_file(${src} ${PRAXO_PACKAGE_DIR}/${rel} COPYONLY)
      install(FILES ${src} DESTINATION praxo_core/${parent})
    endif()
  endforeach()
endfunction()

# praxo_test(<area> SOURCES <files...> [LIBS <targets...>]): one test executable per area.
function(praxo_test area)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  set(target test_${area})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE praxo_testsupport ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(PRAXO_SANITIZE)
    # The test drivers are three quarters of the sanitizer build's compile time and half of it
    # goes to optimising them; the code under test keeps its -O1, so the run barely changes.
    target_compile_options(${target} PRIVATE -O0)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests starts a sanitizer binary; on a loaded machine that passes the 5 s default.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    # PROPERTIES takes name/value pairs, so a second variable cannot ride in ENVIRONMENT's list.
    PROPERTIES ENVIRONMENT "PRAXO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "PRAXO_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
