# Brings the native build's dpid2key-offline and make_test_hive up to date
# for the runs of dpid2key.exe that need them (tests/product/CMakeLists.txt
# runs this as their setup):
#   cmake -DSOURCE_DIR=... -DNATIVE_BUILD=... -P native_tools.cmake
# The test command has built the native preset by then, and this finds
# nothing to do; when the windows preset's tests run on their own, it first
# configures the native preset, whose folder NATIVE_BUILD then is.
if(NOT EXISTS ${NATIVE_BUILD}/CMakeCache.txt)
  message(STATUS "Configuring the native preset, for dpid2key-offline and make_test_hive")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset native WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${NATIVE_BUILD} --target dpid2key-offline make_test_hive
                COMMAND_ERROR_IS_FATAL ANY)
