# optiswap_install_stripped(TARGET DESTINATION [install(TARGETS) arguments]):
# installs the binary of TARGET stripped, with its debug information in
# DESTINATION/.debug/<file>.debug, where debuggers look for the file that the
# binary's debug link names.
function(optiswap_install_stripped target destination)
    install(TARGETS ${target} ${ARGN})
    set(folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
    set(name "$<TARGET_FILE_NAME:${target}>")
    install(CODE "
        set(binary \"${folder}/${name}\")
        set(debug \"${folder}/.debug/${name}.debug\")
        file(MAKE_DIRECTORY \"${folder}/.debug\")
        message(STATUS \"Stripping: \${binary}, debug information in \${debug}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \${binary} \${debug} COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --add-gnu-debuglink=\${debug} \${binary}
            COMMAND_ERROR_IS_FATAL ANY)")
endfunction()
