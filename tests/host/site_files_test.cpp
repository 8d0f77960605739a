/*
 * Tests the two folder listings against real files in a temporary folder. ListNewestFiles returns
 * regular, non-hidden files newest first, with ties broken by name, as one page picked by offset
 * and count, capped at kMaxListedFiles. ListGreatestFolders returns non-hidden real folders by
 * name, greatest first. Both return nothing for a missing folder. The optional counters report
 * every entry read and every file that qualified.
 */
#include "host/site_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quillet::host {
namespace {

// A file written with the given modification time (seconds).
void Touch(const std::string& path, time_t seconds, size_t size = 1)
{
    // Setting access and modification times to the same given second makes the listing order
    // depend only on the seconds passed in.
    test::WriteFile(path, std::vector<uint8_t>(size, 'x'));
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Joins names with single spaces, so an empty page compares equal to "".
std::string Names(const std::vector<TListedFile>& files)
{
    std::string out;
    for (const TListedFile& f : files) out += (out.empty() ? "" : " ") + f.Name;
    return out;
}

TEST(SiteFiles, ListsTheNewestRegularFilesAPageAtATime)
{
    test::TempDir dir;
    // Written out of order; two share a time (the greater name counts as newer).
    Touch(dir / "c", 300);
    Touch(dir / "a", 100, 7);
    Touch(dir / "e", 500);
    Touch(dir / "b", 200);
    Touch(dir / "d2", 400);
    Touch(dir / "d1", 400);
    Touch(dir / ".hidden", 900);
    ::mkdir((dir / "folder").c_str(), 0700);
    ::symlink((dir / "e").c_str(), (dir / "link").c_str());
    // Only regular files qualify: ".hidden", "folder" and "link" (a symlink to "e") never appear,
    // so six files page out of a list of six.
    const struct {
        size_t offset, count;
        const char* names;
    } kCases[] = {
        {0, 1000, "e d2 d1 c b a"}, {0, 2, "e d2"}, {2, 2, "d1 c"}, {4, 2, "b a"},
        {5, 10, "a"},               {6, 1, ""},     {0, 0, ""},     {1, 100000, "d2 d1 c b a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(Names(ListNewestFiles(dir.Path(), c.offset, c.count)), c.names);
    }
    // Offset 5 reaches "a", the oldest. Its 100 seconds come back as 100000, so Modified is in
    // milliseconds, and Size is its 7 bytes.
    const std::vector<TListedFile> oldest = ListNewestFiles(dir.Path(), 5, 1);
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_EQ(oldest[0].Size, 7);
    EXPECT_EQ(oldest[0].Modified, 100000);
    EXPECT_TRUE(ListNewestFiles(dir / "missing", 0, 10).empty());
}

TEST(SiteFiles, ListsNoMoreThanItsLimit)
{
    test::TempDir dir;
    for (size_t i = 0; i < kMaxListedFiles + 5; ++i) Touch(dir / std::to_string(i), time_t(1000 + i));
    const std::vector<TListedFile> all = ListNewestFiles(dir.Path(), 0, kMaxListedFiles * 3);
    // The cap keeps the newest files: with five over the limit, files "0" to "4" drop out and the
    // last one kept is "5".
    ASSERT_EQ(all.size(), kMaxListedFiles);
    EXPECT_EQ(all.front().Name, std::to_string(kMaxListedFiles + 4));
    EXPECT_EQ(all.back().Name, "5");
}

TEST(SiteFiles, ListsTheGreatestSubFoldersFirst)
{
    test::TempDir dir;
    // Names compare as text, not as numbers: "a9" sorts above "a10" because '9' is greater than
    // '1'.
    for (const char* name : {"2025", "2026", "2024", "07", ".hidden", "b", "a10", "a9"}) ::mkdir((dir / name).c_str(), 0700);
    Touch(dir / "2027", 100);  // a file, not a folder
    ::symlink((dir / "2026").c_str(), (dir / "2028").c_str());
    const struct {
        size_t count;
        const char* names;
    } kCases[] = {
        {1000, "b a9 a10 2026 2025 2024 07"}, {3, "b a9 a10"}, {1, "b"}, {0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.count);
        std::string names;
        for (const std::string& n : ListGreatestFolders(dir.Path(), c.count)) names += (names.empty() ? "" : " ") + n;
        EXPECT_EQ(names, c.names);
    }
    EXPECT_TRUE(ListGreatestFolders(dir / "missing", 10).empty());
}

TEST(SiteFiles, CountsTheEntriesItReads)
{
    test::TempDir dir;
    for (int i = 0; i < 30; ++i) Touch(dir / std::to_string(i), 1000 + i);
    ::mkdir((dir / "sub").c_str(), 0700);
    // Every entry of the folder is read, whatever the page keeps ("." and ".." too).
    size_t read = 0, total = 0;
    EXPECT_EQ(ListNewestFiles(dir.Path(), 0, 2, &read, &total).size(), 2u);
    // 30 files, "sub", "." and ".." make 33 entries read, though only two are kept.
    EXPECT_EQ(read, 33u);
    EXPECT_EQ(total, 30u);
    // Counting alone, and an offset past the end: nothing kept, every file counted.
    EXPECT_TRUE(ListNewestFiles(dir.Path(), 0, 0, nullptr, &total).empty());
    EXPECT_EQ(total, 30u);
    EXPECT_TRUE(ListNewestFiles(dir.Path(), 5000, 10, nullptr, &total).empty());
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(ListGreatestFolders(dir.Path(), 5, &read).size(), 1u);
    // The counter adds to its value and does not reset it: the same 33 entries again make 66.
    EXPECT_EQ(read, 66u);
    ListNewestFiles(dir / "missing", 0, 2, &read);
    EXPECT_EQ(read, 66u);
}

}  // namespace
}  // namespace quillet::host
