# Lays out the application image's tree, run by the target `appdir`:
#   cmake -DAPPDIR=... -DSOURCE_DIR=... -DGUI=... -DDAEMON=...
#         -DVERSION=... -DRELEASE_DATE=... -DSITE=... -P appdir.cmake
# The tree: AppRun, the desktop file and icon at the top, the program in usr/bin, the icons, the
# desktop file and the AppStream file in usr/share, and in the resource directory
# usr/lib/wrenmoore-gui the installer payload (payload/) and the list of the host's libraries
# that AppRun checks before the program starts (host-libraries).
# The program uses the host's WebKitGTK, so the image carries none of WebKit's helper processes
# or its injected bundle: those of another WebKit build could only break the host's.
foreach(var APPDIR SOURCE_DIR GUI DAEMON VERSION RELEASE_DATE SITE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "appdir.cmake: ${var} is not set")
  endif()
endforeach()

set(pkg ${SOURCE_DIR}/packaging)
set(icons ${SOURCE_DIR}/icons)
set(payload ${APPDIR}/usr/lib/wrenmoore-gui/payload)
set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(REMOVE_RECURSE ${APPDIR})
file(MAKE_DIRECTORY ${APPDIR})

file(INSTALL ${pkg}/AppRun DESTINATION ${APPDIR} FILE_PERMISSIONS ${exec_perms})
file(INSTALL ${GUI} DESTINATION ${APPDIR}/usr/bin FILE_PERMISSIONS ${exec_perms})
file(INSTALL ${pkg}/app.wrenmoore.Wrenmoore.desktop DESTINATION ${APPDIR} FILE_PERMISSIONS ${file_perms})
file(INSTALL ${pkg}/app.wrenmoore.Wrenmoore.desktop DESTINATION ${APPDIR}/usr/share/applications
     FILE_PERMISSIONS ${file_perms})
configure_file(${pkg}/wrenmoore.metainfo.xml.in
               ${APPDIR}/usr/share/metainfo/app.wrenmoore.Wrenmoore.metainfo.xml @ONLY)

foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 source)
  list(GET pair 1 size)
  configure_file(${icons}/${source} ${APPDIR}/usr/share/icons/hicolor/${size}/apps/wrenmoore.png
                 COPYONLY)
endforeach()
configure_file(${icons}/128x128@2x.png ${APPDIR}/wrenmoore.png COPYONLY)
file(CREATE_LINK wrenmoore.png ${APPDIR}/.DirIcon SYMBOLIC)

file(INSTALL ${pkg}/appimage-install.sh ${DAEMON} DESTINATION ${payload}
     FILE_PERMISSIONS ${exec_perms})
file(INSTALL ${pkg}/wrenmoored.service ${pkg}/wrenmoore.sysusers.conf ${pkg}/wrenmoore.tmpfiles.conf
     DESTINATION ${payload} FILE_PERMISSIONS ${file_perms})

# Made from the program's own NEEDED entries and the tray libraries it loads at run time, read
# from where the program names them, so that AppRun's check asks for the same ones.
file(READ ${SOURCE_DIR}/gui/shell/host_tray.cpp tray_source)
string(REGEX MATCHALL "\"lib[a-z-]*appindicator3\\.so[.0-9]*\"" tray "${tray_source}")
string(REPLACE "\"" "" tray "${tray}")
if(NOT tray)
  message(FATAL_ERROR "appdir.cmake: no tray library names found in gui/shell/host_tray.cpp")
endif()
execute_process(
  COMMAND bash ${pkg}/host-libraries.sh ${GUI} ${APPDIR}/usr/lib/wrenmoore-gui/host-libraries
          ${tray}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "appdir.cmake: the list of the host's libraries could not be made")
endif()
