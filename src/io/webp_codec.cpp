// WebP through libwebp, decoded as cv::imread decodes it (BGR, or BGRA
// with the alpha dropped when the header announces alpha), with the EXIF,
// XMP and ICC chunks through libwebp's demuxer and muxer.

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <memory>
#include <new>

#include "io/codecs.h"
#include "io/limits.h"

namespace dehaze::io::detail {

namespace {

constexpr std::size_t kHeaderBytes = 32;           // what OpenCV reads the features from
constexpr std::size_t kMaxFileSize = 64ull << 20;  // OpenCV's default cap on a WebP file

void collect_metadata(FileData file, Metadata& metadata) {
  const WebPData data{file.data(), file.size()};
  WebPDemuxer* demuxer = WebPDemux(&data);
  if (demuxer == nullptr) return;
  const struct {
    const char* fourcc;
    std::vector<std::uint8_t>* target;
  } chunks[] = {{"EXIF", &metadata.exif}, {"XMP ", &metadata.xmp}, {"ICCP", &metadata.icc}};
  for (const auto& chunk : chunks) {
    WebPChunkIterator iterator;
    if (WebPDemuxGetChunk(demuxer, chunk.fourcc, 1, &iterator) != 0) {
      chunk.target->assign(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
      WebPDemuxReleaseChunkIterator(&iterator);
    }
  }
  WebPDemuxDelete(demuxer);
  // Some writers keep the "Exif\0\0" prefix inside the chunk.
  if (metadata.exif.size() > 6 && std::memcmp(metadata.exif.data(), "Exif\0\0", 6) == 0) {
    metadata.exif.erase(metadata.exif.begin(), metadata.exif.begin() + 6);
  }
}

struct Mux {
  WebPMux* mux = WebPMuxNew();
  ~Mux() { WebPMuxDelete(mux); }
};

struct Picture {
  WebPPicture picture;
  bool ready = WebPPictureInit(&picture) != 0;
  ~Picture() { WebPPictureFree(&picture); }
};

}  // namespace

Outcome decode_webp(FileData file, bool header_only, DecodedImage& image, std::string& error) {
  if (file.size() > kMaxFileSize) {
    error = "WebP file too large (more than 64 MiB)";
    return Outcome::failed;
  }
  WebPBitstreamFeatures features;
  if (file.size() < kHeaderBytes ||
      WebPGetFeatures(file.data(), kHeaderBytes, &features) != VP8_STATUS_OK) {
    error = kCorrupt;
    return Outcome::failed;
  }
  if (!size_is_acceptable(features.width, features.height, error)) return Outcome::failed;
  image.width = features.width;
  image.height = features.height;
  try {
    collect_metadata(file, image.metadata);
    if (header_only) return Outcome::decoded;
    const std::size_t pixels = static_cast<std::size_t>(features.width) * features.height;
    image.pixels.resize(pixels * 3);
    bool decoded = false;
    if (features.has_alpha) {
      std::vector<std::uint8_t> bgra(pixels * 4);
      decoded = WebPDecodeBGRAInto(file.data(), file.size(), bgra.data(), bgra.size(),
                                   features.width * 4) != nullptr;
      for (std::size_t i = 0; decoded && i < pixels; ++i) {
        std::memcpy(&image.pixels[3 * i], &bgra[4 * i], 3);
      }
    } else {
      decoded = WebPDecodeBGRInto(file.data(), file.size(), image.pixels.data(),
                                  image.pixels.size(), features.width * 3) != nullptr;
    }
    if (!decoded) {
      // The features of the first bytes were fine: the rest is missing or
      // damaged.
      const std::uint64_t riff_size = static_cast<std::uint64_t>(file[4]) | (file[5] << 8) |
                                      (file[6] << 16) | (static_cast<std::uint64_t>(file[7]) << 24);
      error = file.size() < riff_size + 8 ? "truncated WebP data" : kCorrupt;
      return Outcome::failed;
    }
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return Outcome::failed;
  }
  return Outcome::decoded;
}

bool encode_webp(const PixelsIn& in, int quality, bool lossless, const Metadata* metadata,
                 PixelBytes& out, std::string& error) {
  WebPConfig config;
  if (WebPConfigInit(&config) == 0) {
    error = "cannot encode WebP";
    return false;
  }
  config.lossless = lossless ? 1 : 0;
  config.quality = static_cast<float>(quality < 1 ? 1 : quality > 100 ? 100 : quality);
  Picture picture;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.picture.width = in.width;
  picture.picture.height = in.height;
  picture.picture.use_argb = lossless ? 1 : 0;
  picture.picture.writer = WebPMemoryWrite;
  picture.picture.custom_ptr = &writer;
  const bool encoded =
      picture.ready &&
      WebPPictureImportBGR(&picture.picture, in.bgr, static_cast<int>(in.stride)) != 0 &&
      WebPEncode(&config, &picture.picture) != 0;
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    error = "cannot encode WebP";
    return false;
  }
  const std::vector<std::uint8_t> exif = upright_exif(metadata);
  const bool plain =
      exif.empty() && (metadata == nullptr || (metadata->xmp.empty() && metadata->icc.empty()));
  try {
    if (plain) {
      out.insert(out.end(), writer.mem, writer.mem + writer.size);
      WebPMemoryWriterClear(&writer);
      return true;
    }
    Mux mux;
    const WebPData bitstream{writer.mem, writer.size};
    bool assembled = mux.mux != nullptr && WebPMuxSetImage(mux.mux, &bitstream, 1) == WEBP_MUX_OK;
    const struct {
      const char* fourcc;
      const std::vector<std::uint8_t>* payload;
    } chunks[] = {{"EXIF", &exif}, {"XMP ", &metadata->xmp}, {"ICCP", &metadata->icc}};
    for (const auto& chunk : chunks) {
      if (!assembled || chunk.payload->empty()) continue;
      const WebPData data{chunk.payload->data(), chunk.payload->size()};
      assembled = WebPMuxSetChunk(mux.mux, chunk.fourcc, &data, 1) == WEBP_MUX_OK;
    }
    WebPData assembled_file;
    WebPDataInit(&assembled_file);
    assembled = assembled && WebPMuxAssemble(mux.mux, &assembled_file) == WEBP_MUX_OK;
    WebPMemoryWriterClear(&writer);
    if (!assembled) {
      WebPDataClear(&assembled_file);
      error = "cannot encode WebP metadata";
      return false;
    }
    out.insert(out.end(), assembled_file.bytes, assembled_file.bytes + assembled_file.size);
    WebPDataClear(&assembled_file);
    return true;
  } catch (const std::bad_alloc&) {
    WebPMemoryWriterClear(&writer);
    error = "out of memory while encoding";
    return false;
  }
}

}  // namespace dehaze::io::detail
