# optiswap_install_stripped(TARGET DESTINATION [install(TARGETS) arguments]):
# installs the binary of TARGET, when the build made it, stripped, with its
# debug information in DESTINATION/.debug/<file>.debug, where debuggers look
# for the file that the binary's debug link names. The debug file belongs to
# the install component "debug", so that a package can carry it apart.
# Debian's packaging turns OPTISWAP_SPLIT_DEBUG off: its own tools strip the
# binaries and make the -dbgsym packages.
option(OPTISWAP_SPLIT_DEBUG "Install binaries stripped, with their debug information in .debug/ beside them" ON)

function(optiswap_install_stripped target destination)
    install(TARGETS ${target} OPTIONAL ${ARGN})
    if(NOT OPTISWAP_SPLIT_DEBUG)
        return()
    endif()
    set(folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
    set(name "$<TARGET_FILE_NAME:${target}>")
    set(built "$<TARGET_FILE:${target}>")
    # The debug link holds the debug file's checksum: the stripped binary is
    # linked to a copy in the build folder, the same bytes as the installed one.
    set(debug "${PROJECT_BINARY_DIR}/debug/${name}.debug")
    set(make_debug "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"${built}\" \"${debug}\"
        COMMAND_ERROR_IS_FATAL ANY)")
    install(CODE "
        if(EXISTS \"${built}\")
            file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/debug\")
            ${make_debug}
            message(STATUS \"Stripping: ${folder}/${name}\")
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --add-gnu-debuglink=${debug}
                \"${folder}/${name}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()")
    install(CODE "
        if(EXISTS \"${built}\")
            file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/debug\")
            ${make_debug}
            file(INSTALL \"${debug}\" DESTINATION \"${folder}/.debug\")
        endif()" COMPONENT debug)
endfunction()
