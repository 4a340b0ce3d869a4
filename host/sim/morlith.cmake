# Stand-in capture program of the simulated board.
if(NOT TARGET vantrel_sky)
  include(${CMAKE_CURRENT_LIST_DIR}/sky.cmake)
endif()
add_executable(morlith ${CMAKE_CURRENT_LIST_DIR}/morlith.cpp)
target_compile_options(morlith PRIVATE ${VANTREL_WARNINGS})
target_link_libraries(morlith PRIVATE vantrel_sky)
