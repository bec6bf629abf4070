// readJSONStr on arbitrary text, then every getter, iterator and the writers on what was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Utils/ztJSON.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using Value = ZT_JSON::Value;

constexpr size_t kByName = 64;

void AllGettersByName(ZT_JSON& json, Value& object, const ztUtf8String& name) {
    ztUtf8String s;
    float f;
    double d;
    uint32_t u;
    uint64_t u64;
    int32_t i;
    int64_t i64;
    bool b;
    std::vector<ztUtf8String> sa;
    std::vector<float> fa;
    std::vector<uint32_t> ua;
    std::vector<int32_t> ia;
    json.getString(object, name, s);
    json.getFloat(object, name, f);
    json.getDouble(object, name, d);
    json.getUint(object, name, u);
    json.getUint64(object, name, u64);
    json.getInt(object, name, i);
    json.getInt64(object, name, i64);
    json.getBoolInt(object, name, b);
    json.getBool(object, name, b);
    json.getStringArray(object, name, sa);
    json.getFloatArray(object, name, fa);
    json.getUintArray(object, name, ua);
    json.getIntArray(object, name, ia);
    json.getFirstFloat(object, f);
    json.getFirstUint(object, u);
    json.getFirstInt(object, i);
}

void Walk(ZT_JSON& json, Value& value, int depth) {
    if (depth > 64) return;
    if (ZT_JSON::isObject(value)) {
        // Each lookup by name walks the members, so only the first names are looked up: with every
        // name of a 1 MB object the run would be quadratic. The iteration below visits them all.
        const size_t total = value.MemberCount();
        std::vector<ztUtf8String> names;
        for (auto it = value.MemberBegin(); it != value.MemberEnd() && names.size() < kByName; ++it) {
            names.emplace_back(std::string(it->name.GetString(), it->name.GetStringLength()));
        }
        AllGettersByName(json, value, ztUtf8String("popup"));
        for (const ztUtf8String& name : names) AllGettersByName(json, value, name);

        ZT_JSON::MemberIterator it;
        json.getObjectIterator(value, it);
        while (!json.isObjectIteratorEnded(value, it)) {
            ztUtf8String key, text;
            json.getKeyAndStringFromObjectIterator(it, key, text);
            Value moved;
            if (json.getKeyAndObjectFromObjectIterator(it, key, moved) == ZT_JSON_NO_ERROR ||
                json.getKeyAndArrayFromObjectIterator(it, key, moved) == ZT_JSON_NO_ERROR) {
                Walk(json, moved, depth + 1);
            }
            if (json.objectIteratorNext(value, it) != ZT_JSON_NO_ERROR) abort();
        }
        if (json.objectIteratorNext(value, it) != ZT_JSON_NOT_FOUND) abort();

        // The moving getters, then removal of every member.
        for (const ztUtf8String& name : names) {
            Value out;
            json.getJSONObject(value, name, out);
            json.getJSONArray(value, name, out);
        }
        for (const ztUtf8String& name : names) {
            if (!json.removeMemberFromObject(value, name)) abort();
        }
        if (value.MemberCount() != total - names.size()) abort();
    } else if (ZT_JSON::isArray(value)) {
        ZT_JSON::ArrayPosition pos = nullptr;
        json.getArrayIterator(value, pos);
        while (!json.isArrayIteratorEnded(value, pos)) {
            ztUtf8String text;
            int32_t i;
            json.getStringOnIterator(pos, text);
            json.getIntOnIterator(pos, i);
            Value moved;
            if (json.getObjectOnIterator(pos, moved) == ZT_JSON_NO_ERROR)
                Walk(json, moved, depth + 1);
            else if (pos->IsArray())
                Walk(json, *pos, depth + 1);
            if (json.arrayIteratorNextValue(value, pos) != ZT_JSON_NO_ERROR) abort();
        }
        if (json.arrayIteratorNextValue(value, pos) != ZT_JSON_NOT_FOUND) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZT_JSON json;
    const ztUtf8String text(reinterpret_cast<const char*>(data), size);
    if (json.readJSONStr(text) != ZT_JSON_NO_ERROR) {
        if (!json.getRoot().IsNull()) abort();
        return 0;
    }
    // What the writer makes reads back. (Not always to the same text: with the default flags a double
    // may come back one unit in the last place away. And rapidjson reads some too large numbers such
    // as 955e308 as infinity, which its writer refuses, leaving a cut text.)
    const ztUtf8String compact = json.generateJsonFinalString();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (json.getRoot().Accept(writer)) {
        if (compact.Str() != std::string(buffer.GetString(), buffer.GetSize())) abort();
        ZT_JSON again;
        if (again.readJSONStr(compact) != ZT_JSON_NO_ERROR) abort();
    }

    Walk(json, json.getRoot(), 0);
    json.generateJsonFinalString();
    return 0;
}
