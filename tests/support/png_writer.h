// A small PNG writer for fixtures: the signature and chunks with their CRCs, rows of any
// colour type and bit depth behind filter type 0, deflated with zlib into one or more
// IDAT chunks, and chunks of the test's choosing before and after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace quillet::test {

struct TPngChunk {
    std::string Type;  ///< four letters
    Bytes Data;
};

struct TPng {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint8_t BitDepth = 8;
    uint8_t ColorType = 2;
    uint8_t Interlace = 0;  ///< written to IHDR only: Rows must already be in pass order
    /// The rows as stored, without their filter bytes: big-endian 16-bit samples, packed
    /// samples below 8 bits, high bits first.
    std::vector<Bytes> Rows;
    std::vector<TPngChunk> BeforeData;  ///< between IHDR and IDAT (PLTE, tRNS, iCCP ...)
    std::vector<TPngChunk> AfterData;   ///< between the last IDAT and IEND
    size_t IdatSize = 0;                ///< split the coded rows into chunks this long; 0: one
    bool WithEnd = true;                ///< IEND at the end
};

/// One chunk: length, type, data, CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);
/// zlib's deflate of data.
Bytes Deflate(const Bytes& data);
Bytes WritePng(const TPng& png);

}  // namespace quillet::test
