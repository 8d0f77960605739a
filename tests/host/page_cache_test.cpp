/*
 * Checks that pages run through a shared page cache reuse their compiled code only while the file
 * keeps both its modification time and its size, and that a page that fails to compile is not
 * stored. TCachedSite owns a temporary site root and page options whose Cache is created once.
 * Every Run of one site therefore goes through the same cache, and its hit and miss counters add
 * up across runs.
 */
#include "host/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/objects.h"
#include "host/script.h"
#include "tests/support/files.h"

namespace quillet::host {
namespace {

using ::testing::HasSubstr;

class TCachedSite {
public:
    // Each site gets its own cache, so the counters start at zero in every test.
    TCachedSite() { FOptions.Cache = std::make_shared<TPageCache>(); }

    // Writes the page with the given modification time (seconds), as an editor would.
    void Write(const std::string& text, time_t modified)
    {
        test::WriteFile(FRoot / "page.asp", std::vector<uint8_t>(text.begin(), text.end()));
        // utimensat takes the access time and then the modification time, and both are pinned to
        // the given second. This lets a test rewrite the file with the same time or a different
        // one.
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ::utimensat(AT_FDCWD, (FRoot / "page.asp").c_str(), times, 0);
    }

    // The response body, or the failure's text.
    std::string Run(const std::string& query = "")
    {
        TPageRequest request;
        request.Root = FRoot.Path();
        request.ScriptName = "/page.asp";
        request.PagePath = FRoot / "page.asp";
        request.QueryString = query;
        TPageResponse response;
        TRegistryObjectProvider provider;
        // The provider is new for each run, but the options, and the cache with them, are shared
        // across runs.
        const auto failure = RunPage(request, response, provider, FOptions);
        return failure ? failure->Text() : response.Body;
    }

    TPageCache& Cache() { return *FOptions.Cache; }

private:
    test::TempDir FRoot;
    TPageOptions FOptions;
};

TEST(PageCache, RunsAPageFromItsCompiledCodeWhileTheFileIsUnchanged)
{
    TCachedSite site;
    // Top-level declarations, a function, text blocks and the query: all as compiled.
    site.Write("<% var greeting = 'hello'; function twice(s) { return s + s; } %>"
               "<p><%= twice(greeting) %> <%= Request.QueryString('n') %></p>\n"
               "<% for (var i = 0; i < 2; i++) { %>[<%= i %>]<% } %>",
               1000);
    EXPECT_EQ(site.Run("n=1"), "<p>hellohello 1</p>\n[0][1]");
    // The query changes while the code is reused, so the query is read at run time and is not part
    // of the compiled code.
    EXPECT_EQ(site.Run("n=2"), "<p>hellohello 2</p>\n[0][1]");
    EXPECT_EQ(site.Cache().Misses(), 1u);
    EXPECT_EQ(site.Cache().Hits(), 1u);
    // An edit that keeps the size but not the time, and one that keeps the time but not the size.
    site.Write("<% var greeting = 'howdy'; function twice(s) { return s + s; } %>"
               "<p><%= twice(greeting) %> <%= Request.QueryString('n') %></p>\n"
               "<% for (var i = 0; i < 2; i++) { %>[<%= i %>]<% } %>",
               2000);
    EXPECT_EQ(site.Run("n=3"), "<p>howdyhowdy 3</p>\n[0][1]");
    site.Write("changed", 2000);
    EXPECT_EQ(site.Run(), "changed");
    // Three misses: the first compile, the time change and the size change.
    EXPECT_EQ(site.Cache().Misses(), 3u);
}

TEST(PageCache, ErrorsKeepTheirLinesAndAPageThatDoesNotCompileIsNotKept)
{
    TCachedSite site;
    site.Write("line 1\n<%\nvar x = 1;\nnull.boom();\n%>", 1000);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_THAT(site.Run(), HasSubstr("(/page.asp, line 4)"));
    }
    // This page compiled and only failed while running, so the second run was a hit.
    EXPECT_EQ(site.Cache().Hits(), 1u);

    site.Write("<%\n\nvar = ;\n%>", 3000);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_THAT(site.Run(), ::testing::AllOf(HasSubstr("JScript compilation"), HasSubstr("line 3")));
    }
    // Still one hit: the failed compile was not kept, so the second run compiled again.
    EXPECT_EQ(site.Cache().Hits(), 1u);
}

}  // namespace
}  // namespace quillet::host
