/*
 * Assembles PNG files in order: signature, IHDR, the BeforeData chunks, the filtered and deflated
 * rows cut into IDAT chunks, the AfterData chunks and optionally IEND, each chunk framed by
 * PngChunk with its CRC.
 */
#include "tests/support/png_writer.h"

#include <zlib.h>

#include <algorithm>

namespace quillet::test {

Bytes PngChunk(const std::string& type, const Bytes& data)
{
    Bytes out;
    out.be32(uint32_t(data.size())).str(type).bytes(data);
    // The CRC covers the type and data but not the leading 4-byte length.
    const uLong crc = crc32(crc32(0, nullptr, 0), out.data() + 4, uInt(out.size() - 4));
    return out.be32(uint32_t(crc));
}

Bytes Deflate(const Bytes& data)
{
    uLongf size = compressBound(uLong(data.size()));
    Bytes out;
    out.resize(size);
    // compress2 shrinks size to the real coded length, which the following resize keeps.
    compress2(out.data(), &size, data.data(), uLong(data.size()), 9);
    out.resize(size);
    return out;
}

Bytes WritePng(const TPng& png)
{
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The two zero bytes are the compression and filter methods.
    out.bytes(PngChunk("IHDR", Bytes{}.be32(png.Width).be32(png.Height).u8(png.BitDepth).u8(png.ColorType).u8(0).u8(0).u8(png.Interlace)));
    for (const TPngChunk& chunk : png.BeforeData) out.bytes(PngChunk(chunk.Type, chunk.Data));
    Bytes raw;
    // Each row gets filter byte 0 (none) in front.
    for (const Bytes& row : png.Rows) raw.u8(0).bytes(row);
    const Bytes coded = Deflate(raw);
    // With IdatSize 0 the step is the whole coded length, kept at least 1 so the loop advances;
    // 100 coded bytes with IdatSize 40 give IDAT chunks of 40, 40 and 20.
    const size_t step = png.IdatSize == 0 ? std::max<size_t>(coded.size(), 1) : png.IdatSize;
    for (size_t at = 0; at < coded.size(); at += step)
        out.bytes(PngChunk("IDAT", Bytes(std::vector<uint8_t>(coded.begin() + std::ptrdiff_t(at),
                                                               coded.begin() + std::ptrdiff_t(std::min(coded.size(), at + step))))));
    for (const TPngChunk& chunk : png.AfterData) out.bytes(PngChunk(chunk.Type, chunk.Data));
    if (png.WithEnd) out.bytes(PngChunk("IEND", Bytes{}));
    return out;
}

}  // namespace quillet::test
