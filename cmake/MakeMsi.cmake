# cmake -DSTAGE=DIR -DVERSION=X.Y.Z -DSOURCE=FILE.wxs -DOUTPUT=FILE.msi -DWIXL=wixl -P MakeMsi.cmake
# Writes the WiX source SOURCE of the installer for the tree that cmake --install put
# in STAGE, and builds it with wixl. The package installs per machine into
# Program Files\Optiswap, with Start-menu entries for the panel on an emulated
# nosepiece and for the manual. Its UpgradeCode never changes, so that a newer
# version replaces an older one; each component's GUID is derived from its
# file's path, so that the same file is the same component in every version.
cmake_minimum_required(VERSION 3.25)
foreach(variable STAGE VERSION SOURCE OUTPUT WIXL)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "MakeMsi.cmake needs -D${variable}=...")
    endif()
endforeach()

set(upgrade_code 5E0C7D3A-6F0B-4C51-9B7E-2A41D3F8C920)
set(guid_namespace 9A4B2E61-0D7C-4F3A-8E15-6C2B7F0A9D34)

# An identifier for the MSI tables: a letter, then the hash of the path.
function(msi_id kind path out)
    string(MD5 hash "${path}")
    set(${out} "${kind}${hash}" PARENT_SCOPE)
endfunction()

# The Directory Id of `folder`, a path in the stage; the install folder itself for "".
function(msi_folder_id folder out)
    if(folder)
        msi_id(d "${folder}" id)
    else()
        set(id INSTALLDIR)
    endif()
    set(${out} ${id} PARENT_SCOPE)
endfunction()

function(xml_escape text out)
    string(REPLACE "&" "&amp;" text "${text}")
    string(REPLACE "<" "&lt;" text "${text}")
    string(REPLACE ">" "&gt;" text "${text}")
    string(REPLACE "\"" "&quot;" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${STAGE}" LIST_DIRECTORIES false "${STAGE}/*")
list(SORT files)
if(NOT files)
    message(FATAL_ERROR "nothing installed in ${STAGE}")
endif()
foreach(required bin/optiswap.exe docs/html/index.html)
    if(NOT required IN_LIST files)
        message(FATAL_ERROR "${STAGE} has no ${required}")
    endif()
endforeach()

# Every folder, each defined under its parent, parents first.
set(folders "")
foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    while(folder AND NOT folder IN_LIST folders)
        list(APPEND folders "${folder}")
        get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
endforeach()
list(SORT folders)

set(directories "")
foreach(folder IN LISTS folders)
    get_filename_component(parent "${folder}" DIRECTORY)
    get_filename_component(name "${folder}" NAME)
    msi_folder_id("${parent}" parent_id)
    msi_id(d "${folder}" id)
    xml_escape("${name}" name)
    string(APPEND directories "    <DirectoryRef Id=\"${parent_id}\"><Directory Id=\"${id}\" Name=\"${name}\"/></DirectoryRef>\n")
endforeach()

set(components "")
set(references "")
foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    get_filename_component(name "${file}" NAME)
    msi_folder_id("${folder}" folder_id)
    msi_id(c "${file}" component_id)
    msi_id(f "${file}" file_id)
    string(UUID guid NAMESPACE ${guid_namespace} NAME "${file}" TYPE SHA1 UPPER)
    xml_escape("${name}" name)
    xml_escape("${file}" source)  # wixl takes sources relative to where it runs
    string(APPEND components "    <DirectoryRef Id=\"${folder_id}\"><Component Id=\"${component_id}\" Guid=\"${guid}\" Win64=\"yes\">"
        "<File Id=\"${file_id}\" Name=\"${name}\" Source=\"${source}\" KeyPath=\"yes\"/></Component></DirectoryRef>\n")
    string(APPEND references "      <ComponentRef Id=\"${component_id}\"/>\n")
endforeach()
string(UUID menu_guid NAMESPACE ${guid_namespace} NAME "start menu" TYPE SHA1 UPPER)

file(WRITE "${SOURCE}" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"*\" Name=\"Optiswap\" Version=\"${VERSION}\" Manufacturer=\"Optiswap\" Language=\"1033\"
      UpgradeCode=\"${upgrade_code}\">
    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"
        Description=\"Controllers for motorised lens changers: a C++ and C library, a tool and a Python package\"/>
    <MajorUpgrade DowngradeErrorMessage=\"A newer version of Optiswap is already installed.\"/>
    <Media Id=\"1\" Cabinet=\"optiswap.cab\" EmbedCab=\"yes\"/>
    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>
    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFiles64Folder\">
        <Directory Id=\"INSTALLDIR\" Name=\"Optiswap\"/>
      </Directory>
      <Directory Id=\"ProgramMenuFolder\">
        <Directory Id=\"MENUDIR\" Name=\"Optiswap\"/>
      </Directory>
    </Directory>
${directories}${components}
    <DirectoryRef Id=\"MENUDIR\">
      <Component Id=\"StartMenu\" Guid=\"${menu_guid}\" Win64=\"yes\">
        <Shortcut Id=\"PanelShortcut\" Name=\"Optiswap panel, emulated nosepiece\"
            Description=\"The panel in the browser, driving an emulated Nikon nosepiece\"
            Target=\"[INSTALLDIR]bin\\optiswap.exe\" Arguments=\"panel --device nikon --emulate\" WorkingDirectory=\"INSTALLDIR\"/>
        <Shortcut Id=\"ManualShortcut\" Name=\"Optiswap manual\" Description=\"The manual of the library, the tool and the panel\"
            Target=\"[INSTALLDIR]docs\\html\\index.html\"/>
        <RemoveFolder Id=\"RemoveMenuDir\" On=\"uninstall\"/>
        <RegistryValue Root=\"HKLM\" Key=\"Software\\Optiswap\" Name=\"StartMenu\" Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>
      </Component>
    </DirectoryRef>
    <Feature Id=\"Everything\" Title=\"Optiswap\" Level=\"1\">
${references}      <ComponentRef Id=\"StartMenu\"/>
    </Feature>
  </Product>
</Wix>
")
execute_process(COMMAND "${WIXL}" --arch x64 -o "${OUTPUT}" "${SOURCE}" WORKING_DIRECTORY "${STAGE}"
    COMMAND_ERROR_IS_FATAL ANY)
