# The image module: JPEG, PNG, TIFF, WebP and BMP through the format
# libraries (static library dehaze_io), and every other format through
# cv::imread in a plug-in, dehaze-opencv-reader.so, loaded with dlopen only
# when such a file comes. The plug-in is built when OpenCV's codecs are
# found; it lies beside the executables in the build tree and in
# ${CMAKE_INSTALL_LIBDIR}/dehaze once installed.

find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_path(DEHAZE_WEBP_INCLUDE_DIR webp/decode.h)
find_library(DEHAZE_WEBP_LIBRARY webp)
find_library(DEHAZE_WEBPDEMUX_LIBRARY webpdemux)
find_library(DEHAZE_WEBPMUX_LIBRARY webpmux)
mark_as_advanced(DEHAZE_WEBP_INCLUDE_DIR DEHAZE_WEBP_LIBRARY DEHAZE_WEBPDEMUX_LIBRARY
                 DEHAZE_WEBPMUX_LIBRARY)
if(NOT DEHAZE_WEBP_INCLUDE_DIR OR NOT DEHAZE_WEBP_LIBRARY OR NOT DEHAZE_WEBPDEMUX_LIBRARY
   OR NOT DEHAZE_WEBPMUX_LIBRARY)
  message(FATAL_ERROR "libwebp, libwebpdemux and libwebpmux are needed (Debian: libwebp-dev)")
endif()

file(GLOB DEHAZE_IO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/io/*.cpp)
add_library(dehaze_io STATIC ${DEHAZE_IO_SOURCES})
set_target_properties(dehaze_io PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(dehaze_io PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_include_directories(dehaze_io PRIVATE ${DEHAZE_WEBP_INCLUDE_DIR})
target_compile_definitions(dehaze_io PRIVATE DEHAZE_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
target_link_libraries(dehaze_io PRIVATE JPEG::JPEG PNG::PNG TIFF::TIFF ${DEHAZE_WEBPMUX_LIBRARY}
                      ${DEHAZE_WEBPDEMUX_LIBRARY} ${DEHAZE_WEBP_LIBRARY} ${CMAKE_DL_LIBS})

find_package(OpenCVCodecs)
if(OpenCVCodecs_FOUND)
  add_library(dehaze_opencv_reader MODULE ${PROJECT_SOURCE_DIR}/src/io/plugin/opencv_reader.cpp)
  set_target_properties(dehaze_opencv_reader PROPERTIES
    PREFIX "" OUTPUT_NAME dehaze-opencv-reader
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(dehaze_opencv_reader PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dehaze_opencv_reader PRIVATE OpenCVCodecs::OpenCVCodecs)
  install(TARGETS dehaze_opencv_reader LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/dehaze)
else()
  message(STATUS "OpenCV's codecs not found: only JPEG, PNG, TIFF, WebP and BMP can be read")
endif()
