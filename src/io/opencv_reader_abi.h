#pragma once

// The C interface between the image module and its OpenCV plug-in, a
// shared module loaded with dlopen only when a file needs it.

#ifdef __cplusplus
extern "C" {
#endif

enum DehazeOpencvStatus {
  DEHAZE_OPENCV_DECODED = 0,
  DEHAZE_OPENCV_UNKNOWN_FORMAT = 1,  // no OpenCV decoder takes the file
  DEHAZE_OPENCV_UNDECODABLE = 2,     // a decoder takes it but gives no picture
  DEHAZE_OPENCV_OUT_OF_MEMORY = 3,
};

// cv::imread(path, cv::IMREAD_COLOR). On success `*bgr` holds width *
// height * 3 bytes from malloc, for dehaze_opencv_free.
typedef int (*DehazeOpencvRead)(const char* path, int* width, int* height, unsigned char** bgr);
typedef void (*DehazeOpencvFree)(unsigned char* bgr);

#define DEHAZE_OPENCV_READ_SYMBOL "dehaze_opencv_read"
#define DEHAZE_OPENCV_FREE_SYMBOL "dehaze_opencv_free"
#define DEHAZE_OPENCV_PLUGIN_NAME "dehaze-opencv-reader.so"

#ifdef __cplusplus
}
#endif
