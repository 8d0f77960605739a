// Feeds arbitrary bytes to one reader class, twice: through the reader from a memory
// stream, and through the upload road as an upload named with the reader's extension.
// Built once per reader class with QUILLET_FUZZ_EXTENSION naming the extension. Whatever
// loads is then treated as the pipeline treats an upload: written back by its own writer
// and, once it is a bitmap, made into a small thumbnail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imaging/ImageFormats.h"
#include "imaging/upload.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "platform/stream.h"

#ifndef QUILLET_FUZZ_EXTENSION
#error "QUILLET_FUZZ_EXTENSION names the reader's extension"
#endif

namespace {

using namespace quillet;

struct Setup {
    Setup()
    {
        RegisterImageFormats();
        // Small pictures only (256 x 256 pixels at most, or as many in another shape):
        // every input takes every step of the road, and the steps after the reader cost
        // in proportion to the pixels, so a larger limit makes each run slower without
        // reaching more code. Large sizes are the bomb tests' concern. QUILLET_MAX_PIXELS,
        // when set, keeps its own limit (to compare speeds).
        if (std::getenv(kPixelLimitVariable) == nullptr) TBitmap::SetPixelLimit(int64_t(1) << 16);
    }
    const std::string fileName = "input." QUILLET_FUZZ_EXTENSION;
};

void SaveAndScale(TGraphic& graphic, TBitmap& bitmap)
{
    TMemoryStream written;
    graphic.WriteImage(written);
    TBitmap result;
    TJPEGImage jpeg;
    MakeThumbnail(bitmap, 16, 12, result, jpeg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    const TGraphicClass* graphicClass = TPicture::FindGraphicClass(setup.fileName);
    if (graphicClass == nullptr) return 0;

    std::unique_ptr<TGraphic> graphic = graphicClass->Create();
    try {
        TMemoryViewStream stream(data, size);
        graphic->ReadImage(stream);
        TBitmap copy;
        copy.CopyFrom(*graphic);
        SaveAndScale(*graphic, copy);
    } catch (const Exception&) {
    }

    try {
        // The file an upload becomes: its bytes, then one zero byte.
        TMemoryStream upload;
        upload.SetSize(size > 0 ? int64_t(size) + 1 : 0);
        if (size > 0) std::memcpy(upload.Memory(), data, size);
        TPicture picture;
        TBitmap& bitmap = LoadUpload(picture, setup.fileName, upload);
        SaveAndScale(*picture.Graphic(), bitmap);
    } catch (const Exception&) {
    }
    return 0;
}
