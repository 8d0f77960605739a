// The whole thumbnail road of a 3000 x 2000 picture, as whole processes: `quillet thumb`
// (the reader chosen by the extension, the picture loaded through a private temporary
// copy as an upload is, box-filtered to 160 x 107 and saved as a JPEG of quality 90)
// against vipsthumbnail, ImageMagick's convert -thumbnail and Pillow in /usr/bin/python3,
// each started as a process on the same file, for every format that Quillet and a peer
// read. The files are written by Pillow (PSD by ImageMagick, HEIC and AVIF by libheif's
// heif-enc) into the run's temporary folder from one photograph-like picture.
//
// Each figure is the best wall time of kRounds runs, the tools taking turns within a
// round so that a busy machine slows all alike; peak memory is the process's maximum
// resident size as wait4 reports it. A child started by posix_spawn shares this process's
// memory until it runs its program, and the kernel counts this process's own peak into
// the child's; so this process never holds a picture itself. Goals: Quillet's time at
// most half the fastest peer's (every ratio peer / Quillet >= 2; >= 1.5 for PNG, WebP,
// HEIC and AVIF, whose decoding is the same library's in most peers), and Quillet's peak
// at most 2.5 times the decoded bitmap (3000 x 2000 x 3 bytes for an RGB picture, and a
// GIF's palette bitmap becomes 24 bits for scaling; x 4 for the PNG with alpha).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/photo.h"
#include "bench/report.h"
#include "imaging/ImageFormats.h"
#include "platform/bitmap.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "platform/stream.h"

extern char** environ;

namespace {

using namespace quillet;
using bench::AtLeast;
using bench::AtMost;
using bench::PrintRatio;

constexpr int kWidth = 3000, kHeight = 2000;
constexpr char kSize[] = "160x107";
constexpr int kThumbWidth = 160, kThumbHeight = 107;
constexpr int kRounds = 9;
constexpr double kTimeGoal = 2.0;    // peer time / Quillet time, for every peer
constexpr double kLibraryTimeGoal = 1.5;  // the same, for formats decoded by a shared library
constexpr double kMemoryGoal = 2.5;  // Quillet's peak / the decoded bitmap

struct TRun {
    bool Ok = false;
    double Ms = 0;
    long PeakKb = 0;
};

// Starts the program with its output thrown away and waits for it: wall time and the
// child's own peak resident size.
TRun RunProcess(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    TRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            run.Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.PeakKb = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The photograph-like picture as a binary pixmap, written a row at a time.
void WritePixmap(const std::string& path)
{
    TFileStream file(path, TFileStream::fmCreate);
    const std::string header = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    file.WriteBuffer(header.data(), int64_t(header.size()));
    std::vector<uint8_t> row(size_t(kWidth) * 3);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
        bench::PhotoRow(y, kWidth, kHeight, random, row.data());
        file.WriteBuffer(row.data(), int64_t(row.size()));
    }
}

struct TFormat {
    const char* Name;
    const char* File;
    double TimeGoal = kTimeGoal;
    int BitmapBytesPerPixel = 3;  ///< of the bitmap the file decodes to
};

const TFormat kFormats[] = {
    {"JPEG", "photo.jpg"},         {"BMP", "photo.bmp"},          {"Targa", "photo.tga"},
    {"TIFF none", "none.tif"},     {"TIFF LZW", "lzw.tif"},       {"TIFF PackBits", "packbits.tif"},
    {"GIF", "photo.gif"},          {"PPM", "photo.ppm"},          {"PCX", "photo.pcx"},
    {"SGI", "photo.sgi"},          {"PSD", "photo.psd"},
    {"PNG RGB", "photo.png", kLibraryTimeGoal},            {"PNG RGBA", "alpha.png", kLibraryTimeGoal, 4},
    {"WebP lossy", "photo.webp", kLibraryTimeGoal},        {"WebP lossless", "lossless.webp", kLibraryTimeGoal},
    {"HEIC", "photo.heic", kLibraryTimeGoal},              {"AVIF", "photo.avif", kLibraryTimeGoal},
};

// Every file but the pixmap and the PSD from the pixmap, by Pillow.
constexpr char kWriteFiles[] =
    "import sys\n"
    "from PIL import Image\n"
    "d = sys.argv[1]\n"
    "im = Image.open(d + '/photo.ppm'); im.load()\n"
    "im.save(d + '/photo.jpg', quality=90)\n"
    "im.save(d + '/photo.bmp')\n"
    "im.save(d + '/photo.tga')\n"
    "im.save(d + '/none.tif')\n"
    "im.save(d + '/lzw.tif', compression='tiff_lzw')\n"
    "im.save(d + '/packbits.tif', compression='packbits')\n"
    "im.quantize(256).save(d + '/photo.gif')\n"
    "im.save(d + '/photo.pcx')\n"
    "im.save(d + '/photo.sgi')\n"
    "im.save(d + '/photo.png')\n"
    "alpha = im.copy(); alpha.putalpha(Image.linear_gradient('L').resize(im.size)); alpha.save(d + '/alpha.png')\n"
    "im.save(d + '/photo.webp', quality=90)\n"
    "im.save(d + '/lossless.webp', lossless=True, quality=25)\n";

// Pillow's own thumbnail road: open, thumbnail with the box filter (which lets the JPEG
// decoder scale down while it decodes), save as JPEG.
constexpr char kPillowThumb[] =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "if im.mode != 'RGB': im = im.convert('RGB')\n"
    "im.thumbnail((int(sys.argv[3]), int(sys.argv[4])), Image.Resampling.BOX)\n"
    "im.save(sys.argv[2], 'JPEG', quality=90)\n";

struct TTool {
    const char* Name;
    std::vector<std::string> (*Command)(const std::string& quillet, const std::string& in, const std::string& out);
};

const TTool kTools[] = {
    {"Quillet",
     [](const std::string& quillet, const std::string& in, const std::string& out) {
         return std::vector<std::string>{quillet, "thumb", in, out, "--size", kSize};
     }},
    {"vipsthumbnail",
     [](const std::string&, const std::string& in, const std::string& out) {
         return std::vector<std::string>{"/usr/bin/vipsthumbnail", in, "--size", std::string(kSize) + "!", "-o",
                                         out + "[Q=90]"};
     }},
    {"convert",
     [](const std::string&, const std::string& in, const std::string& out) {
         return std::vector<std::string>{"/usr/bin/convert", in + "[0]", "-thumbnail", std::string(kSize) + "!",
                                         "-quality", "90", out};
     }},
    {"Pillow",
     [](const std::string&, const std::string& in, const std::string& out) {
         return std::vector<std::string>{"/usr/bin/python3", "-c", kPillowThumb, in, out,
                                         std::to_string(kThumbWidth), std::to_string(kThumbHeight)};
     }},
};
constexpr size_t kToolCount = std::size(kTools);

std::string QuilletProgram()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "quillet";
    std::string self(path, size_t(n));
    self.erase(self.rfind('/'));             // .../build/bench
    return self.substr(0, self.rfind('/')) + "/quillet";
}

