# Installs the build tree below a staging root, as a package would (the standard folders below
# it empty before), then removes it with the installed uninstall script run on that root: the
# script passes sh -n and shellcheck; afterwards no file of the installation is left and the
# product's own folders are gone, while the standard folders stay (the installation may have made
# them, but they are not the product's), and a file that is not ours and a user's library store
# are untouched; while the main program runs it removes nothing (a program named like it does
# not count); a second run succeeds; a file in the way (a folder where a program was
# installed) makes it exit 1, never pkexec's 126 or 127; the desktop entries pass
# desktop-file-validate.
# -D BINARY_DIR=<build tree> -D STAGE=<empty folder> -D SCRIPT=<installed script path>
#    -D DATA_DIR=<installed data folder> -D BIN_DIR=<installed programs' folder>
#    -D UDEV_DIR=<udevdir> -D POLKIT_DIR=<actions>
file(REMOVE_RECURSE "${STAGE}" "${STAGE}-copy")
file(MAKE_DIRECTORY "${STAGE}")
get_filename_component(HELPER_DIR "${SCRIPT}" DIRECTORY)
get_filename_component(LIBEXEC_DIR "${HELPER_DIR}" DIRECTORY)
# The standard folders a system holds before the product comes, empty here.
set(standard_folders "${BIN_DIR}" "${LIBEXEC_DIR}" "${DATA_DIR}/applications" "${DATA_DIR}/icons/hicolor/48x48/apps"
    "/etc/xdg" "${UDEV_DIR}/rules.d" "${POLKIT_DIR}")
function(make_standard_folders)
  foreach(folder IN LISTS standard_folders)
    file(MAKE_DIRECTORY "${STAGE}${folder}")
  endforeach()
endfunction()

function(install_into_stage)
  set(ENV{DESTDIR} "${STAGE}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" RESULT_VARIABLE rc OUTPUT_QUIET)
  unset(ENV{DESTDIR})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed: ${rc}")
  endif()
endfunction()

