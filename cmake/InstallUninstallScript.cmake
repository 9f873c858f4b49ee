# Runs inside `cmake --install`, after every other rule: writes the uninstall script from its
# template with the files this installation has just put in place (CMAKE_INSTALL_MANIFEST_FILES,
# the script itself added) and the product's own folders, and installs it root-only writable next
# to the helper. Paths are written as the installed system sees them (without
# DESTDIR); the script works below its own root folder variable for a staged tree.
# Set by the caller: ORLUNE_UNINSTALL_TEMPLATE, ORLUNE_UNINSTALL_WORK (a folder of the build
# tree), and through cmake/InstallPaths.cmake ORLUNE_UNINSTALL_SCRIPT (absolute installed path)
# and ORLUNE_PRODUCT_FOLDERS.
# The manifest's entries are the installed paths, DESTDIR left out (stripped when present).
set(destdir "$ENV{DESTDIR}")
string(REGEX REPLACE "/+$" "" destdir "${destdir}")
string(LENGTH "${destdir}" destdir_length)

set(files "${ORLUNE_UNINSTALL_SCRIPT}")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(destdir_length GREATER 0)
    string(FIND "${installed}" "${destdir}/" at)
    if(at EQUAL 0)
      string(SUBSTRING "${installed}" ${destdir_length} -1 installed)
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${installed}")
    message(FATAL_ERROR "the installation's manifest holds a relative path: ${installed}")
  endif()
  list(APPEND files "${installed}")
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

# Every folder above an installed file, the deepest first (a folder's path is longer than its
# parent's).
set(folders "")
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  while(NOT folder STREQUAL "/" AND NOT folder STREQUAL "")
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES folders)
set(keyed "")
foreach(folder IN LISTS folders)
  string(LENGTH "${folder}" length)
  math(EXPR key "100000 - ${length}")
  list(APPEND keyed "${key}|${folder}")
endforeach()
list(SORT keyed COMPARE NATURAL)

# The folders the uninstall removes once empty: those only the product uses (its helper's and its
# resources' folders, named by the build) and the folders below them. A system or standard
# folder (/usr/local/bin, /etc/xdg, udev's rules.d, share/applications) never is, even when this
# installation made it: a package installation (DESTDIR) makes all of them, and other programs
# put their files there later.
set(own_folders "")
foreach(entry IN LISTS keyed)
  string(REGEX REPLACE "^[0-9]+\\|" "" folder "${entry}")
  foreach(product_folder IN LISTS ORLUNE_PRODUCT_FOLDERS)
    string(FIND "${folder}/" "${product_folder}/" at)
    if(at EQUAL 0)
      list(APPEND own_folders "${folder}")
      break()
    endif()
  endforeach()
endforeach()

string(REPLACE ";" "\n" file_lines "${files}")
string(REPLACE ";" "\n" folder_lines "${own_folders}")
file(READ "${ORLUNE_UNINSTALL_TEMPLATE}" script)
string(REPLACE "@ORLUNE_INSTALLED_FILES@" "${file_lines}" script "${script}")
string(REPLACE "@ORLUNE_INSTALLED_FOLDERS@" "${folder_lines}" script "${script}")
# The main program's path stands in single quotes in the script.
if(CMAKE_INSTALL_FULL_BINDIR MATCHES "'")
  message(FATAL_ERROR "the programs' folder holds a quote: ${CMAKE_INSTALL_FULL_BINDIR}")
endif()
string(REPLACE "@ORLUNE_MAIN_PROGRAM@" "${CMAKE_INSTALL_FULL_BINDIR}/OrluneUtility" script "${script}")
# One work folder per staging root, so that two installations at once do not share the file.
string(SHA256 work_key "${destdir}")
set(work "${ORLUNE_UNINSTALL_WORK}/${work_key}")
get_filename_component(script_name "${ORLUNE_UNINSTALL_SCRIPT}" NAME)
get_filename_component(script_folder "${ORLUNE_UNINSTALL_SCRIPT}" DIRECTORY)
file(WRITE "${work}/${script_name}" "${script}")
# file(INSTALL) adds DESTDIR and records the script in the installation's manifest.
file(INSTALL DESTINATION "${script_folder}" TYPE PROGRAM FILES "${work}/${script_name}"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