// Quillet's thumbnail must be the size asked for; a peer's only has to exist.
bool ThumbnailIsRight(const std::string& path)
{
    try {
        TPicture picture;
        picture.Load(path);
        return picture.Width() == kThumbWidth && picture.Height() == kThumbHeight;
    } catch (const std::exception&) {
        return false;
    }
}


long OwnPeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// --- The fast road and the cost of how a picture looks ---------------------------
//
// `quillet thumb --fast` decodes a JPEG at a reduced scale, as vipsthumbnail and Pillow's
// thumbnail do: against them, the goal is at most a quarter of the fastest one's time
// (ratio >= 4). A WebP row joins when Quillet reads WebP. Then the exact road of a JPEG
// that is stored turned (EXIF orientation 6) and carries a wide-gamut profile (Adobe RGB,
// Ghostscript's a98.icc), with orientation and colour management against without them:
// the goal is at most 10 % more time. The fast thumbnail's PSNR against the exact one
// closes the section.
constexpr double kFastGoal = 4.0;
constexpr double kAppearanceGoal = 1.10;
constexpr char kWideGamutProfile[] = "/usr/share/color/icc/ghostscript/a98.icc";

constexpr char kWriteTurned[] =
    "import sys\n"
    "from PIL import Image\n"
    "d, profile = sys.argv[1], sys.argv[2]\n"
    "im = Image.open(d + '/photo.ppm').transpose(Image.Transpose.ROTATE_90); im.load()\n"
    "exif = Image.Exif(); exif[0x0112] = 6\n"
    "im.save(d + '/turned.jpg', quality=90, exif=exif.tobytes(), icc_profile=open(profile, 'rb').read())\n";

// The best wall time of each command over kRounds rounds, taking turns; 0 when one fails.
std::vector<double> BestTimes(const std::vector<std::vector<std::string>>& commands)
{
    std::vector<double> best(commands.size(), 1e30);
    for (size_t c = 0; c < commands.size(); ++c)
        if (!RunProcess(commands[c]).Ok) best[c] = 0;  // warm-up, and a check that it runs
    for (int round = 0; round < kRounds; ++round)
        for (size_t c = 0; c < commands.size(); ++c) {
            if (best[c] == 0) continue;
            const TRun run = RunProcess(commands[c]);
            best[c] = run.Ok ? std::min(best[c], run.Ms) : 0;
        }
    return best;
}

