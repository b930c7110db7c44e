# Makes the release zip and its SHA-256 sum:
#   cmake -DEXE=... -DSOURCE_DIR=... -DZIP=... -P package.cmake
get_filename_component(zip_dir ${ZIP} DIRECTORY)
get_filename_component(zip_name ${ZIP} NAME)
set(stage ${zip_dir}/package-stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY ${EXE} ${SOURCE_DIR}/README.md ${SOURCE_DIR}/LICENSE DESTINATION ${stage})
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip dpid2key.exe README.md LICENSE
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${ZIP}")
endif()
file(SHA256 ${ZIP} digest)
file(WRITE ${ZIP}.sha256 "${digest}  ${zip_name}\n")
file(REMOVE_RECURSE ${stage})
