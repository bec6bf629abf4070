// What both image modules check of an EXR file before OpenEXR reads its header.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace crispel {

// OpenEXR allocates each header attribute at the size the file declares: sizes are checked against the
// file's own length first (a damaged or hostile header would ask for gigabytes).
inline bool ExrHeaderFits(const std::string& path, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return true;  // OpenEXR says why
    std::fseek(f, 0, SEEK_END);
    const long long end = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    unsigned char head[8];
    bool ok = std::fread(head, 1, 8, f) == 8;
    const bool multipart = ok && (head[5] & 0x10);
    auto text = [&](std::string* s) {
        s->clear();
        for (int c; (c = std::fgetc(f)) != 0;) {
            if (c == EOF || s->size() > 255) return false;
            s->push_back(static_cast<char>(c));
        }
        return true;
    };
    std::string name, type, why;
    for (bool header_empty = false; ok && !header_empty;) {
        header_empty = true;
        while ((ok = text(&name)) && !name.empty()) {
            header_empty = false;
            unsigned char sz[4];
            ok = text(&type) && std::fread(sz, 1, 4, f) == 4;
            if (!ok) break;
            const int32_t size =
                static_cast<int32_t>(sz[0] | sz[1] << 8 | sz[2] << 16 | static_cast<uint32_t>(sz[3]) << 24);
            if (size < 0 || size > end - std::ftell(f)) {
                why = "attribute " + name + " claims " + std::to_string(size) + " bytes of a file of " +
                      std::to_string(end);
                ok = false;
                break;
            }
            std::fseek(f, size, SEEK_CUR);
        }
        if (!multipart) break;
    }
    std::fclose(f);
    if (!ok) *error = path + ": damaged EXR header" + (why.empty() ? std::string() : " (" + why + ")");
    return ok;
}

}  // namespace crispel
