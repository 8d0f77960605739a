/*
 * Produces HEIF fixture files as Bytes. EncodeHeif fills a libheif image from an RGBA picture and
 * lets libheif encode and write it, with WriteToBytes collecting the output. HeifGrid lays the
 * boxes out by hand with Box and FullBox, building meta twice so that the item locations can point
 * into the mdat that follows it.
 */
#include "tests/support/heif_writer.h"

#include <libheif/heif.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quillet::test {

namespace {

Bytes Box(const std::string& type, const Bytes& payload)
{
    Bytes box;
    box.reserve(8 + payload.size());
    box.be32(uint32_t(8 + payload.size())).str(type).bytes(payload);
    return box;
}

// A box with a version and 24 bits of flags.
Bytes FullBox(const std::string& type, unsigned version, const Bytes& payload)
{
    // The 24 flag bits are always written as zero.
    return Box(type, Bytes{}.u8(version).u8(0).u8(0).u8(0).bytes(payload));
}

heif_error WriteToBytes(heif_context*, const void* data, size_t size, void* user)
{
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // Each chunk is appended to the Bytes passed as user, and the writer always reports success.
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

Bytes EncodeHeif(const TRGBAPicture& picture, bool hevc, bool withAlpha)
{
#if defined(__SANITIZE_ADDRESS__)
    // x265 keeps a few blocks of every encoder it makes for the life of the process: the
    // fixtures' encoder, not the code under test.
    const __lsan::ScopedDisabler keptByTheEncoder;
#endif
    Bytes out;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // Without an encoder for the format the context is freed and the empty result returned.
    if (heif_context_get_encoder_for_format(context, hevc ? heif_compression_HEVC : heif_compression_AV1, &encoder).code !=
        heif_error_Ok) {
        heif_context_free(context);
        return out;
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image* image = nullptr;
    heif_image_create(picture.Width, picture.Height, heif_colorspace_RGB,
                      withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, picture.Width, picture.Height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int channels = withAlpha ? 4 : 3;
    // The picture always has 4 bytes per pixel; only the first 3 are copied when withAlpha is off.
    // Rows are addressed through the plane's stride, which can be wider than the pixels.
    for (int y = 0; y < picture.Height; ++y)
        for (int x = 0; x < picture.Width; ++x)
            for (int c = 0; c < channels; ++c)
                plane[y * stride + x * channels + c] = picture.Pixels[size_t(4 * (y * picture.Width + x) + c)];
    heif_image_handle* handle = nullptr;
    // If encoding fails nothing is written, so the result stays empty.
    if (heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok) {
        heif_writer writer{1, WriteToBytes};
        heif_context_write(context, &writer, &out);
        heif_image_handle_release(handle);
    }
    // The image, encoder and context are released whichever way encoding went.
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

// The grid description stores rows and columns minus one in a byte each, so 2 x 3 tiles are
// written as 1 and 2, and each count must lie between 1 and 256.
Bytes HeifGrid(uint32_t width, uint32_t height, unsigned rows, unsigned columns, uint32_t tileWidth, uint32_t tileHeight)
{
    // The grid's description (32-bit sizes) and the tile's stand-in data, in mdat.
    const Bytes grid = Bytes{}.u8(0).u8(1).u8(rows - 1).u8(columns - 1).be32(width).be32(height);
    const Bytes tile = Bytes{}.be32(4).u8(0x26).u8(0x01).u8(0xAF).u8(0x00);
    const Bytes ftyp = Box("ftyp", Bytes{}.str("heic").be32(0).str("mif1").str("heic"));

    // Two items: item 1 is the grid and item 2 the HEVC tile, both version 2 item entries with
    // protection index 0.
    Bytes iinf = Bytes{}.be16(2);
    iinf.bytes(FullBox("infe", 2, Bytes{}.be16(1).be16(0).str("grid").u8(0)));
    iinf.bytes(FullBox("infe", 2, Bytes{}.be16(2).be16(0).str("hvc1").u8(0)));
    Bytes dimg = Bytes{}.be16(1).be16(rows * columns);
    // Every one of the rows x columns references names item 2, so all tiles are the same coded
    // item.
    for (unsigned i = 0; i < rows * columns; ++i) dimg.be16(2);
    // An HEVC configuration of 8-bit 4:2:0 without parameter sets.
    const Bytes hvcC = Bytes{}.u8(1).u8(0x01).be32(0x60000000).fill(6, 0).u8(90).be16(0xF000).u8(0xFC).u8(0xFD).u8(0xF8).u8(0xF8).be16(0).u8(0x0F).u8(0);
    Bytes ipco = FullBox("ispe", 0, Bytes{}.be32(width).be32(height));
    ipco.bytes(FullBox("ispe", 0, Bytes{}.be32(tileWidth).be32(tileHeight))).bytes(Box("hvcC", hvcC));
    // In each association byte the high bit marks the property essential and the low bits give its
    // 1-based place in ipco: 1 the full ispe, 2 the tile ispe, 3 hvcC. Item 1 gets the first, item
    // 2 the other two.
    const Bytes ipma = FullBox("ipma", 0, Bytes{}.be32(2).be16(1).u8(1).u8(0x81).be16(2).u8(2).u8(0x82).u8(0x83));
    const Bytes iprp = Box("iprp", Box("ipco", ipco).bytes(ipma));

    // iloc points into mdat, which comes after meta: its size is known once meta is built,
    // and meta's size does not depend on the offsets.
    const auto meta = [&](uint32_t mdatData) {
        // 0x44 sets 4-byte offsets and lengths with no base offset; each of the 2 items then has
        // one extent, the grid description first and the tile bytes after it in mdat.
        Bytes iloc = Bytes{}.u8(0x44).u8(0x00).be16(2);
        iloc.be16(1).be16(0).be16(1).be32(mdatData).be32(uint32_t(grid.size()));
        iloc.be16(2).be16(0).be16(1).be32(mdatData + uint32_t(grid.size())).be32(uint32_t(tile.size()));
        Bytes content = FullBox("hdlr", 0, Bytes{}.be32(0).str("pict").fill(12, 0).u8(0));
        content.bytes(FullBox("pitm", 0, Bytes{}.be16(1))).bytes(FullBox("iloc", 0, iloc)).bytes(FullBox("iinf", 0, iinf));
        content.bytes(FullBox("iref", 0, Box("dimg", dimg))).bytes(iprp);
        return FullBox("meta", 0, content);
    };
    // mdatData is the file offset of mdat's payload: after ftyp, then meta, then mdat's own 8-byte
    // header.
    const uint32_t mdatData = uint32_t(ftyp.size() + meta(0).size() + 8);
    return Bytes{}.bytes(ftyp).bytes(meta(mdatData)).bytes(Box("mdat", Bytes{}.bytes(grid).bytes(tile)));
}

}  // namespace quillet::test
