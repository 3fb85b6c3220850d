# optiswap_missing_packages(PURPOSE WHAT): says that WHAT is left out, naming
# the Debian packages that scripts/packages.txt lists for PURPOSE with the
# apt-get line that installs them.
function(optiswap_missing_packages purpose what)
    file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/packages.txt lines REGEX "^${purpose}[ \t]")
    set(packages "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^${purpose}[ \t]+" "" line "${line}")
        string(APPEND packages " ${line}")
    endforeach()
    string(TOUPPER ${purpose} option)
    message(WARNING "${what}. Install the packages with\n  sudo apt-get install -y${packages}\n"
        "or configure with -DOPTISWAP_${option}=OFF to leave it out.")
endfunction()
