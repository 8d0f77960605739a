/*
 * Tests TAccessLog: that Write calls from eight threads at once append whole lines after the
 * file's existing content, that after the file is renamed writes keep going to the renamed file
 * until Reopen opens the path again, and that a path in a missing directory makes the constructor
 * throw.
 */
#include "host/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "tests/support/files.h"

namespace quillet::host {
namespace {

// Gives the whole contents of the file at path as one string, so each test compares exact text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AccessLog, AppendsWholeLinesFromManyThreads)
{
    test::TempDir dir;
    const std::string path = dir / "access.log";
    { std::ofstream(path) << "earlier\n"; }
    TAccessLog log(path);
    const std::string line = std::string(3000, 'x') + "\n";  // longer than a pipe's atomic write
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&log, &line, t] {
            // Each line is the thread's digit followed by 3000 'x' and a newline, so any
            // interleaving of two writes changes a line's length or content.
            for (int i = 0; i < 50; ++i) log.Write(std::to_string(t) + line);
        });
    for (std::thread& w : writers) w.join();
    std::istringstream lines(ReadText(path));
    std::string got;
    std::getline(lines, got);
    EXPECT_EQ(got, "earlier");
    int count = 0;
    while (std::getline(lines, got)) {
        ++count;
        // A line torn by another thread's write comes out longer or shorter than 3001 characters;
        // stopping here keeps one tear from flooding the output.
        ASSERT_EQ(got.size(), line.size()) << "line " << count;
        EXPECT_EQ(got.substr(1), line.substr(0, line.size() - 1));
    }
    // 8 threads times 50 lines each gives 400 lines after "earlier", so no write was lost.
    EXPECT_EQ(count, 8 * 50);
}

TEST(AccessLog, OpensItsFileAgainAfterARotation)
{
    test::TempDir dir;
    const std::string path = dir / "access.log";
    TAccessLog log(path);
    log.Write("one\n");
    // The file is renamed while the log still holds it open.
    ASSERT_EQ(std::rename(path.c_str(), (dir / "access.log.1").c_str()), 0);
    log.Write("two\n");  // still to the rotated file, until it is opened again
    // Reopen reports success and opens a new file at the original path.
    EXPECT_TRUE(log.Reopen());
    log.Write("three\n");
    EXPECT_EQ(ReadText(dir / "access.log.1"), "one\ntwo\n");
    EXPECT_EQ(ReadText(path), "three\n");
}

TEST(AccessLog, RefusesAFileItCannotOpen)
{
    test::TempDir dir;
    // The directory "missing" does not exist, so the constructor must throw an Exception whose
    // message ends with the full path.
    EXPECT_THAT([&] { TAccessLog log(dir / "missing/access.log"); },
                ::testing::ThrowsMessage<Exception>(
                    ::testing::StrEq("Cannot open the access log " + (dir / "missing/access.log"))));
}

}  // namespace
}  // namespace quillet::host
