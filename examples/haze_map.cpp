// Removes haze from a raw BGR image and also writes the haze map (the
// refined veil, one byte a pixel):
//   haze_map WIDTH HEIGHT IN.raw OUT.raw VEIL.raw
#include <dehaze/dehaze.hpp>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0] << " WIDTH HEIGHT IN.raw OUT.raw VEIL.raw\n";
    return 2;
  }
  try {
    dehaze::Image input(std::stoi(argv[1]), std::stoi(argv[2]), 3);
    std::ifstream in(argv[3], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(input.data()), input.stride() * input.height())) {
      std::cerr << argv[0] << ": cannot read '" << argv[3] << "'\n";
      return 1;
    }
    dehaze::Options options;
    options.threads = 0;
    options.intermediates = true;
    const dehaze::Result result = dehaze::remove_haze(input.view(), options);
    const dehaze::Image& veil = result.intermediates->refined_veil;
    std::ofstream(argv[4], std::ios::binary)
        .write(reinterpret_cast<const char*>(result.image.data()),
               result.image.stride() * result.image.height());
    std::ofstream(argv[5], std::ios::binary)
        .write(reinterpret_cast<const char*>(veil.data()), veil.stride() * veil.height());
    std::cout << "dehaze " << dehaze::version() << ": airlight " << result.airlight << "\n";
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
