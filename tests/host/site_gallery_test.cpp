// The default site's gallery, run as a page over folders of saved thumbnails: newest
// first across the hour folders and then the flat folder of earlier versions, a page at a
// time, and a view that reads what it shows rather than what the folders hold.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "host/objects.h"
#include "host/script.h"
#include "tests/support/files.h"

namespace quillet::host {
namespace {

// The hour folder a time (ms) falls in, as the site names it.
std::string HourFolder(long long ms)
{
    const time_t seconds = time_t(ms / 1000);
    std::tm tm;
    gmtime_r(&seconds, &tm);
    char folder[64];
    std::snprintf(folder, sizeof folder, "uploads/hourly/%04d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour);
    return folder;
}

// A copy of the default site's page with thumbnails saved into it.
class TGallerySite {
public:
    TGallerySite()
    {
        test::WriteFile(FRoot / "index.asp", test::ReadFile(std::string(QUILLET_SOURCE_DIR) + "/site/index.asp"));
    }

    // A thumbnail saved at ms (its name's time and its modification time) into the hour
    // folder of that time, or into uploads/ itself as earlier versions did.
    void Save(long long ms, bool flat = false)
    {
        const time_t seconds = time_t(ms / 1000);
        const std::string relative = flat ? std::string("uploads") : HourFolder(ms);
        std::string path = FRoot.Path();
        for (size_t at = 0; at != std::string::npos;) {
            const size_t next = relative.find('/', at);
            path = FRoot.Path() + "/" + relative.substr(0, next);
            ::mkdir(path.c_str(), 0755);
            at = next == std::string::npos ? next : next + 1;
        }
        const std::string name = std::to_string(ms) + (flat ? "-ab12" : "-web1-ab12") + "_320x240_BMP_t" +
                                 std::to_string(ms) + ".jpg";
        test::WriteFile(path + "/" + name, {0xFF, 0xD8});
        const timespec times[2] = {{seconds, long(ms % 1000) * 1000000}, {seconds, long(ms % 1000) * 1000000}};
        ::utimensat(AT_FDCWD, (path + "/" + name).c_str(), times, 0);
        FSaved.insert(relative + "/" + name);
    }

    struct TView {
        std::vector<std::string> Shown;  // the gallery's pictures, in order
        size_t EntriesRead = 0;
        bool Older = false;
    };

    TView View(int page = 1)
    {
        TPageRequest request;
        request.Root = FRoot.Path();
        request.ScriptName = "/index.asp";
        request.PagePath = FRoot / "index.asp";
        request.QueryString = "page=" + std::to_string(page);
        TPageResponse response;
        TRegistryObjectProvider provider;
        const auto failure = RunPage(request, response, provider, TPageOptions());
        EXPECT_FALSE(failure) << response.Body;
        TView view;
        const std::regex picture(R"re(<img src="([^"]+)" alt="[^"]*" loading="lazy">)re");
        for (auto m = std::sregex_iterator(response.Body.begin(), response.Body.end(), picture); m != std::sregex_iterator(); ++m)
            view.Shown.push_back((*m)[1]);
        view.EntriesRead = request.ListedEntries;
        view.Older = response.Body.find("rel=\"next\"") != std::string::npos;
        return view;
    }

    const std::set<std::string>& Saved() const { return FSaved; }

private:
    test::TempDir FRoot;
    std::set<std::string> FSaved;
};

constexpr long long kHour = 3600 * 1000;
constexpr long long kNow = 1797160000000;  // December 2026

// The path of the thumbnail Save(ms) wrote into an hour folder.
std::string Named(long long ms)
{
    return HourFolder(ms) + "/" + std::to_string(ms) + "-web1-ab12_320x240_BMP_t" + std::to_string(ms) + ".jpg";
}

TEST(SiteGallery, AViewReadsWhatItShowsNotWhatTheFoldersHold)
{
    // The same newest hours in both; the second holds ten times as much besides, in older
    // days and months and flat in uploads/.
    TGallerySite small, large;
    for (TGallerySite* site : {&small, &large})
        for (int i = 0; i < 40; ++i) site->Save(kNow - i * 60000);  // this hour and the one before
    for (int i = 0; i < 100; ++i) small.Save(kNow - 40 * kHour - i * 60000, true);
    for (int day = 2; day < 60; ++day)
        for (int i = 0; i < 40; ++i) large.Save(kNow - day * 24 * kHour - i * 90000);
    for (int i = 0; i < 1000; ++i) large.Save(kNow - 90 * 24 * kHour - i * 60000, true);

    const TGallerySite::TView a = small.View(), b = large.View();
    ASSERT_EQ(a.Shown.size(), 24u);
    EXPECT_EQ(a.Shown, b.Shown);
    EXPECT_EQ(a.Shown.front(), Named(kNow));
    EXPECT_EQ(a.Shown.back(), Named(kNow - 23 * 60000));
    // The folders of years, months, days and hours hold at most a few tens of entries each:
    // the larger site costs at most a few more of those, never its thousands of files.
    EXPECT_LT(b.EntriesRead, a.EntriesRead + 50) << "the view read folders it does not show";
    EXPECT_LT(b.EntriesRead, 150u);
}

TEST(SiteGallery, ShowsTheFlatFolderOfEarlierVersionsAfterTheHourFolders)
{
    TGallerySite site;
    for (int i = 0; i < 5; ++i) site.Save(kNow - i * 1000);
    for (int i = 0; i < 40; ++i) site.Save(kNow - 10 * kHour - i * 1000, true);
    const TGallerySite::TView view = site.View();
    ASSERT_EQ(view.Shown.size(), 24u);
    EXPECT_EQ(view.Shown[0], Named(kNow));
    EXPECT_EQ(view.Shown[4], Named(kNow - 4000));
    const long long flat = kNow - 10 * kHour;
    EXPECT_EQ(view.Shown[5], "uploads/" + std::to_string(flat) + "-ab12_320x240_BMP_t" + std::to_string(flat) + ".jpg");
    EXPECT_TRUE(view.Older);
}

TEST(SiteGallery, PagesShowEverySavedThumbnailOnceNewestFirst)
{
    TGallerySite site;
    // Hours, days and months apart, one hour folder larger than a gallery's worth, and the
    // flat folder last.
    for (int i = 0; i < 30; ++i) site.Save(kNow - i * 1000);
    for (const long long ago : {kHour, 5 * kHour, 30 * 24 * kHour, 400 * 24 * kHour})
        for (int i = 0; i < 7; ++i) site.Save(kNow - ago - i * 1000);
    for (int i = 0; i < 30; ++i) site.Save(kNow - 500 * 24 * kHour - i * 1000, true);

    std::vector<std::string> seen;
    for (int page = 1;; ++page) {
        const TGallerySite::TView view = site.View(page);
        seen.insert(seen.end(), view.Shown.begin(), view.Shown.end());
        if (!view.Older) break;
        ASSERT_EQ(view.Shown.size(), 24u);
        ASSERT_LT(page, 10);
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), site.Saved());
    EXPECT_EQ(seen.size(), site.Saved().size()) << "a thumbnail shown twice";
    // Newest first: the names start with the time they were saved.
    for (size_t i = 1; i < seen.size(); ++i) {
        const auto when = [](const std::string& path) { return std::stoll(path.substr(path.rfind('/') + 1)); };
        EXPECT_GT(when(seen[i - 1]), when(seen[i])) << i;
    }
}

}  // namespace
}  // namespace quillet::host
