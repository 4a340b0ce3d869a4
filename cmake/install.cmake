# Install rules: the package's part of the board's file system, and nothing
# else of the board.
#
#   cmake --install build-arm --prefix STAGE        (scripts/package does this)
#
# lays out under STAGE, as the board sees it from /:
#   home/root/vantrel-accy            the program, stripped
#   etc/init.d/vantrel-accy           its start script (start|stop|restart|status)
#   etc/rc5.d/S99vantrel-accy         -> ../init.d/vantrel-accy, the boot link
#   usr/lib/vantrel-accy/supervise    the supervisor the start script runs
#   usr/lib/vantrel-accy/common.sh    the functions both of them source
# The capture program, the USB and boot-switch scripts, the image store, the
# serial port and the GPIO lines belong to the board's own image and are never
# installed. Without --prefix the tree goes to <build>/stage, never into this
# machine's own /etc or /home.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/stage CACHE PATH "Where cmake --install lays out the board's tree" FORCE)
endif()

install(TARGETS vantrel-accy RUNTIME DESTINATION home/root)
# Stripped whether or not --strip is given: the board's flash is small, and
# the unstripped program stays in <build>/bin for debugging.
if(CMAKE_STRIP)
  install(CODE "
    set(vantrel_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/home/root/vantrel-accy\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${vantrel_installed}\" RESULT_VARIABLE vantrel_rc)
    if(NOT vantrel_rc EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${vantrel_installed}\")
    endif()")
endif()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/vantrel-accy DESTINATION etc/init.d)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/supervise DESTINATION usr/lib/vantrel-accy)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/common.sh DESTINATION usr/lib/vantrel-accy)
install(CODE "
  set(vantrel_rc5 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/rc5.d\")
  file(MAKE_DIRECTORY \"\${vantrel_rc5}\")
  file(CREATE_LINK ../init.d/vantrel-accy \"\${vantrel_rc5}/S99vantrel-accy\" SYMBOLIC)
  message(STATUS \"Installing: \${vantrel_rc5}/S99vantrel-accy -> ../init.d/vantrel-accy\")")
