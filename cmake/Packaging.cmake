# Installing as Linux users do: `cmake --install build --prefix /usr` (or the Debian package CPack makes
# of the same rules, `cmake --build build --target package`) puts every piece where Debian's own
# packages put theirs. Other folders add their own install() rules (the frei0r module, crispel's manual
# page and completion, the MLT module and its description); every rule of any component goes into the
# one package.
#
#   bin/crispel                              a small script that starts the command below
#   lib/orrin-crispel/                       crispel, its image and movie modules, the platform library
#                                            and the effect bundle it loads (ztCrispel.plugin)
#   share/man/man1, share/bash-completion    crispel's manual page and completion
#   lib/frei0r-1/orrin_crispel.so            the frei0r module (ffmpeg, GStreamer, MLT)
#   <MLT's module folder>/libmltcrispel.so   the native MLT filter, and its description in
#   share/mlt-7/crispel/                     MLT's data folder (found by melt, Kdenlive, Shotcut)
#   share/kdenlive/effects/orrin_crispel.xml the Kdenlive effect description
#   share/shotcut/qml/filters/orrin_crispel  the Shotcut filter panel
#
# MLT and Shotcut look only in their own prefix (/usr on Debian); under another prefix point
# MLT_REPOSITORY and MLT_DATA at the installed folders.

set(ZT_PRIVATE_LIB_DIR lib/orrin-crispel)

# crispel and what it loads, together in one private folder: each finds the others beside itself.
set_target_properties(crispel crispel_image_module crispel_light_image_module crispel_movie_module ztPlatform
                      PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(ztCrispel PROPERTIES INSTALL_RPATH "$ORIGIN/../../..")
install(TARGETS crispel RUNTIME DESTINATION ${ZT_PRIVATE_LIB_DIR} COMPONENT crispel)
install(TARGETS crispel_image_module crispel_light_image_module crispel_movie_module
        LIBRARY DESTINATION ${ZT_PRIVATE_LIB_DIR} COMPONENT crispel)
install(TARGETS ztPlatform LIBRARY DESTINATION ${ZT_PRIVATE_LIB_DIR} COMPONENT crispel)
install(TARGETS ztCrispel LIBRARY DESTINATION ${ZT_PRIVATE_LIB_DIR}/ztCrispel.plugin/Contents/MacOS
        COMPONENT crispel)
install(FILES "${ZT_PLUGIN_BUNDLE}/Contents/Info.plist" DESTINATION ${ZT_PRIVATE_LIB_DIR}/ztCrispel.plugin/Contents
        COMPONENT crispel)
configure_file(${CMAKE_CURRENT_LIST_DIR}/crispel.sh.in ${CMAKE_BINARY_DIR}/packaging/crispel @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/crispel DESTINATION bin COMPONENT crispel)

# The editors' own descriptions of the native filter.
install(FILES ${CMAKE_SOURCE_DIR}/Resources/editors/kdenlive/orrin_crispel.xml DESTINATION share/kdenlive/effects
        COMPONENT editors)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Resources/editors/shotcut/orrin_crispel DESTINATION share/shotcut/qml/filters
        COMPONENT editors)

# The Debian package: one package of every component, its dependencies found by dpkg-shlibdeps from
# the libraries the binaries link (the platform library is our own, in the private folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orrin-crispel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zentrel)
string(REGEX REPLACE "^www\\." "" zt_mail_host "${ZT_WEB_HOST}")
set(CPACK_PACKAGE_CONTACT "Zentrel <support@${zt_mail_host}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orrin Crispel upscaling effect for ffmpeg, GStreamer, MLT, Kdenlive and Shotcut")
set(CPACK_PACKAGE_DESCRIPTION
    "Enlarges pixel art and low-resolution video with nearest, linear or anti-aliased nearest sampling, scale 1 to 64.
It ships the crispel command, a frei0r filter for ffmpeg and GStreamer, and a native MLT filter with its
Kdenlive effect description and Shotcut filter panel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kdenlive, shotcut, melt, ffmpeg, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZT_PRODUCT_URL})
set(CPACK_STRIP_FILES ON)
include(CPack)
