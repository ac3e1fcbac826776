// A PNG encoder for 8-bit RGBA images, standard library only: the image
// data goes into zlib "stored" blocks (no compression), with the CRC-32 and
// Adler-32 checks the format requires. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krnxr {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size);
// `rgba` holds width * height pixels of 4 bytes, rows top first.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);
// Writes the file through a temporary beside it, so a reader never sees half
// an image. False when it can't.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

}  // namespace krnxr