double ThumbnailPsnr(const std::string& a, const std::string& b)
{
    TPicture pa, pb;
    pa.Load(a);
    pb.Load(b);
    TBitmap ba, bb;
    ba.CopyFrom(*pa.Graphic());
    bb.CopyFrom(*pb.Graphic());
    if (ba.Width() != bb.Width() || ba.Height() != bb.Height()) return 0;
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < ba.Height(); ++y)
        for (int i = 0; i < 3 * ba.Width(); ++i, ++n) {
            const double d = double(ba.ScanLine(y)[i]) - double(bb.ScanLine(y)[i]);
            sum += d * d;
        }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

void FastRoad(const std::string& quillet, const std::string& folder)
{
    std::printf("\nThe fast road: %d x %d -> %s, --fast against the peers' own shrink-on-load; "
                "ratio = peer / Quillet, goal >= %.1f\n",
                kWidth, kHeight, kSize, kFastGoal);
    std::printf("%-14s | %9s %9s %9s | %7s %s\n", "format", "Q --fast", "vips", "Pillow", "fastest", "time goal");
    const std::string out = folder + "/fast.jpg";
    const struct {
        const char* Name;
        const char* File;
    } kFastFiles[] = {{"JPEG", "photo.jpg"}, {"WebP lossy", "photo.webp"}};
    for (const auto& [name, file] : kFastFiles) {
        const std::string in = folder + "/" + file;
        std::vector<std::vector<std::string>> commands = {
            {quillet, "thumb", in, out, "--size", kSize, "--fast"},
            kTools[1].Command(quillet, in, folder + "/fast-vips.jpg"),
            kTools[3].Command(quillet, in, folder + "/fast-pillow.jpg"),
        };
        const std::vector<double> best = BestTimes(commands);
        if (best[0] == 0) {
            std::printf("%-14s | Quillet failed\n", name);
            continue;
        }
        double fastest = 1e30;
        for (size_t t = 1; t < best.size(); ++t)
            if (best[t] > 0) fastest = std::min(fastest, best[t]);
        std::printf("%-14s | %9.1f %9.1f %9.1f | %7.2f %s\n", name, best[0], best[1], best[2], fastest / best[0],
                    fastest / best[0] >= kFastGoal ? "met" : "missed");
        const std::string measurement = std::string("fast road ") + name;
        if (best[1] > 0) PrintRatio(measurement, "vipsthumbnail", best[1] / best[0], AtLeast(kFastGoal));
        if (best[2] > 0) PrintRatio(measurement, "Pillow", best[2] / best[0], AtLeast(kFastGoal));
        RunProcess({quillet, "thumb", in, folder + "/exact.jpg", "--size", kSize});
        const double psnr = ThumbnailPsnr(folder + "/exact.jpg", out);
        std::printf("%-14s fast thumbnail against the exact one: %.1f dB (both compressed)\n", name, psnr);
    }

    if (!FileExists(kWideGamutProfile)) {
        std::printf("\n%s is missing: no cost of orientation and colour management\n", kWideGamutProfile);
        return;
    }
    RunProcess({"/usr/bin/python3", "-c", kWriteTurned, folder, kWideGamutProfile});
    const std::string turned = folder + "/turned.jpg";
    const std::vector<double> best = BestTimes({
        {quillet, "thumb", turned, out, "--size", kSize},
        {quillet, "thumb", turned, out, "--size", kSize, "--no-auto-orient", "--no-colour-management"},
        {quillet, "thumb", turned, out, "--size", kSize, "--no-colour-management"},
    });
    if (best[0] == 0 || best[1] == 0 || best[2] == 0) {
        std::printf("\nthe turned, profiled JPEG failed\n");
        return;
    }
    std::printf("\nThe exact road of a %d x %d JPEG stored turned, with an Adobe RGB profile: %.1f ms with "
                "orientation and colour management, %.1f ms with orientation alone, %.1f ms with neither: "
                "cost %.1f %% (goal at most %.0f %%)\n",
                kHeight, kWidth, best[0], best[2], best[1], (best[0] / best[1] - 1) * 100, (kAppearanceGoal - 1) * 100);
    PrintRatio("exact road, oriented and colour-managed / neither", "itself", best[0] / best[1], AtMost(kAppearanceGoal));
    PrintRatio("exact road, oriented / neither", "itself", best[2] / best[1], "-");
}

}  // namespace

