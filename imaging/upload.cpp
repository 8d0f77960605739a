#include "imaging/upload.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "imaging/readers/webp.h"
#include "imaging/resample.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quillet {

namespace {

constexpr char kLoadFolderPrefix[] = "quillet-load-";
// A picture kept for a fast thumbnail is decoded with both sides at least this many times
// the thumbnail's. At twice, the reduced decode's own filtering shows: thumbnails of
// photographs came out 30 to 35 dB from the exact road's; at four times they stay above
// 35 dB, for a decode that costs little more (the entropy decoding, the same at every
// scale, is most of it).
constexpr int kFastDecodeFactor = 4;

// A WebP upload kept for a fast thumbnail: its file, undecoded, and the size it loads at.
class TKeptWebP final : public TGraphic {
public:
    static const TGraphicClass Class;
    const TGraphicClass& ClassType() const override;

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    void ReadImage(TStream& stream) override
    {
        const TStreamBytes bytes(stream);
        TWebPGraphic::LoadedSize({bytes.Data(), bytes.Size()}, FWidth, FHeight);
        FFile.assign(bytes.Data(), bytes.Data() + bytes.Size());
    }
    void WriteImage(TStream& stream) override { stream.WriteBuffer(FFile.data(), int64_t(FFile.size())); }

    /// The picture as the WebP reader loads it, scaled down while it decodes to the
    /// smallest size of at least minWidth x minHeight (0 x 0: whole).
    std::unique_ptr<TWebPGraphic> Decode(int minWidth, int minHeight) const
    {
        TMemoryViewStream stream(FFile.data(), FFile.size());
        auto picture = std::make_unique<TWebPGraphic>();
        picture->ReadScaledImage(stream, minWidth, minHeight);
        return picture;
    }

private:
    std::vector<uint8_t> FFile;
    int FWidth = 0, FHeight = 0;
};

QUILLET_GRAPHIC_CLASS(TKeptWebP, nullptr)

// Whether the picture holds a graphic kept undecoded: a JPEG image (which decodes on
// demand, at a reduced scale too) or a kept WebP upload.
bool IsKept(const TPicture& picture)
{
    const TGraphic* graphic = picture.Graphic();
    return graphic != nullptr && (graphic->InheritsFrom(TJPEGImage::Class) || graphic->InheritsFrom(TKeptWebP::Class));
}

// Loads file into picture keeping what can decode at a reduced scale undecoded: a JPEG
// image as it loads, a WebP file as a kept upload (the WebP reader's class then loads it
// whole or scaled when it is needed).
void LoadKept(TPicture& picture, const std::string& file)
{
    const TGraphicClass* graphicClass = TPicture::FindGraphicClass(file);
    if (graphicClass != nullptr && graphicClass->InheritsFrom(TWebPGraphic::Class)) {
        auto kept = std::make_unique<TKeptWebP>();
        kept->ReadImageFile(file);
        picture.SetGraphic(std::move(kept));
        return;
    }
    picture.Load(file);
}

// A kept picture decoded with both sides at least minWidth x minHeight where it can.
void DecodeScaled(const TPicture& picture, int minWidth, int minHeight, TBitmap& dest)
{
    const TGraphic& graphic = *picture.Graphic();
    if (graphic.InheritsFrom(TKeptWebP::Class)) {
        dest.CopyFrom(*static_cast<const TKeptWebP&>(graphic).Decode(minWidth, minHeight));
        return;
    }
    static_cast<const TJPEGImage&>(graphic).AssignToScaled(dest, minWidth, minHeight);
}

// The process a load folder's name gives (quillet-load-PID-XXXXXX), or 0 for any other name.
pid_t LoadFolderProcess(const std::string& name)
{
    const size_t prefix = sizeof kLoadFolderPrefix - 1;
    if (name.compare(0, prefix, kLoadFolderPrefix) != 0) return 0;
    const size_t dash = name.find('-', prefix);
    if (dash == std::string::npos || dash == prefix || dash > prefix + 9 || name.size() != dash + 7) return 0;
    pid_t pid = 0;
    for (size_t i = prefix; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// The picture loads by file name, so an upload goes to disk first: into a folder of its
// own (loads of uploads of the same name never meet), under a name that stays inside it,
// with the extension that picks the reader. write fills the file. The picture is then
// turned into its bitmap, unless keepScalable and it can be decoded at a reduced scale.
template <typename TWrite>
TBitmap* LoadThroughFolder(TPicture& picture, const std::string& clientName, bool keepScalable, TWrite write)
{
    const TLoadFolder folder(TempFolder());
    const std::string file = folder.Path() + "/" + UploadFileName(clientName.substr(0, kMaxUploadNameLength));
    write(file);
    if (!keepScalable) {
        picture.Load(file);
        return &picture.ConvertToBitmap();
    }
    LoadKept(picture, file);
    if (IsKept(picture)) {
        TBitmap::CheckSize(picture.Width(), picture.Height());
        return nullptr;
    }
    return &picture.ConvertToBitmap();
}

// The writers of the two kinds of load.
auto WriteUpload(TMemoryStream& fileBytes)
{
    return [&fileBytes](const std::string& file) {
        // A file that cannot be written whole (a full disk as much as a missing folder)
        // cannot be created.
        try {
            TFileStream out(file, TFileStream::fmCreate);
            out.WriteBuffer(fileBytes.Memory(), fileBytes.Size());
        } catch (const Exception&) {
            throw Exception(Fmt(kCannotCreateFile, file.c_str()));
        }
        fileBytes.Clear();
    };
}

auto CopyFile(const std::string& path)
{
    return [&path](const std::string& file) {
        TFileStream out(file, TFileStream::fmCreate);
        // The zero byte the request body puts after an upload's content: a reader that
        // looks at the end of its file sees what it sees for an upload.
        if (out.CopyFromFile(path) > 0) {
            const uint8_t zero = 0;
            out.WriteBuffer(&zero, 1);
        }
    };
}

}  // namespace

std::string UploadFileName(const std::string& clientName)
{
    std::string name = ExtractFileName(clientName);
    // Such a name has no extension after its last '/' either, so the stand-in needs none:
    // the picture then refuses it for its empty extension, as it would the name itself.
    if (name.empty() || name == "." || name == "..") name = "upload";
    return name;
}

std::string CreateLoadFolder(const std::string& parent)
{
    return CreateUniqueFolder(parent, kLoadFolderPrefix + std::to_string(::getpid()) + "-");
}

size_t RemoveStaleLoadFolders(const std::string& parent)
{
    std::vector<std::string> stale;
    if (DIR* dir = ::opendir(parent.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            const pid_t pid = LoadFolderProcess(name);
            if (pid <= 0) continue;
            // Only a folder of this user's, and only when no process has that id: one that
            // has it (even another program that took the number over) may be loading.
            const std::string path = parent + (parent.empty() || parent.back() != '/' ? "/" : "") + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
            if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
            stale.push_back(path);
        }
        ::closedir(dir);
    }
    for (const std::string& path : stale) RemoveTree(path);
    return stale.size();
}

TLoadFolder::TLoadFolder(const std::string& parent) : FPath(CreateLoadFolder(parent)) {}

TLoadFolder::~TLoadFolder() { RemoveTree(FPath); }

TBitmap& LoadUpload(TPicture& picture, const std::string& clientName, TMemoryStream& fileBytes)
{
    return *LoadThroughFolder(picture, clientName, false, WriteUpload(fileBytes));
}

TBitmap& LoadFileAsUpload(TPicture& picture, const std::string& path)
{
    return *LoadThroughFolder(picture, ExtractFileName(path), false, CopyFile(path));
}

void LoadUploadForThumbnail(TPicture& picture, const std::string& clientName, TMemoryStream& fileBytes)
{
    LoadThroughFolder(picture, clientName, LoadSettings().FastThumbnails, WriteUpload(fileBytes));
}

void LoadFileForThumbnail(TPicture& picture, const std::string& path)
{
    LoadThroughFolder(picture, ExtractFileName(path), LoadSettings().FastThumbnails, CopyFile(path));
}

void DecodeKeptPicture(TPicture& picture)
{
    if (!IsKept(picture)) return;
    // A WebP upload becomes the WebP reader's picture, so that an unscaled save writes it
    // as a WebP file, as it writes one loaded whole.
    if (picture.Graphic()->InheritsFrom(TKeptWebP::Class)) {
        picture.SetGraphic(static_cast<const TKeptWebP*>(picture.Graphic())->Decode(0, 0));
        return;
    }
    picture.ConvertToBitmap();
}

void MakeThumbnail(TPicture& source, int32_t width, int32_t height, TBitmap& result, TJPEGImage& jpeg)
{
    if (!IsKept(source)) {
        MakeThumbnail(source.AsBitmap(), width, height, result, jpeg);
        return;
    }
    TBitmap decoded;
    DecodeScaled(source, kFastDecodeFactor * std::max(width, 0), kFastDecodeFactor * std::max(height, 0), decoded);
    MakeThumbnail(decoded, width, height, result, jpeg);
}

void MakeThumbnail(TBitmap& source, int32_t width, int32_t height, TBitmap& result, TJPEGImage& jpeg)
{
    // A picture with transparency (a PNG, WebP or HEIF reader's HasAlpha) is composited
    // onto white here; other 32-bit pictures drop their fourth byte as before.
    source.SetPixelFormat(TPixelFormat::pf24bit);
    ResampleBitmap(width, height, fkBox, 0.0f, source, result);
    jpeg.CopyFrom(result);
}

}  // namespace quillet
