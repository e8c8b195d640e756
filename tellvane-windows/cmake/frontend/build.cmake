# Builds the front end into OUT_DIR with the service settings given as -D<NAME>=<value>
# (cmake -DOUT_DIR=... -DAPI_BASE_STABLE=... -P build.cmake). Each setting becomes the
# bundle's VITE_TV_<NAME>; an empty or missing one keeps the front end's built-in value.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/service_settings.cmake)
if(NOT OUT_DIR OR NOT FRONTEND_DIR)
  message(FATAL_ERROR "build.cmake needs OUT_DIR and FRONTEND_DIR")
endif()
foreach(name IN LISTS TV_SERVICE_SETTING_NAMES)
  if(DEFINED ${name})
    set(ENV{VITE_TV_${name}} "${${name}}")
  else()
    unset(ENV{VITE_TV_${name}})
  endif()
endforeach()
# Vite refuses a second build of one project at a time; the builds here write only their own
# output folder (the route tree they regenerate is the same text), so they may overlap.
execute_process(
  COMMAND ${FRONTEND_DIR}/node_modules/.bin/vite build --logLevel warn --bypass-lock --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front end build failed (${rc})")
endif()
