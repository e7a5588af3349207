# The layers of the SDK as build targets.
#
# lumora_layer(NAME DIR [DEPS...]) makes the static library lumora_NAME of
# every source under DIR, linking (publicly) the layer libraries it may use;
# every layer compiles only after the layer check (cmake/check_layers.sh)
# has passed on the whole source tree, which refuses an include of a higher
# layer or room, a relative ("../") include and an internal header of
# another layer.

file(GLOB_RECURSE lumora_layer_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sdk/*.h ${PROJECT_SOURCE_DIR}/sdk/*.cpp
  ${PROJECT_SOURCE_DIR}/raptorq/*.h ${PROJECT_SOURCE_DIR}/raptorq/*.cpp
  ${PROJECT_SOURCE_DIR}/rtmfp/*.h ${PROJECT_SOURCE_DIR}/rtmfp/*.cpp
  ${PROJECT_SOURCE_DIR}/netconn/*.h ${PROJECT_SOURCE_DIR}/netconn/*.cpp
  ${PROJECT_SOURCE_DIR}/http/*.h ${PROJECT_SOURCE_DIR}/http/*.cpp
  ${PROJECT_SOURCE_DIR}/session/*.h ${PROJECT_SOURCE_DIR}/session/*.cpp
  ${PROJECT_SOURCE_DIR}/app/*.h ${PROJECT_SOURCE_DIR}/app/*.cpp
  ${PROJECT_SOURCE_DIR}/include/*.h)
set(lumora_layer_stamp ${CMAKE_CURRENT_BINARY_DIR}/layers.ok)
add_custom_command(OUTPUT ${lumora_layer_stamp}
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/check_layers.sh ${PROJECT_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${lumora_layer_stamp}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_layers.sh ${lumora_layer_inputs}
  COMMENT "Checking the layers"
  VERBATIM)
add_custom_target(lumora_layer_check DEPENDS ${lumora_layer_stamp})

function(lumora_layer name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(lumora_${name} STATIC ${sources})
  target_include_directories(lumora_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  foreach(dep ${ARGN})
    target_link_libraries(lumora_${name} PUBLIC ${dep})
  endforeach()
  add_dependencies(lumora_${name} lumora_layer_check)
  lumora_warnings(lumora_${name})
endfunction()
