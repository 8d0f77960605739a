# The install step that `cmake --install` (make install) runs after the files: the
# service's files with the install prefix's paths in place of /usr/local, then, on an
# install into the system itself (no DESTDIR), the component registered in the service's
# registry and, as root, the service's user and uploads folder made. With DESTDIR the
# files are staged for a package, whose installation does those steps on the target.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
set(registry "${sysconf}/quillet/registry")

set(stage "${QUILLET_DEPLOY_STAGE}")
file(MAKE_DIRECTORY "${stage}")
foreach(pair "systemd/quillet.service|lib/systemd/system/quillet.service"
             "systemd/quillet.socket|lib/systemd/system/quillet.socket"
             "systemd/quillet.sysusers|lib/sysusers.d/quillet.conf"
             "systemd/quillet.tmpfiles|lib/tmpfiles.d/quillet.conf"
             "nginx/quillet.conf|share/quillet/nginx/quillet.conf")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ "${CMAKE_CURRENT_LIST_DIR}/${from}" text)
  string(REPLACE "/usr/local/etc/" "${sysconf}/" text "${text}")
  string(REPLACE "/usr/local/" "${prefix}/" text "${text}")
  get_filename_component(name "${to}" NAME)
  get_filename_component(folder "${to}" DIRECTORY)
  file(WRITE "${stage}/${name}" "${text}")
  file(INSTALL DESTINATION "${prefix}/${folder}" TYPE FILE FILES "${stage}/${name}")
endforeach()

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "DESTDIR is set: nothing registered. On the target machine, as root:\n"
                 "   QUILLET_REGISTRY=${registry} ${prefix}/bin/quillet register\n"
                 "   systemd-sysusers ${prefix}/lib/sysusers.d/quillet.conf\n"
                 "   systemd-tmpfiles --create ${prefix}/lib/tmpfiles.d/quillet.conf")
  return()
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "QUILLET_REGISTRY=${registry}"
                        "${prefix}/bin/quillet" register "${prefix}/lib/quillet/libquillet.so"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "quillet register of the installed library failed")
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(sysusers systemd-sysusers)
find_program(tmpfiles systemd-tmpfiles)
if(uid STREQUAL "0" AND sysusers AND tmpfiles)
  execute_process(COMMAND "${sysusers}" "${prefix}/lib/sysusers.d/quillet.conf" RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND "${tmpfiles}" --create "${prefix}/lib/tmpfiles.d/quillet.conf" RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "the service's user or uploads folder could not be made")
  endif()
  message(STATUS "The service's user quillet and its uploads folder /var/lib/quillet/uploads are made")
  if(EXISTS /run/systemd/system)
    execute_process(COMMAND systemctl daemon-reload)
  endif()
else()
  message(STATUS "Not root (or no systemd tools): the service's user and uploads folder are not made")
endif()
