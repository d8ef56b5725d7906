# The resolve command: a library (so the front end runs the same command as `praxo resolve`) and
# the program a CI step starts, placed beside it.
praxo_module(resolve FOLDER comments LOADS models resolution tuning venues SOURCES resolve.cpp)
add_executable(praxo_resolve_program ${CMAKE_SOURCE_DIR}/praxo_core/comments/resolve_program.cpp)
target_link_libraries(praxo_resolve_program PRIVATE praxo_resolve)
praxo_rpath_for(comments praxo_resolve_rpath)
set_target_properties(praxo_resolve_program PROPERTIES
  OUTPUT_NAME resolve
  RUNTIME_OUTPUT_DIRECTORY ${PRAXO_PACKAGE_DIR}/comments
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "${praxo_resolve_rpath}")
install(TARGETS praxo_resolve_program RUNTIME DESTINATION praxo_core/comments)
