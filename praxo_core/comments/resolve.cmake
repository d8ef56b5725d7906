# The resolve command: a library (the command `praxo resolve` runs) and the program a CI step
# starts, placed beside it, which hands the step to the front end: one command behind both names.
praxo_module(resolve FOLDER comments LOADS models resolution venues SOURCES resolve.cpp)
add_executable(praxo_resolve_program ${CMAKE_SOURCE_DIR}/praxo_core/comments/resolve_program.cpp)
set_target_properties(praxo_resolve_program PROPERTIES
  OUTPUT_NAME resolve
  RUNTIME_OUTPUT_DIRECTORY ${PRAXO_PACKAGE_DIR}/comments)
# It starts the front end it names by place: it is not complete without it.
add_dependencies(praxo_resolve_program praxo)
install(TARGETS praxo_resolve_program RUNTIME DESTINATION praxo_core/comments)
