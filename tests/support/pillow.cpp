/*
 * Produces reference decodes by running the Pillow script once for all paths through a shell pipe,
 * then reading back, in path order, a "width height" line followed by that many pixels of raw
 * bytes for each file. The three public functions differ only in the kind word passed to the
 * script, which also sets the bytes per pixel expected.
 */
#include "tests/support/pillow.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace quillet::test {

namespace {

std::vector<std::optional<TReferenceImage>> Run(const std::vector<std::string>& paths, const char* kind)
{
    std::vector<std::optional<TReferenceImage>> images(paths.size());
    std::string command = "/usr/bin/python3 '" QUILLET_SOURCE_DIR "/tests/support/pillow_reference.py' ";
    command += kind;
    for (const std::string& path : paths) {
        // A path holding a single quote cannot sit inside the single-quoted argument, so the whole
        // call gives every entry empty.
        if (path.find('\'') != std::string::npos) return images;
        command += " '" + path + "'";
    }
    command += " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return images;
    // "rgb" reads 3 bytes per pixel, "rgba" 4, and any other kind (indices) 1.
    const size_t channels = std::strcmp(kind, "rgb") == 0 ? 3 : std::strcmp(kind, "rgba") == 0 ? 4 : 1;
    for (auto& image : images) {
        char line[64];
        if (std::fgets(line, sizeof line, pipe.get()) == nullptr) break;
        TReferenceImage decoded;
        // A line that is not two numbers leaves this entry empty, and the next line read belongs
        // to the next path.
        if (std::sscanf(line, "%d %d", &decoded.Width, &decoded.Height) != 2) continue;
        decoded.Pixels.resize(size_t(decoded.Width) * size_t(decoded.Height) * channels);
        // A short read stops the loop and leaves the remaining entries empty; a 3 by 2 rgb image
        // needs 18 bytes.
        if (std::fread(decoded.Pixels.data(), 1, decoded.Pixels.size(), pipe.get()) != decoded.Pixels.size()) break;
        image = std::move(decoded);
    }
    return images;
}

}  // namespace

std::vector<std::optional<TReferenceImage>> PillowIndices(const std::vector<std::string>& paths)
{
    return Run(paths, "indices");
}

std::vector<std::optional<TReferenceImage>> PillowRGB(const std::vector<std::string>& paths)
{
    return Run(paths, "rgb");
}

std::vector<std::optional<TReferenceImage>> PillowRGBA(const std::vector<std::string>& paths)
{
    return Run(paths, "rgba");
}

}  // namespace quillet::test
