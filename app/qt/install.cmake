# cmake --install: both programs into bin, the bundled patch set into share/orvastel,
# and an Orvastel.ini beside the programs pointing at it (the generator writes the set
# and the INI again for the installed location).
include(GNUInstallDirs)
install(TARGETS orvastel orvastel-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
    set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(patches \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/orvastel/patches\")
    message(STATUS \"Installing: \${prefix}/${CMAKE_INSTALL_DATADIR}/orvastel/patches\")
    execute_process(
        COMMAND \"$<TARGET_FILE:orvastel-patchgen>\" \"\$ENV{DESTDIR}\${patches}\"
                --ini \"\${prefix}/${CMAKE_INSTALL_BINDIR}/Orvastel.ini\"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR \"orvastel-patchgen failed\")
    endif()
    if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
        # The INI names the final location, not the staging one.
        file(READ \"\${prefix}/${CMAKE_INSTALL_BINDIR}/Orvastel.ini\" ini)
        string(REPLACE \"\$ENV{DESTDIR}\${patches}\" \"\${patches}\" ini \"\${ini}\")
        file(WRITE \"\${prefix}/${CMAKE_INSTALL_BINDIR}/Orvastel.ini\" \"\${ini}\")
    endif()
")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/data/orvastel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
