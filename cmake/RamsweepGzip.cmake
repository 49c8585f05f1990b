# ramsweep_gzip(<target> <source> <result-variable>)
# Compresses <source> at build time as Debian installs manual pages and
# changelogs (gzip -9n: no name or time stamp, so the package is reproducible)
# under the build target <target>, and sets <result-variable> to the file to
# install: the .gz, or <source> itself where gzip is missing.
find_program(GZIP_EXECUTABLE gzip)

function(ramsweep_gzip target source resultVariable)
  if(NOT GZIP_EXECUTABLE)
    set(${resultVariable} ${source} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  set(${resultVariable} ${compressed} PARENT_SCOPE)
endfunction()
