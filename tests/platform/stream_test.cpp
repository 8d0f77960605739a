/*
 * Tests the stream layer: memory streams that grow on write, read-only views over caller memory,
 * file streams, and TStreamBytes, which takes the rest of any stream from its current position.
 * Plain reads return what is left, while ReadBuffer, seeks to negative positions and negative
 * sizes raise Exception with fixed messages. TClaimingStream sends TStreamBytes down the path for
 * a stream that lends no memory, and lets a stream report a size its data cannot back.
 */
#include "platform/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/files.h"

namespace quillet {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(MemoryStream, WritesGrowAndReadsDeliverWhatIsLeft)
{
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Position(), 6);
    s.SetPosition(4);
    char out[8] = {};
    // From position 4 of 6 only 2 bytes remain, so a request for 8 returns 2; out was zeroed, so
    // its text ends after "ef".
    EXPECT_EQ(s.Read(out, 8), 2);
    EXPECT_STREQ(out, "ef");
    // At the end a plain read returns 0 rather than raising.
    EXPECT_EQ(s.Read(out, 8), 0);
}

TEST(MemoryStream, ReadExactlyRaisesWhenShortAndPlainReadDoesNot)
{
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    s.SetPosition(1);
    char out[4];
    // ReadBuffer wants all 3 bytes but only 2 remain after position 1, so it raises; Read with the
    // same request just returns 2.
    EXPECT_THAT([&] { s.ReadBuffer(out, 3); }, ThrowsMessage<Exception>(StrEq("Stream read error")));
    s.SetPosition(1);
    EXPECT_EQ(s.Read(out, 3), 2);
}

TEST(MemoryStream, NegativeSizeIsRefusedBeforeAnythingChanges)
{
    TMemoryStream s;
    s.WriteBuffer("xy", 2);
    // A negative size is reported with the out-of-memory message, and the size stays 2.
    EXPECT_THAT([&] { s.SetSize(-1); },
                ThrowsMessage<Exception>(StrEq("Out of memory while expanding memory stream")));
    EXPECT_EQ(s.Size(), 2);
}

TEST(MemoryStream, SeekPastTheEndThenWriteFillsTheGapWithZeros)
{
    TMemoryStream s;
    s.WriteBuffer("a", 1);
    // Seeking beyond size 1 does not fail; the write at 4 grows the stream to 5 and leaves bytes 1
    // to 3 as zeros.
    s.SetPosition(4);
    s.WriteBuffer("b", 1);
    ASSERT_EQ(s.Size(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 5), std::string("a\0\0\0b", 5));
    // Shrinking to 2 and growing back to 5 must not bring back the old 'b': bytes past the old
    // size return as zeros.
    s.SetSize(2);
    s.SetSize(5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 5), std::string("a\0\0\0\0", 5));
}

TEST(Stream, NegativePositionIsRefused)
{
    TMemoryStream s;
    EXPECT_THAT([&] { s.Seek(-1, TSeekOrigin::soBeginning); }, ThrowsMessage<Exception>(StrEq("Stream seek error")));
    TMemoryViewStream v("abc", 3);
    // From the end of 3 bytes, -1 lands at 2; -4 would land at -1 and is refused.
    EXPECT_EQ(v.Seek(-1, TSeekOrigin::soEnd), 2);
    EXPECT_THAT([&] { v.Seek(-4, TSeekOrigin::soEnd); }, ThrowsMessage<Exception>(StrEq("Stream seek error")));
}

TEST(FileStream, CreatesReadsSharedAndReportsMissingFiles)
{
    test::TempDir dir;
    const std::string path = dir / "f.bin";
    {
        TFileStream out(path, TFileStream::fmCreate);
        out.WriteBuffer("hello", 5);
    }
    TFileStream a(path, TFileStream::fmOpenRead);
    TFileStream b(path, TFileStream::fmOpenRead);  // a second reader is welcome
    EXPECT_EQ(a.Size(), 5);
    a.SetPosition(1);
    char out[4];
    a.ReadBuffer(out, 4);
    EXPECT_EQ(std::string(out, 4), "ello");
    // The messages carry the path, so the expected text is built from it.
    EXPECT_THAT([&] { TFileStream(dir / "missing", TFileStream::fmOpenRead); },
                ThrowsMessage<Exception>(StrEq("Cannot open file " + dir / "missing")));
    EXPECT_THAT([&] { TFileStream(dir / "no/such/dir", TFileStream::fmCreate); },
                ThrowsMessage<Exception>(StrEq("Cannot create file " + dir / "no/such/dir")));
}

