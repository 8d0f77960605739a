/*
 * Implements the seekable streams declared beside it: a memory stream that grows its own buffer, a
 * read-only view over memory that someone else keeps, and a file stream over a POSIX descriptor.
 * The base class builds exact reads and writes, size and copying on top of the virtual primitives,
 * and turns short counts into exceptions. Both memory streams share ResolveSeek, which checks each
 * seek for overflow and for a negative result; the file stream leaves that check to lseek.
 * TStreamBytes borrows a memory stream's bytes through MemoryAtPosition, or reads the rest of any
 * other stream into a block it owns.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/errors.h"

namespace quillet {

namespace {

// Adds offset to the base that the origin names. A result past the end is allowed, but a negative
// result or an int64 overflow raises the seek error. Example: at position 10, soCurrent with
// offset -4 gives 6, while offset -11 gives -1 and throws.
int64_t ResolveSeek(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size)
{
    int64_t base = 0;
    switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = position; break;
    case TSeekOrigin::soEnd: base = size; break;
    }
    int64_t result = 0;
    if (__builtin_add_overflow(base, offset, &result) || result < 0) throw Exception(kStreamSeekError);
    return result;
}

}  // namespace

// Gets the size by seeking to the end and then returning to the old position, which costs two
// extra seeks; streams that keep their size override this.
int64_t TStream::Size()
{
    const int64_t position = Position();
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    SetPosition(position);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    // A zero count succeeds without calling Read. A negative count, or fewer bytes than asked,
    // raises the read error.
    if (count < 0 || (count != 0 && Read(buffer, count) != count)) throw Exception(kStreamReadError);
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    // As with ReadBuffer, a zero count never calls Write, and a negative count or a partial write
    // raises the write error.
    if (count < 0 || (count != 0 && Write(buffer, count) != count)) throw Exception(kStreamWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // A count of 0 means the whole source: its position is reset to 0 first, so the copy starts at
    // its beginning rather than at its current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer holds at most 1 MiB, and less when less is copied; 3 MiB take three rounds. Each
    // round uses the exact-count calls, so a source that runs short or a sink that takes less
    // stops the copy with an exception.
    std::vector<uint8_t> buffer(size_t(std::min<int64_t>(count, 1 << 20)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, int64_t(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// --- TMemoryStream ---------------------------------------------------------

void TMemoryStream::Reserve(int64_t capacity)
{
    // Only grows. The vector's size serves as the capacity, and resize zero-fills the new bytes,
    // which keeps the rule that bytes past FSize are zero.
    if (capacity <= int64_t(FData.size())) return;
    if (uint64_t(capacity) > FData.max_size()) throw Exception(kMemoryStreamError);
    try {
        // Grow geometrically so that a sequence of small writes stays linear.
        const int64_t grown = std::max<int64_t>(capacity, int64_t(FData.size()) + int64_t(FData.size()) / 2);
        // Example: with 100 bytes held, a request for 101 grows to 150, while a request for 400
        // grows to exactly 400.
        FData.resize(size_t(grown));
    } catch (const std::bad_alloc&) {
        try {
            // When the headroom cannot be had, the exact capacity is tried once before giving up.
            FData.resize(size_t(capacity));
        } catch (const std::bad_alloc&) {
            throw Exception(kMemoryStreamError);
        }
    } catch (const std::length_error&) {
        throw Exception(kMemoryStreamError);
    }
}

void TMemoryStream::SetSize(int64_t newSize)
{
    if (newSize < 0) throw Exception(kMemoryStreamError);
    if (newSize > int64_t(FData.size())) {
        // An exact size asked for up front is taken as it is, without headroom.
        try {
            FData.resize(size_t(newSize));
        } catch (const std::exception&) {
            throw Exception(kMemoryStreamError);
        }
    } else if (newSize < FSize) {
        // Shrinking keeps the buffer but zeroes the bytes cut off, so a later growth exposes zeros
        // rather than old data.
        std::fill(FData.begin() + newSize, FData.begin() + FSize, uint8_t(0));
    }
    FSize = newSize;
    // The position is pulled back to the new end.
    if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear()
{
    // Assigning an empty vector releases the buffer's memory, not just its size.
    FData = {};
    FSize = 0;
    FPosition = 0;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    // A position at or past the end reads nothing rather than failing.
    if (count <= 0 || FPosition >= FSize) return 0;
    const int64_t n = std::min(count, FSize - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, size_t(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0) return 0;
    int64_t end = 0;
    if (__builtin_add_overflow(FPosition, count, &end)) throw Exception(kMemoryStreamError);
    // Writing past FSize, including after a seek beyond the end, grows the stream, and the gap
    // stays zero under the buffer's rule. Example: with size 4 and position 10, writing 2 bytes
    // gives size 12, with bytes 4 to 9 zero.
    if (end > FSize) {
        Reserve(end);
        FSize = end;
    }
    std::memcpy(FData.data() + FPosition, buffer, size_t(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    FPosition = ResolveSeek(offset, origin, FPosition, FSize);
    return FPosition;
}

const uint8_t* TMemoryStream::MemoryAtPosition(int64_t& available)
{
    // Clamped at 0, so a position past the end yields null with 0 available rather than a negative
    // count.
    available = std::max<int64_t>(FSize - FPosition, 0);
    return available > 0 ? FData.data() + FPosition : nullptr;
}

void TMemoryStream::LoadFromStream(TStream& source)
{
    // The whole source is taken from its start, whatever its position was. It is read straight
    // into the buffer after SetSize has sized it exactly, and this stream's position ends at 0.
    source.SetPosition(0);
    const int64_t size = source.Size();
    SetSize(size);
    if (size > 0) source.ReadBuffer(FData.data(), size);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream file(fileName, TFileStream::fmOpenRead);
    LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& dest)
{
    // Writes every byte up to FSize from the start, whatever the position.
    if (FSize > 0) dest.WriteBuffer(FData.data(), FSize);
}

// --- TMemoryViewStream -----------------------------------------------------

int64_t TMemoryViewStream::Read(void* buffer, int64_t count)
{
    // Same bounds as the memory stream's Read, over borrowed memory. A view's Write answers 0 to
    // every call, so WriteBuffer on it raises the write error.
    if (count <= 0 || FPosition >= FSize) return 0;
    const int64_t n = std::min(count, FSize - FPosition);
    std::memcpy(buffer, FData + FPosition, size_t(n));
    FPosition += n;
    return n;
}

int64_t TMemoryViewStream::Seek(int64_t offset, TSeekOrigin origin)
{
    FPosition = ResolveSeek(offset, origin, FPosition, FSize);
    return FPosition;
}

const uint8_t* TMemoryViewStream::MemoryAtPosition(int64_t& available)
{
    available = std::max<int64_t>(FSize - FPosition, 0);
    return available > 0 ? FData + FPosition : nullptr;
}

// The view's size is fixed by the memory its owner lent, so any resize raises the write error.
void TMemoryViewStream::SetSize(int64_t) { throw Exception(kStreamWriteError); }

// --- TStreamBytes ---------------------------------------------------------

TStreamBytes::TStreamBytes(TStream& stream)
{
    int64_t available = 0;
    // A memory-backed stream lends its bytes from the position on, and its position is not moved.
    if (const uint8_t* memory = stream.MemoryAtPosition(available)) {
        FData = memory;
        FSize = size_t(available);
        return;
    }
    const int64_t position = stream.Position();
    // The rest comes from Size and Position. It is 0 when the position is at or past the end, and
    // then no buffer is made.
    const int64_t rest = std::max<int64_t>(stream.Size() - position, 0);
    if (rest == 0) return;
    // The buffer is not cleared first: the read fills all of it or fails.
    if (uint64_t(rest) > SIZE_MAX / 2 || !(FOwned = AllocateBlock(size_t(rest), false)))
        throw Exception(kMemoryStreamError);
    // ReadBuffer demands every one of the rest bytes, so a stream that delivers fewer than its
    // Size promised raises the read error here.
    stream.ReadBuffer(FOwned.get(), rest);
    // Puts the position back, so a reader seeks past what it used in the same way as with borrowed
    // bytes.
    stream.SetPosition(position);
    FData = FOwned.get();
    FSize = size_t(rest);
}

// --- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, TMode mode) : FFileName(fileName)
{
    // Create mode opens the file read-write, creating or truncating it, with permissions 0666 less
    // the process umask. It skips the directory and lock checks below.
    if (mode == fmCreate) {
        FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FHandle < 0) throw Exception(Fmt(kCannotCreateFile, fileName.c_str()));
        return;
    }
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    FHandle = ::open(fileName.c_str(), (mode == fmOpenRead ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (FHandle < 0) throw Exception(Fmt(kCannotOpenFile, fileName.c_str()));
    struct stat info {};
    // A directory can be opened read-only, so fstat rejects it here. The descriptor is closed by
    // hand because the destructor does not run when a constructor throws.
    if (::fstat(FHandle, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(FHandle);
        throw Exception(Fmt(kCannotOpenFile, fileName.c_str()));
    }
    // Readers share the file; a writer holding it exclusively keeps them out.
    if (::flock(FHandle, (mode == fmOpenRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(FHandle);
        // Reached only when another holder's lock conflicts: LOCK_NB makes flock return at once
        // instead of waiting, and any other flock failure lets the open go on.
        throw Exception(Fmt(kCannotOpenFile, fileName.c_str()));
    }
}

TFileStream::~TFileStream()
{
    // A handle below 0 means no file is open. Closing the descriptor also drops its flock lock.
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    int64_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count) {
        // Works in chunks of at most 1 GiB and retries after a signal interrupt. End of file or an
        // error ends the loop and returns the partial count, which ReadBuffer turns into an error.
        const size_t chunk = size_t(std::min<int64_t>(count - done, int64_t(1) << 30));
        const ssize_t n = ::read(FHandle, out + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    int64_t done = 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        // Same chunking and retry as Read; a write that takes nothing or fails stops with the
        // partial count.
        const size_t chunk = size_t(std::min<int64_t>(count - done, int64_t(1) << 30));
        const ssize_t n = ::write(FHandle, in + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    // lseek may move past the end of the file; only a failing call raises the seek error.
    const off_t result = ::lseek(FHandle, off_t(offset), whence);
    if (result < 0) throw Exception(kStreamSeekError);
    return int64_t(result);
}

int64_t TFileStream::Size()
{
    struct stat info {};
    // Asks the descriptor instead of seeking, so the position is untouched; a failing fstat
    // answers 0.
    if (::fstat(FHandle, &info) != 0) return 0;
    return int64_t(info.st_size);
}

void TFileStream::SetSize(int64_t newSize)
{
    // ftruncate extends the file with zeros or cuts it, and leaves the position as it was.
    if (newSize < 0 || ::ftruncate(FHandle, off_t(newSize)) != 0) throw Exception(kStreamWriteError);
}

int64_t TFileStream::CopyFromFile(const std::string& fileName)
{
    // The source is opened under a shared lock, and its size is taken once here.
    TFileStream source(fileName, fmOpenRead);
    const int64_t size = source.Size();
    int64_t done = 0;
    // copy_file_range keeps the bytes inside the kernel; where it cannot serve (another
    // file system on an old kernel, a special file) the rest goes through a buffer.
    while (done < size) {
        // Null offsets make copy_file_range use and advance both descriptors' positions. The
        // buffered path then continues exactly where the kernel stopped, and writing goes on at
        // this stream's position.
        const ssize_t n = ::copy_file_range(source.FHandle, nullptr, FHandle, nullptr, size_t(size - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    if (done < size) {
        // Reads until the source's Read returns 0, at most 1 MiB at a time.
        std::vector<uint8_t> buffer(size_t(std::min<int64_t>(size - done, int64_t(1) << 20)));
        for (int64_t n; (n = source.Read(buffer.data(), int64_t(buffer.size()))) > 0; done += n) WriteBuffer(buffer.data(), n);
    }
    // Either path stopping short of the size taken at the start counts as a write error.
    if (done < size) throw Exception(kStreamWriteError);
    return done;
}

}  // namespace quillet
