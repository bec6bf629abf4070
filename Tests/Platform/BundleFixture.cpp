/*
 * Writes test bundles to disk. WriteBundle builds a dictionary with libplist from the given string
 * keys plus one integer key, serializes it as XML or binary, and passes the bytes to
 * WriteBundleRaw. WriteBundleRaw creates Contents/MacOS and writes Contents/Info.plist through
 * WriteTextFile, which throws std::runtime_error when the stream fails.
 */
#include "BundleFixture.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zttest {

void WriteTextFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps binary plist bytes untranslated, and trunc replaces any existing file
    // completely.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string WriteBundleRaw(const std::string& folder, const std::string& name, const std::string& content)
{
    const fs::path bundle = fs::path(folder) / name;
    fs::create_directories(bundle / "Contents" / "MacOS");
    WriteTextFile((bundle / "Contents" / "Info.plist").string(), content);
    return bundle.string();
}

std::string WriteBundle(const std::string& folder, const std::string& name, const InfoKeys& keys,
                        PlistFormat format)
{
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : keys)
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    // A non-string value too, as real Info.plist files have.
    plist_dict_set_item(dict, "LSMinimumSystemVersionNumber", plist_new_uint(11));
    char* data = nullptr;
    uint32_t length = 0;
    std::string content;
    // Either way the library allocates the buffer; it is copied by length, because binary data can
    // hold zero bytes, and then freed with the matching free call.
    if (format == PlistFormat::Xml) {
        plist_to_xml(dict, &data, &length);
        content.assign(data, length);
        plist_to_xml_free(data);
    } else {
        plist_to_bin(dict, &data, &length);
        content.assign(data, length);
        plist_to_bin_free(data);
    }
    plist_free(dict);
    return WriteBundleRaw(folder, name, content);
}

} // namespace zttest