int main()
{
    RegisterImageFormats();
    const std::string quillet = QuilletProgram();
    if (access(quillet.c_str(), X_OK) != 0) {
        std::printf("%s is missing: build the quillet program first\n", quillet.c_str());
        return 1;
    }
    const std::string folder = CreatePrivateFolder(TempFolder());
    WritePixmap(folder + "/photo.ppm");
    RunProcess({"/usr/bin/python3", "-c", kWriteFiles, folder});
    RunProcess({"/usr/bin/convert", folder + "/photo.ppm", "-depth", "8", "-compress", "RLE", folder + "/photo.psd"});
    RunProcess({"/usr/bin/heif-enc", "-q", "90", "-p", "preset=fast", "-o", folder + "/photo.heic", folder + "/photo.png"});
    RunProcess({"/usr/bin/heif-enc", "-A", "-q", "90", "-p", "speed=8", "-o", folder + "/photo.avif", folder + "/photo.png"});

    std::printf("%d x %d -> %s, whole processes, best wall time of %d rounds (shared machine: best-of-N);\n"
                "ratio = peer time / Quillet time, goal >= %.1f for every peer (>= %.1f for PNG, WebP, HEIC and\n"
                "AVIF); peak = max resident size\n\n",
                kWidth, kHeight, kSize, kRounds, kTimeGoal, kLibraryTimeGoal);
    std::printf("%-14s %9s | %9s %9s %9s %9s | %7s %s | %7s %7s %7s %7s | %6s %s\n", "format", "file KB", "Quillet",
                "vips", "convert", "Pillow", "fastest", "time goal", "Q MB", "vips MB", "IM MB", "Pil MB",
                "peak/bm", "memory goal");
    for (const TFormat& f : kFormats) {
        const std::string in = folder + "/" + f.File;
        if (!FileExists(in)) {
            std::printf("%-14s not made (no writer for it here)\n", f.Name);
            continue;
        }
        TRun best[kToolCount];
        bool usable[kToolCount];
        for (size_t t = 0; t < kToolCount; ++t) {
            // One warm-up run: the file in the page cache, the programs' libraries loaded.
            const std::string out = folder + "/out-" + std::to_string(t) + ".jpg";
            DeleteFile(out);
            usable[t] = RunProcess(kTools[t].Command(quillet, in, out)).Ok && FileExists(out);
            if (t == 0 && usable[t]) usable[t] = ThumbnailIsRight(out);
            best[t].Ms = 1e30;
        }
        for (int round = 0; round < kRounds; ++round)
            for (size_t t = 0; t < kToolCount; ++t) {
                if (!usable[t]) continue;
                const TRun run = RunProcess(kTools[t].Command(quillet, in, folder + "/out-" + std::to_string(t) + ".jpg"));
                if (!run.Ok) {
                    usable[t] = false;
                    continue;
                }
                best[t].Ms = std::min(best[t].Ms, run.Ms);
                best[t].PeakKb = std::max(best[t].PeakKb, run.PeakKb);
            }
        const int64_t fileBytes = [&] {
            TFileStream file(in, TFileStream::fmOpenRead);
            return file.Size();
        }();
        std::printf("%-14s %9lld |", f.Name, (long long)(fileBytes / 1024));
        if (!usable[0]) {
            std::printf(" Quillet failed\n");
            continue;
        }
        double fastest = 1e30;
        for (size_t t = 0; t < kToolCount; ++t) {
            if (usable[t]) std::printf(" %9.1f", best[t].Ms);
            else std::printf(" %9s", "-");
            if (t > 0 && usable[t]) fastest = std::min(fastest, best[t].Ms);
        }
        const double quilletMs = best[0].Ms;
        const bool timeMet = fastest / quilletMs >= f.TimeGoal;
        if (fastest < 1e30) std::printf(" | %7.2f %-9s |", fastest / quilletMs, timeMet ? "met" : "missed");
        else std::printf(" | %7s %-9s |", "-", "no peer");
        for (size_t t = 0; t < kToolCount; ++t) {
            if (usable[t]) std::printf(" %7.1f", double(best[t].PeakKb) / 1024);
            else std::printf(" %7s", "-");
        }
        const double peak = double(best[0].PeakKb) * 1024 / (double(kWidth) * kHeight * f.BitmapBytesPerPixel);
        std::printf(" | %6.2f %s\n", peak, peak <= kMemoryGoal ? "met" : "missed");

        const std::string name = std::string("thumb road ") + f.Name;
        for (size_t t = 1; t < kToolCount; ++t)
            if (usable[t]) PrintRatio(name, kTools[t].Name, best[t].Ms / quilletMs, AtLeast(f.TimeGoal));
        PrintRatio(name + " peak memory", "decoded bitmap", peak, AtMost(kMemoryGoal));
    }
    FastRoad(quillet, folder);
    RemoveTree(folder);
    std::printf("(this process's own peak, below which no child's figure can read: %.1f MB)\n",
                double(OwnPeakKb()) / 1024);
    return 0;
}
