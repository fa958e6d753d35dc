/* Removes haze from a raw BGR or RGB image file of a given size:
 *   dehaze_raw WIDTH HEIGHT IN.raw OUT.raw
 * The file holds WIDTH x HEIGHT x 3 bytes, row by row (for example from
 * `ffmpeg -i photo.jpg -f rawvideo -pix_fmt bgr24 photo.raw`). */
#include <dehaze/dehaze.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s WIDTH HEIGHT IN.raw OUT.raw\n", argv[0]);
    return 2;
  }
  const int width = atoi(argv[1]), height = atoi(argv[2]);
  if (width < 1 || height < 1) {
    fprintf(stderr, "%s: bad size %sx%s\n", argv[0], argv[1], argv[2]);
    return 2;
  }
  const size_t bytes = (size_t)width * (size_t)height * 3;
  unsigned char* pixels = malloc(bytes);
  FILE* in = fopen(argv[3], "rb");
  if (pixels == NULL || in == NULL || fread(pixels, 1, bytes, in) != bytes) {
    fprintf(stderr, "%s: cannot read %zu bytes from '%s'\n", argv[0], bytes, argv[3]);
    return 1;
  }
  fclose(in);

  int airlight = 0;
  /* In place, on every core; the bytes do not depend on the thread count. */
  const int status = dehaze_remove_haze(pixels, (ptrdiff_t)width * 3, width, height, pixels,
                                        (ptrdiff_t)width * 3, 0, &airlight);
  if (status != DEHAZE_OK) {
    fprintf(stderr, "%s: %s\n", argv[0], dehaze_strerror(status));
    return 1;
  }
  FILE* out = fopen(argv[4], "wb");
  if (out == NULL || fwrite(pixels, 1, bytes, out) != bytes || fclose(out) != 0) {
    fprintf(stderr, "%s: cannot write '%s'\n", argv[0], argv[4]);
    return 1;
  }
  printf("dehaze %s: airlight %d\n", dehaze_version(), airlight);
  free(pixels);
  return 0;
}
