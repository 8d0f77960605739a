// The road of one upload, from its bytes to a thumbnail. Its bytes go to a private load
// folder under the client's name, with one zero byte after them; the picture is loaded from
// there by that name's extension and turned into a bitmap; the thumbnail is that bitmap at
// 24 bits, scaled with the box filter below 320 x 200 and handed to a JPEG image of
// quality 90. The component's pipeline, `quillet thumb`, the benchmarks and the tests all
// take this road, so that an upload is loaded and scaled one way only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace quillet {

class TBitmap;
class TJPEGImage;
class TMemoryStream;
class TPicture;

/// Thumbnails stay below these bounds: 319 x 199 is the largest made.
inline constexpr int32_t kThumbnailWidthBound = 320;
inline constexpr int32_t kThumbnailHeightBound = 200;
/// An upload's name is cut to the longest name the file system takes.
inline constexpr size_t kMaxUploadNameLength = kMaxFileNameLength;

/// True for a size below the thumbnail bounds (signed: a size of 0 or less passes here and
/// is the resampler's to refuse).
constexpr bool IsThumbnailSize(int32_t width, int32_t height)
{
    return width < kThumbnailWidthBound && height < kThumbnailHeightBound;
}

/// The name an uploaded file takes inside the private folder of its load: the client's
/// name with everything up to its last '/' removed, so that it names a file in that folder
/// and nowhere else; "upload" when that leaves an empty name, "." or "..".
std::string UploadFileName(const std::string& clientName);

/// A new private folder for the files of one load inside parent: named
/// quillet-load-PID-XXXXXX after this process, so that a later start can tell the folders
/// of a process that is gone. Raises "Cannot create file %s".
std::string CreateLoadFolder(const std::string& parent);
/// Removes, with everything in them, this user's load folders in parent whose process no
/// longer runs (one killed in the middle of a load); returns how many it removed.
size_t RemoveStaleLoadFolders(const std::string& parent);

/// The folder of one load (CreateLoadFolder) for the life of the object: it is removed with
/// everything in it however the scope is left; one left by a killed process is removed by
/// RemoveStaleLoadFolders.
class TLoadFolder {
public:
    explicit TLoadFolder(const std::string& parent);
    ~TLoadFolder();
    TLoadFolder(const TLoadFolder&) = delete;
    TLoadFolder& operator=(const TLoadFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

/// Loads an upload into picture and turns it into a bitmap. fileBytes is the file the
/// upload becomes, as the request body gives it: the content followed by one zero byte
/// (nothing for an empty content). It is written into a load folder under
/// UploadFileName(clientName cut to kMaxUploadNameLength) and emptied, so that the bytes
/// are not held twice while the picture loads from there by its
/// extension, and the folder is removed however the load ends. A bitmap or a reader stays
/// as it loaded, a JPEG image becomes its decoded pixels; an icon or a metafile raises
/// "Cannot assign a %s to a %s" and stays in the picture. Raises "Cannot create file %s"
/// when the file cannot be written, else what the load raises.
TBitmap& LoadUpload(TPicture& picture, const std::string& clientName, TMemoryStream& fileBytes);

/// LoadUpload of a local file as a form would upload it: under its base name, its bytes
/// followed by one zero byte (none after an empty file), copied in the kernel. Raises
/// "Cannot open file %s" when it cannot be read.
TBitmap& LoadFileAsUpload(TPicture& picture, const std::string& path);

/// LoadUpload when a thumbnail may follow. With fast thumbnails on (LoadSettings()), a
/// picture that can be decoded at a reduced scale (a JPEG image, or a WebP upload, held as
/// its file) stays undecoded in picture instead, its header read, its size (upright) known
/// and checked against the pixel limit, for
/// MakeThumbnail(TPicture&, ...) to decode at the scale the thumbnail needs. Otherwise,
/// and for every other picture, exactly LoadUpload.
void LoadUploadForThumbnail(TPicture& picture, const std::string& clientName, TMemoryStream& fileBytes);
/// LoadFileAsUpload when a thumbnail follows, kept undecoded as LoadUploadForThumbnail
/// keeps it.
void LoadFileForThumbnail(TPicture& picture, const std::string& path);
/// Turns a picture kept undecoded into its bitmap, decoded whole, as LoadUpload would
/// have left it (before an unscaled save); any other picture stays as it is.
void DecodeKeptPicture(TPicture& picture);

/// The thumbnail of a loaded picture: one kept undecoded is decoded at the smallest scale
/// that keeps both sides at least four times width x height (so that the box filter still
/// does most of the averaging), then made as MakeThumbnail(TBitmap&, ...) makes it of
/// any other picture's bitmap.
void MakeThumbnail(TPicture& source, int32_t width, int32_t height, TBitmap& result, TJPEGImage& jpeg);

/// The thumbnail of a loaded bitmap: source turned into 24 bits in place, scaled with the
/// box filter (its own radius) to exactly width x height into result, which jpeg then
/// copies to compress at quality 90 when it is saved. The caller keeps to the bounds; the
/// resampler raises for a size of 0 or less.
void MakeThumbnail(TBitmap& source, int32_t width, int32_t height, TBitmap& result, TJPEGImage& jpeg);

}  // namespace quillet
