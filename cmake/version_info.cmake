# Runs at every build (cmake -P): writes the version source with the commit the tree is at, so a
# new HEAD is never reported stale. configure_file leaves an unchanged file untouched, so nothing
# recompiles or relinks when the commit is the same.
# In: SOURCE_DIR, VERSION, TEMPLATE, OUTPUT.
set(MORAVINE_COMMIT "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} describe --always --dirty --abbrev=7 --exclude=*
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND described)
    set(MORAVINE_COMMIT "${described}")
  endif()
endif()
set(MORAVINE_VERSION "${VERSION}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
