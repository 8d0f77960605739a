// Exceptions and the fixed texts of the platform services.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quillet {

/// The general exception: a fixed English message and a help context (0 unless set).
class Exception : public std::exception {
public:
    // The help context stays 0 unless a caller gives one.
    explicit Exception(std::string message, int helpContext = 0)
        : FMessage(std::move(message)), FHelpContext(helpContext) {}
    // The pointer is into FMessage, which nothing changes after construction, so it stays valid
    // for the exception's whole life.
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }
    int HelpContext() const noexcept { return FHelpContext; }

private:
    std::string FMessage;
    int FHelpContext;
};

/// An exception that carries an HRESULT of its own (a failed interface call).
class EOleSysError : public Exception {
public:
    // The message and help context go to Exception; only the error code is kept here.
    EOleSysError(std::string message, int32_t errorCode, int helpContext = 0)
        : Exception(std::move(message), helpContext), FErrorCode(errorCode) {}
    // The code is returned exactly as given; failing HRESULTs have their top bit set, so they read
    // as negative.
    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

/// printf-style formatting into a std::string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Platform messages.
inline constexpr char kStreamReadError[] = "Stream read error";
inline constexpr char kStreamWriteError[] = "Stream write error";
inline constexpr char kMemoryStreamError[] = "Out of memory while expanding memory stream";
// Used through Fmt with a path, the target's name for an atomic file, not its temporary name.
inline constexpr char kCannotCreateFile[] = "Cannot create file %s";
inline constexpr char kCannotOpenFile[] = "Cannot open file %s";
inline constexpr char kScanLineOutOfRange[] = "Scan line index out of range";
inline constexpr char kImageTooLarge[] = "Image too large: %d x %d pixels";
inline constexpr char kInvalidImageSize[] = "Invalid image size: %d x %d";
inline constexpr char kOutOfMemory[] = "Out of memory";
inline constexpr char kUnknownExtension[] = "Unknown picture file extension (.%s)";
inline constexpr char kCannotAssign[] = "Cannot assign a %s to a %s";
inline constexpr char kBitmapInvalid[] = "Bitmap image is not valid";
inline constexpr char kBitmapCompression[] = "Unsupported bitmap compression (%s)";
inline constexpr char kBitmapBitCount[] = "Unsupported bitmap bit count (%d)";
inline constexpr char kIconInvalid[] = "Icon image is not valid";
inline constexpr char kMetafileInvalid[] = "Metafile is not valid";
// The number is libjpeg's message code as its error manager recorded it.
inline constexpr char kJpegError[] = "JPEG error #%d";
// The number is the limit that was passed: 32 plus one per 32 bytes of data, at most 500.
inline constexpr char kJpegTooManyScans[] = "JPEG image has more than %d scans";
// Raised for Huffman-coded files with under one byte per 512 blocks of their largest component.
inline constexpr char kJpegDataTooShort[] = "JPEG image data too short for its size";
// Raised when a progressive Huffman-coded image's block passes outgrow a fixed allowance plus 1024
// per byte.
inline constexpr char kJpegScansTooCostly[] = "JPEG image has more scans than its data can carry";
inline constexpr char kInvalidInteger[] = "'%s' is not a valid integer value";

}  // namespace quillet
