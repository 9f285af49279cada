// Captures made up for the end-to-end tests, the demo and the benchmark:
// JPEG images through libjpeg and BMP images byte by byte, each with a pattern
// that depends on a seed, so that two seeds give two different contents.
#pragma once

#include <string>

namespace vestrano::e2e {

// A baseline JPEG of width x height, colour (3 components) or grey (1).
std::string MakeJPEG(int width, int height, int seed, bool colour = true, int quality = 90);

// An uncompressed 24-bit bottom-up BMP of width x height.
std::string MakeBMP(int width, int height, int seed);

// Writes bytes to path, replacing it; false on any failure.
bool WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace vestrano::e2e