# Runs the staged script (or the given copy of it: the script removes itself) on the stage;
# rc_out gets its status, which is never 126 or 127.
function(uninstall_stage rc_out)
  set(script "${STAGE}${SCRIPT}")
  if(ARGC GREATER 1)
    set(script "${ARGV1}")
  endif()
  set(ENV{ORLUNE_UNINSTALL_ROOT} "${STAGE}")
  execute_process(COMMAND sh "${script}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{ORLUNE_UNINSTALL_ROOT})
  if(rc EQUAL 126 OR rc EQUAL 127 OR NOT rc MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the uninstall script ended with ${rc}, which pkexec uses for itself:\n${out}${err}")
  endif()
  set(${rc_out} "${rc}" PARENT_SCOPE)
endfunction()

# Every file (or link) left below the stage, relative to it, sorted.
function(stage_files out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
  list(SORT entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# The stage holds exactly the expected files (paths relative to it); the product's own folders
# are gone unless they hold one of them; every standard folder is still there.
function(expect_stage expected what)
  stage_files(left)
  if(NOT "${left}" STREQUAL "${expected}")
    string(REPLACE ";" "\n  " left_lines "${left}")
    message(FATAL_ERROR "${what}: the stage holds the files\n  ${left_lines}")
  endif()
  foreach(own "${HELPER_DIR}" "${DATA_DIR}/orlune" "${DATA_DIR}/orlune/strings")
    string(REGEX REPLACE "^/" "" relative "${own}")
    string(FIND "${expected}" "${relative}/" holds)
    if(EXISTS "${STAGE}${own}" AND holds EQUAL -1)
      message(FATAL_ERROR "${what}: the product's folder ${own} is left")
    endif()
  endforeach()
  foreach(folder IN LISTS standard_folders)
    if(NOT IS_DIRECTORY "${STAGE}${folder}")
      message(FATAL_ERROR "${what}: the standard folder ${folder} was removed")
    endif()
  endforeach()
endfunction()

make_standard_folders()
install_into_stage()
if(NOT EXISTS "${STAGE}${SCRIPT}")
  message(FATAL_ERROR "the uninstall script is not installed at ${SCRIPT}")
endif()

# The installed layout: the three desktop entries are valid, with their icons in hicolor.
file(GLOB entries "${STAGE}${DATA_DIR}/applications/*.desktop")
list(LENGTH entries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected three desktop entries, found: ${entries}")
endif()
execute_process(COMMAND desktop-file-validate ${entries} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${rc}\n${out}${err}")
endif()
foreach(entry IN LISTS entries)
  file(STRINGS "${entry}" icon REGEX "^Icon=")
  string(REPLACE "Icon=" "" icon "${icon}")
  foreach(size 16 48 256)
    if(NOT EXISTS "${STAGE}${DATA_DIR}/icons/hicolor/${size}x${size}/apps/${icon}.png")
      message(FATAL_ERROR "${entry}: no ${size}x${size} icon ${icon}")
    endif()
  endforeach()
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  string(REGEX REPLACE "^Exec=(env [^ ]+ )?" "" program "${exec}")
  if(NOT EXISTS "${STAGE}${program}")
    message(FATAL_ERROR "${entry}: ${program} is not installed")
  endif()
endforeach()
# The uninstaller's strings, the help document and the threshold table's digest in the
# system-scope settings.
foreach(expected "${DATA_DIR}/orlune/strings/uninstaller-en.json" "${DATA_DIR}/orlune/ZAR_Help.pdf"
                 "${DATA_DIR}/orlune/zar_1.json")
  if(NOT EXISTS "${STAGE}${expected}")
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
file(GLOB_RECURSE settings "${STAGE}/etc/*Orlune Utility.conf")
file(STRINGS "${settings}" digest REGEX "^ZAR1JSONSHA256HASH=[0-9a-f]+$")
file(SHA256 "${STAGE}${DATA_DIR}/orlune/zar_1.json" expected_digest)
if(NOT digest STREQUAL "ZAR1JSONSHA256HASH=${expected_digest}")
  message(FATAL_ERROR "the system settings do not hold the table's digest: ${digest}")
endif()

# The script as installed (its lists filled in).
execute_process(COMMAND sh -n "${STAGE}${SCRIPT}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sh -n: ${err}")
endif()
execute_process(COMMAND shellcheck -s sh "${STAGE}${SCRIPT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "shellcheck:\n${out}")
endif()

# While the main program runs (a copy of sleep in its place here), whoever runs it, the script
# removes nothing and refuses (2); a copy of it elsewhere and sleep started under its name do
# not count: with only them running, the uninstall below goes ahead.
set(program "${STAGE}${BIN_DIR}/OrluneUtility")
file(REMOVE_RECURSE "${STAGE}-lookalike")
file(MAKE_DIRECTORY "${STAGE}-lookalike")
file(REMOVE "${program}")
execute_process(COMMAND cp /bin/sleep "${program}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND cp /bin/sleep "${STAGE}-lookalike/OrluneUtility" COMMAND_ERROR_IS_FATAL ANY)
# Starts a command in the background and waits until its process runs the program whose command
# name is comm; out gets its id.
function(start_background out comm)
  execute_process(COMMAND sh -c "\"$@\" >/dev/null 2>&1 & pid=$! i=0
      while [ \"$(cat /proc/$pid/comm 2>/dev/null)\" != \"${comm}\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
      echo $pid" sh ${ARGN}
    OUTPUT_VARIABLE pid OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${pid}" PARENT_SCOPE)
endfunction()
start_background(main_pid OrluneUtility "${program}" 120)
start_background(lookalike_pid OrluneUtility "${STAGE}-lookalike/OrluneUtility" 120)
start_background(renamed_pid sleep bash -c "exec -a OrluneUtility sleep 120")
uninstall_stage(rc)
# Stopped, and gone before the next run looks.
execute_process(COMMAND sh -c "kill $0; i=0; while [ -e /proc/$0/exe ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done"
                        ${main_pid})
if(NOT rc EQUAL 2 OR NOT EXISTS "${program}" OR NOT EXISTS "${STAGE}${SCRIPT}")
  message(FATAL_ERROR "the uninstall went ahead while the main program ran: ${rc}")
endif()

# What is not ours: a file the administrator put among ours, and a user's library store.
set(foreign "${DATA_DIR}/orlune/site-notes.txt")
set(store "/home/someone/.local/share/Tavo/Orlune Utility/OrluneUtility.sqlite")
file(WRITE "${STAGE}${foreign}" "not the product's\n")
file(WRITE "${STAGE}${store}" "a user's library\n")
# The script removes itself: a copy outside the stage runs again.
file(COPY "${STAGE}${SCRIPT}" DESTINATION "${STAGE}-copy")
get_filename_component(script_name "${SCRIPT}" NAME)

uninstall_stage(rc)
execute_process(COMMAND kill ${lookalike_pid} ${renamed_pid})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the uninstall failed: ${rc}")
endif()
# Left: the two files, nothing else of ours.
set(kept "")
foreach(file "${foreign}" "${store}")
  string(REGEX REPLACE "^/" "" path "${file}")
  list(APPEND kept "${path}")
endforeach()
list(SORT kept)
expect_stage("${kept}" "after the uninstall")
file(READ "${STAGE}${foreign}" text)
if(NOT text STREQUAL "not the product's\n")
  message(FATAL_ERROR "the foreign file changed")
endif()

uninstall_stage(rc "${STAGE}-copy/${script_name}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a second run failed: ${rc}")
endif()
expect_stage("${kept}" "after a second run")

# Once the foreign files are gone, a run removes the product's folders they held open. An
# installation onto a system without the standard folders (an empty /usr/local) makes them:
# they stay all the same.
file(REMOVE "${STAGE}${foreign}")
file(REMOVE_RECURSE "${STAGE}")
install_into_stage()
uninstall_stage(rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the uninstall of a clean installation failed: ${rc}")
endif()
expect_stage("" "after the uninstall of a clean installation")

# A folder in the way of an installed file is not removed: status 1 (the rest is removed).
install_into_stage()
file(GLOB programs "${STAGE}/*/bin/OrluneUtility" "${STAGE}/*/*/bin/OrluneUtility")
list(GET programs 0 program)
file(REMOVE "${program}")
file(WRITE "${program}/inside" "")
uninstall_stage(rc)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "a folder in the way should end with status 1, not ${rc}")
endif()
if(NOT EXISTS "${program}/inside" OR EXISTS "${STAGE}${SCRIPT}")
  message(FATAL_ERROR "the folder in the way was removed, or the rest was not")
endif()
file(REMOVE_RECURSE "${STAGE}")
file(REMOVE_RECURSE "${STAGE}-copy" "${STAGE}-lookalike")