TEST(FileStream, CopyFromFileWritesTheWholeFileAtThePosition)
{
    test::TempDir dir;
    // Larger than one buffer of the fallback, with bytes that tell places apart.
    std::vector<uint8_t> data(3 << 20);
    // i * 7 alone repeats every 256 bytes; adding i >> 12 shifts the pattern every 4096 bytes, so
    // a block copied to the wrong place would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 12));
    test::WriteFile(dir / "in.bin", data);
    test::WriteFile(dir / "empty.bin", {});
    {
        TFileStream out(dir / "out.bin", TFileStream::fmCreate);
        out.WriteBuffer("ab", 2);
        // The copy lands at position 2, after "ab", and returns the number of bytes copied.
        EXPECT_EQ(out.CopyFromFile(dir / "in.bin"), int64_t(data.size()));
        // An empty file copies nothing and leaves the position where it was.
        EXPECT_EQ(out.CopyFromFile(dir / "empty.bin"), 0);
        EXPECT_EQ(out.Position(), int64_t(data.size()) + 2);
        out.WriteBuffer("z", 1);
        // A missing source raises, and the file written so far still holds "ab", the data and "z".
        EXPECT_THAT([&] { out.CopyFromFile(dir / "missing"); },
                    ThrowsMessage<Exception>(StrEq("Cannot open file " + dir / "missing")));
    }
    std::vector<uint8_t> want = {'a', 'b'};
    want.insert(want.end(), data.begin(), data.end());
    want.push_back('z');
    EXPECT_TRUE(test::ReadFile(dir / "out.bin") == want);
}

// A stream that claims Claimed bytes but delivers only what it holds, and holds them in
// no memory that a reader could borrow.
class TClaimingStream : public TStream {
public:
    TClaimingStream(std::string data, int64_t claimed) : FData(std::move(data)), FClaimed(claimed) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        // Clamping keeps n between 0 and count, so a position past the held data, such as 5 of 3,
        // reads 0 bytes instead of a negative count.
        const int64_t n = std::clamp<int64_t>(int64_t(FData.size()) - FPosition, 0, count);
        std::memcpy(buffer, FData.data() + FPosition, size_t(n));
        FPosition += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        // The end is the claimed size, not the held data's, so a seek from the end can land past
        // what Read can deliver.
        FPosition = (origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? FPosition : FClaimed) + offset;
        return FPosition;
    }
    int64_t Size() override { return FClaimed; }
    void SetSize(int64_t) override {}

private:
    std::string FData;
    int64_t FClaimed;
    int64_t FPosition = 0;
};

std::string Text(const TStreamBytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()); }

TEST(StreamBytes, TheRestOfAnyStreamFromItsPositionWhichStaysWhereItWas)
{
    test::TempDir dir;
    test::WriteFile(dir / "f.bin", {'a', 'b', 'c', 'd', 'e', 'f'});
    TFileStream file(dir / "f.bin", TFileStream::fmOpenRead);
    TMemoryStream memory;
    memory.WriteBuffer("abcdef", 6);
    const char view[] = "abcdef";
    TMemoryViewStream viewStream(view, 6);
    TClaimingStream plain("abcdef", 6);
    const struct {
        const char* name;
        TStream& stream;
        const uint8_t* lent;  // the stream's own memory at position 0; null: a copy is owned
    } kCases[] = {
        {"file", file, nullptr},
        {"memory", memory, memory.Memory()},
        {"memory view", viewStream, reinterpret_cast<const uint8_t*>(view)},
        {"another stream", plain, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Position 9 lies past the 6 bytes, so the expected rest is empty: min(9, 6) is 6 and
        // substr(6) is "".
        for (const int64_t position : {0, 2, 6, 9}) {
            SCOPED_TRACE(position);
            c.stream.SetPosition(position);
            const TStreamBytes bytes(c.stream);
            EXPECT_EQ(Text(bytes), std::string("abcdef").substr(size_t(std::min<int64_t>(position, 6))));
            // Taking the bytes must leave the stream's position unchanged.
            EXPECT_EQ(c.stream.Position(), position);
            // At position 6 or beyond there is no byte to point at, so borrowing is checked only
            // below 6; for a memory or view stream the bytes must be its own memory at that
            // offset, not a copy.
            if (c.lent != nullptr && position < 6) {
                EXPECT_EQ(bytes.Data(), c.lent + position);
            }
        }
    }
}

TEST(StreamBytes, AStreamThatCannotDeliverItsSizeFailsAsTheStreamLayerDoes)
{
    struct TCase {
        const char* name;
        int64_t claimed;
        const char* message;
    };
    // Claiming 10 bytes while holding 3 makes the full read fall short.
    std::vector<TCase> cases = {{"fewer bytes than claimed", 10, "Stream read error"}};
    // The sanitizers' malloc stops the program on such a size instead of failing it.
#if !defined(__SANITIZE_ADDRESS__)
    cases.push_back({"more than memory holds", int64_t(1) << 62, "Out of memory while expanding memory stream"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TClaimingStream stream("abc", c.claimed);
        // The braces build a temporary TStreamBytes, which is all the check needs.
        EXPECT_THAT([&] { TStreamBytes{stream}; }, ThrowsMessage<Exception>(StrEq(c.message)));
    }
}

TEST(StreamBytes, MovedBytesLeaveNoneBehind)
{
    TClaimingStream stream("abc", 3);
    TStreamBytes from(stream);
    const uint8_t* data = from.Data();
    // Moving hands over the same buffer: the target's data pointer equals the source's, and the
    // source is left with size 0, like a default TStreamBytes.
    TStreamBytes to = std::move(from);
    EXPECT_EQ(to.Data(), data);
    EXPECT_EQ(Text(to), "abc");
    EXPECT_EQ(from.Size(), 0u);
    EXPECT_EQ(TStreamBytes().Size(), 0u);
}

}  // namespace
}  // namespace quillet
