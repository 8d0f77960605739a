// The image pipeline members: LoadImage (the upload through the upload road into the
// source picture; with fast thumbnails on, a JPEG stays undecoded until SetSize knows the
// scale it needs), SetSize (the road's thumbnail into the JPEG image), SaveImage (the
// JPEG, or the loaded picture through its own writer) and the FilePath setter. Each runs
// within the page's time limit (the guard's deadline): a load, thumbnail or save that
// outlasts it fails as a call, with "The page ran out of time".
#include "component/QuilletUnit.h"

#include "imaging/upload.h"
#include "platform/bitmap.h"
#include "platform/deadline.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "platform/stream.h"

namespace quillet {

HRESULT TQuillet::put_FilePath(VARIANT Value)
{
    return Guard(nullptr, [&] {
        FolderPath = ArgText(Value);
        if (FolderPath.empty()) return;
        if (FolderPath.back() == '\\' || FolderPath.back() == '/') FolderPath.pop_back();  // one only
        // The page learns of a folder that cannot be made by reading the path back empty.
        if (!ForceDirectories(FolderPath)) FolderPath.clear();
    });
}

HRESULT TQuillet::LoadImage(VARIANT TagName, VARIANT* Value)
{
    return Guard(Value, [&] {
        const std::string tagName = ArgText(TagName);
        Resized = false;
        if (!SourcePicture) {
            SetBool(Value, false);
            return;
        }
        const std::string name = Body.FileName(tagName);
        TMemoryStream content;
        if (!Body.FieldContent(tagName, content)) {
            SetBool(Value, false);
            return;
        }
        LoadUploadForThumbnail(*SourcePicture, name, content);
        ImageWidth = SourcePicture->Width();
        ImageHeight = SourcePicture->Height();
        SetBool(Value, true);
    });
}

HRESULT TQuillet::SetSize(VARIANT Width, VARIANT Height, VARIANT* Value)
{
    return Guard(Value, [&] {
        const int32_t width = ArgInteger(Width);
        const int32_t height = ArgInteger(Height);
        Resized = false;
        if (SourcePicture && IsThumbnailSize(width, height)) {
            // Whatever fails here only means "not resized": the page saves the loaded
            // picture instead. Only a page whose time is up stops here.
            try {
                MakeThumbnail(*SourcePicture, width, height, ResultPicture->AsBitmap(), *JpegImage);
                Resized = true;
            } catch (const EOutOfTime&) {
                throw;
            } catch (...) {
                Resized = false;
            }
        }
        SetBool(Value, Resized);
    });
}

HRESULT TQuillet::SaveImage(VARIANT FileName, VARIANT* Value)
{
    return Guard(Value, [&] {
        const std::string name = ArgText(FileName);
        if (!SourcePicture) {
            SetBool(Value, false);
            return;
        }
        // The name is the page's own: it may lead into a sub-folder, as the page wishes.
        // An empty FolderPath leaves the root folder. Both writers replace the target only
        // when the new file is complete.
        const std::string path = ServerPath(FolderPath + "/" + name);
        bool saved = true;
        try {
            if (Resized) {
                JpegImage->WriteImageFile(path);
            } else {
                // A JPEG kept undecoded for a fast thumbnail is saved as its bitmap, as
                // it would have been had it been decoded at load.
                DecodeKeptPicture(*SourcePicture);
                SourcePicture->Save(path);
            }
        } catch (const EOutOfTime&) {
            throw;
        } catch (...) {
            saved = false;
        }
        SetBool(Value, saved);
    });
}

}  // namespace quillet
