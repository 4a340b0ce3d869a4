# The synthetic sky, the simulated mount and the capture stand-in's workings
# (host only); linked by morlith, vantrel-sim and the renderer's unit tests.
# Each part in a file of its own: the sky file, the point spread function,
# the rendering, the catalogue, the capture program (the generator is
# sky_rng.h).
add_library(vantrel_sky STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sky_file.cpp ${CMAKE_CURRENT_LIST_DIR}/sky_psf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sky_render.cpp ${CMAKE_CURRENT_LIST_DIR}/sky_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp ${CMAKE_CURRENT_LIST_DIR}/mount.cpp)
target_compile_options(vantrel_sky PRIVATE ${VANTREL_WARNINGS})
target_include_directories(vantrel_sky PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# Frame geometry comes from the firmware's protocol constants; a real sky's
# catalogue and projection from the host's astronomy library.
target_link_libraries(vantrel_sky PUBLIC vantrel_fw vantrel_astro vantrel_options)
