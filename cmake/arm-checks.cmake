# Build-time checks of the cross build for the board (included by the top
# level when cross-compiling): the firmware library, the device program and
# the offline extractor must do all their floating point in software.
# Each checked file gets a stamp, so only what was relinked is checked again;
# a file that fails leaves no stamp and fails the build. A name on the list
# that the build does not define stops the configuration: a target renamed or
# dropped must not leave its code unchecked. (stx-extract is one of the host
# tools: it is on the list where they are built, VANTREL_BUILD_HOST.)
set(VANTREL_SOFTFLOAT_CHECKED vantrel_fw vantrel-accy)
if(VANTREL_BUILD_HOST)
  list(APPEND VANTREL_SOFTFLOAT_CHECKED stx-extract)
endif()
set(stamps)
foreach(tgt ${VANTREL_SOFTFLOAT_CHECKED})
  if(NOT TARGET ${tgt})
    message(FATAL_ERROR "arm-checks: there is no target ${tgt} to check for floating-point hardware "
                        "(VANTREL_SOFTFLOAT_CHECKED in cmake/arm-checks.cmake names it)")
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/softfloat/${tgt}.ok)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DREADELF=${CMAKE_READELF}
            -DFILE=$<TARGET_FILE:${tgt}> -P ${CMAKE_SOURCE_DIR}/cmake/check-softfloat.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${tgt} $<TARGET_FILE:${tgt}> ${CMAKE_SOURCE_DIR}/cmake/check-softfloat.cmake
    COMMENT "Checking ${tgt} for floating-point hardware instructions"
    VERBATIM)
  list(APPEND stamps ${stamp})
endforeach()
add_custom_target(softfloat-check ALL DEPENDS ${stamps})
