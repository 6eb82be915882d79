# The installable library: the layers from the platform core up to the input front, their public headers
# (the others stay in the source tree), a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Lowest layer last, as a static link line wants them.
set(IE_PACKAGE_LIBRARIES imaging ie_formats ie_codecs ie_contract ie_model vcl_metafile vcl_color vcl_controls vcl_core)

# The headers an application includes: ReadPicture, and TImageIO with the bitmap, the streams and the
# exceptions of its interface; then the headers those include. The readers' own headers stay in the tree.
function(ie_public_headers target)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES ${ARGN})
endfunction()

ie_public_headers(vcl_core platform/core/classes.h platform/core/colors.h platform/core/sets.h
                  platform/core/streams.h platform/core/sysutils.h)
ie_public_headers(ie_model imaging/model/iebitmap.h imaging/model/iedefs.h imaging/model/ieexception.h
                  imaging/model/ieicc.h imaging/model/ielayers.h imaging/model/iemeta.h imaging/model/ieparams.h
                  imaging/model/iepixelbudget.h imaging/model/ierowstore.h imaging/model/iesettings.h
                  imaging/model/ietempfile.h)
ie_public_headers(ie_contract imaging/contract/iereader.h)
ie_public_headers(imaging imaging/io/iepicture.h imaging/io/ieimageio.h imaging/io/ieviewerintf.h)

set(IE_PACKAGE_LINK_FLAGS)
foreach(lib IN LISTS IE_PACKAGE_LIBRARIES)
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME pictureholders_${lib})
  string(APPEND IE_PACKAGE_LINK_FLAGS " -lpictureholders_${lib}")
endforeach()

install(TARGETS ${IE_PACKAGE_LIBRARIES} EXPORT pictureholdersTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pictureholders)

set(IE_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pictureholders)
install(EXPORT pictureholdersTargets NAMESPACE pictureholders:: DESTINATION ${IE_PACKAGE_CMAKE_DIR})
configure_package_config_file(cmake/pictureholdersConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/pictureholdersConfig.cmake
                              INSTALL_DESTINATION ${IE_PACKAGE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pictureholdersConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pictureholdersConfig.cmake ${CMAKE_BINARY_DIR}/pictureholdersConfigVersion.cmake
        DESTINATION ${IE_PACKAGE_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so the installed tree can move.
file(RELATIVE_PATH IE_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" IE_PC_PREFIX "${IE_PC_PREFIX}")
configure_file(cmake/pictureholders.pc.in ${CMAKE_BINARY_DIR}/pictureholders.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pictureholders.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
