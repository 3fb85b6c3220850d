# The tools' manual pages, made by help2man from their own --help (with the
# sections of tools/man/<tool>.h2m), and their bash completion. Native builds
# only, as help2man runs the tools; without help2man there are no pages.
if(CMAKE_CROSSCOMPILING OR WIN32 OR NOT TARGET optiswap_tool)
    return()
endif()
install(FILES tools/completion/optiswap tools/completion/optiswap-emu
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

find_program(OPTISWAP_HELP2MAN help2man DOC "help2man, which makes the tools' manual pages")
if(NOT OPTISWAP_HELP2MAN)
    message(STATUS "help2man not found: no manual pages")
    return()
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
set(pages)
foreach(tool optiswap_tool optiswap-emu)
    get_target_property(name ${tool} OUTPUT_NAME)
    if(NOT name)
        set(name ${tool})
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
    set(include ${PROJECT_SOURCE_DIR}/tools/man/${name}.h2m)
    add_custom_command(OUTPUT ${page}
        COMMAND ${OPTISWAP_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --include=${include} --output=${page} $<TARGET_FILE:${tool}>
        DEPENDS ${tool} ${include}
        COMMENT "Manual page ${name}(1)")
    list(APPEND pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
endforeach()
add_custom_target(optiswap_man_pages ALL DEPENDS ${pages})
