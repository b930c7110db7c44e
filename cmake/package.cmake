# Makes the Windows program's zip and its SHA-256 sum beside it, as the
# release does (scripts/package_release.py), with the commit's time:
#   cmake -DPYTHON=... -DEXE=... -DSOURCE_DIR=... -DZIP=... -P package.cmake
get_filename_component(zip_name ${ZIP} NAME)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR epoch STREQUAL "")
    set(epoch 0)
  endif()
endif()
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                        ${PYTHON} ${SOURCE_DIR}/scripts/package_release.py zip ${ZIP} ${EXE} ${SOURCE_DIR}/README.md
                        ${SOURCE_DIR}/LICENSE
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${ZIP}")
endif()
file(SHA256 ${ZIP} digest)
file(WRITE ${ZIP}.sha256 "${digest}  ${zip_name}\n")
