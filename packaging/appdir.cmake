# Lays out the application image's tree, run by the target `appdir`:
#   cmake -DAPPDIR=... -DSOURCE_DIR=... -DGUI=... -DDAEMON=... -DWEBKIT_HELPERS=... -DWEBKIT_DEST=...
#         -DVERSION=... -DRELEASE_DATE=... -DSITE=... -P appdir.cmake
# The tree: AppRun, the desktop file and icon at the top, the program in usr/bin, the icons, the
# desktop file and the AppStream file in usr/share, the installer payload in the resource
# directory usr/lib/wrenmoore-gui/payload, and the web view's helper processes where the program
# points WebKit when it runs from an image.
foreach(var APPDIR SOURCE_DIR GUI DAEMON WEBKIT_HELPERS WEBKIT_DEST VERSION RELEASE_DATE SITE)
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

file(INSTALL ${WEBKIT_HELPERS}/WebKitWebProcess ${WEBKIT_HELPERS}/WebKitNetworkProcess
     ${WEBKIT_HELPERS}/WebKitGPUProcess DESTINATION ${APPDIR}/${WEBKIT_DEST}
     FILE_PERMISSIONS ${exec_perms} OPTIONAL)
file(INSTALL ${WEBKIT_HELPERS}/injected-bundle DESTINATION ${APPDIR}/${WEBKIT_DEST})
