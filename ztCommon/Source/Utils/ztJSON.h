// ZT_JSON: the JSON document wrapper.
//
// Owns one rapidjson document with its own memory pool. Every value, key and copied string lives in
// that pool until the document goes (or initEmptyJSON replaces it), so values handed out or moved
// out stay valid only as long as this object. Nothing throws: every operation reports a
// ZT_JSON_ERR.
#ifndef ZT_UTILS_ZTJSON_H
#define ZT_UTILS_ZTJSON_H

#include <cstdint>
#include <memory>
#include <vector>

// rapidjson's internal stack adds an offset to its null pointer before its first allocation, on
// every parse and every nested write. Harmless in practice, but clang's undefined-behaviour checks
// stop there; keep that one check out of rapidjson's own functions. The standard headers it uses
// come first so that the attribute reaches rapidjson alone.
#include <cassert>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "String/ztUtf8String.h"

enum ZT_JSON_ERR : int8_t {
    ZT_JSON_NO_ERROR = 0,
    ZT_JSON_SYNTAX_ERROR = 1,  // a text that does not parse, or a member or element of the wrong type
    ZT_JSON_NOT_FOUND = 2,     // a missing member, a missing file, an iterator already at its end
    ZT_JSON_READ_ERROR = 3,    // a file that exists but cannot be opened for reading
    ZT_JSON_WRITE_ERROR = 4,   // a file that cannot be written
};

class ZT_JSON {
public:
    using Allocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
    using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, rapidjson::CrtAllocator>;
    using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
    using MemberIterator = Value::MemberIterator;
    using ArrayPosition = Value*;

    static constexpr size_t kPoolChunkSize = 65536;
    static constexpr size_t kParseStackCapacity = 1024;
    // Objects and arrays nested deeper than this do not parse (ZT_JSON_SYNTAX_ERROR).
    static constexpr size_t kMaxDepth = 1000;

    ZT_JSON();
    ZT_JSON(const ZT_JSON&) = delete;
    ZT_JSON& operator=(const ZT_JSON&) = delete;

    static ztUtf8String getJsonErrMsg(const ZT_JSON_ERR& err);
    static bool isObject(const Value& value) { return value.IsObject(); }
    static bool isArray(const Value& value) { return value.IsArray(); }
    // Parses text (exactly one JSON value, rapidjson's default grammar, at most kMaxDepth levels)
    // into doc without recursion, so outside input of any depth cannot exhaust the stack. On success
    // doc's root is replaced; on failure doc keeps its previous root.
    static bool parseDocument(Document& doc, const char* text, size_t size);

    // The root value (null until something is read or initEmptyJSON is called).
    Value& getRoot() { return m_doc; }
    const Value& getRoot() const { return m_doc; }
    Allocator& getAllocator() { return m_doc.GetAllocator(); }
    // The last text read, after the clean-up.
    const ztUtf8String& getText() const { return m_text; }

    // The whole document.
    ZT_JSON_ERR readJSONStr(const ztUtf8String& text);
    ZT_JSON_ERR readJSONFile(const ztUtf8String& path);
    ZT_JSON_ERR writeJSONFile(const ztUtf8String& path);
    ztUtf8String generateJsonFinalString();
    void initEmptyJSON(bool isObject);

    // Getters by member name: 2 when there is no such member, 1 when it has the wrong type.
    ZT_JSON_ERR getString(const Value& object, const ztUtf8String& name, ztUtf8String& out) const;
    ZT_JSON_ERR getFloat(const Value& object, const ztUtf8String& name, float& out) const;
    ZT_JSON_ERR getDouble(const Value& object, const ztUtf8String& name, double& out) const;
    ZT_JSON_ERR getUint(const Value& object, const ztUtf8String& name, uint32_t& out) const;
    ZT_JSON_ERR getUint64(const Value& object, const ztUtf8String& name, uint64_t& out) const;
    ZT_JSON_ERR getInt(const Value& object, const ztUtf8String& name, int32_t& out) const;
    ZT_JSON_ERR getInt64(const Value& object, const ztUtf8String& name, int64_t& out) const;
    ZT_JSON_ERR getBoolInt(const Value& object, const ztUtf8String& name, bool& out) const;
    ZT_JSON_ERR getBool(const Value& object, const ztUtf8String& name, bool& out) const;
    // Move the member's value into out (the member is left null), before the type test.
    ZT_JSON_ERR getJSONObject(Value& object, const ztUtf8String& name, Value& out);
    ZT_JSON_ERR getJSONArray(Value& object, const ztUtf8String& name, Value& out);
    // Clear out, then append element by element; the first wrong element stops with 1.
    ZT_JSON_ERR getStringArray(const Value& object, const ztUtf8String& name, std::vector<ztUtf8String>& out) const;
    ZT_JSON_ERR getFloatArray(const Value& object, const ztUtf8String& name, std::vector<float>& out) const;
    ZT_JSON_ERR getUintArray(const Value& object, const ztUtf8String& name, std::vector<uint32_t>& out) const;
    ZT_JSON_ERR getIntArray(const Value& object, const ztUtf8String& name, std::vector<int32_t>& out) const;

    // The value of the first member, whatever its name.
    ZT_JSON_ERR getFirstFloat(const Value& object, float& out) const;
    ZT_JSON_ERR getFirstUint(const Value& object, uint32_t& out) const;
    ZT_JSON_ERR getFirstInt(const Value& object, int32_t& out) const;

    // Iteration over an object's members.
    void getObjectIterator(Value& object, MemberIterator& it) const;
    bool isObjectIteratorEnded(Value& object, const MemberIterator& it) const;
    ZT_JSON_ERR objectIteratorNext(Value& object, MemberIterator& it) const;
    ZT_JSON_ERR getKeyAndStringFromObjectIterator(const MemberIterator& it, ztUtf8String& key,
                                                  ztUtf8String& text) const;
    ZT_JSON_ERR getKeyAndObjectFromObjectIterator(const MemberIterator& it, ztUtf8String& key, Value& out);
    ZT_JSON_ERR getKeyAndArrayFromObjectIterator(const MemberIterator& it, ztUtf8String& key, Value& out);

    // Iteration over an array's elements.
    void getArrayIterator(Value& array, ArrayPosition& pos) const;
    bool isArrayIteratorEnded(Value& array, const ArrayPosition& pos) const;
    ZT_JSON_ERR arrayIteratorNextValue(Value& array, ArrayPosition& pos) const;
    ZT_JSON_ERR getStringOnIterator(const ArrayPosition& pos, ztUtf8String& text) const;
    ZT_JSON_ERR getIntOnIterator(const ArrayPosition& pos, int32_t& out) const;
    ZT_JSON_ERR getObjectOnIterator(const ArrayPosition& pos, Value& out);

    // Builders. Members are appended at the end, names may repeat; keys and strings are copied into
    // the document's pool and values are moved in (their source becomes null).
    void createEmptyObject(Value& value);
    void createEmptyArray(Value& value);
    void addObjectToArray(Value& array, Value& value);
    void addObjectToObject(Value& object, const ztUtf8String& name, Value& value);
    void addArrayToObject(Value& object, const ztUtf8String& name, Value& value);
    void addBoolToObject(Value& object, const ztUtf8String& name, bool v);
    void addIntToObject(Value& object, const ztUtf8String& name, int32_t v);
    void addUintToObject(Value& object, const ztUtf8String& name, uint32_t v);
    void addInt64ToObject(Value& object, const ztUtf8String& name, int64_t v);
    void addUint64ToObject(Value& object, const ztUtf8String& name, uint64_t v);
    void addDoubleToObject(Value& object, const ztUtf8String& name, double v);
    void addFloatToObject(Value& object, const ztUtf8String& name, float v);
    void addStringToObject(Value& object, const ztUtf8String& name, const ztUtf8String& v);
    void addStringUTF8ToObject(Value& object, const ztUtf8String& name, const ztUtf8String& v);
    void addFloatArrayToObject(Value& object, const ztUtf8String& name, const std::vector<float>& v);
    void addDoubleArrayToObject(Value& object, const ztUtf8String& name, const std::vector<double>& v);
    void addUintArrayToObject(Value& object, const ztUtf8String& name, const std::vector<uint32_t>& v);
    void addIntArrayToObject(Value& object, const ztUtf8String& name, const std::vector<int32_t>& v);
    void addStringArrayToObject(Value& object, const ztUtf8String& name, const std::vector<ztUtf8String>& v);
    void addStringUTF8ArrayToObject(Value& object, const ztUtf8String& name, const std::vector<ztUtf8String>& v);
    void addObjectArrayToObject(Value& object, const ztUtf8String& name, std::vector<Value>& values);
    void addInt64ArrayToArray(Value& array, const std::vector<int64_t>& v);
    // Removes the first member of that name by moving the last member into its place.
    bool removeMemberFromObject(Value& object, const ztUtf8String& name);

private:
    const Value* findMember(const Value& object, const ztUtf8String& name) const;
    Value* findMember(Value& object, const ztUtf8String& name);
    Value key(const ztUtf8String& name);
    void addMember(Value& object, const ztUtf8String& name, Value& value);

    // Declared before the document: it must outlive it.
    std::unique_ptr<Allocator> m_pool;
    Document m_doc;
    ztUtf8String m_text;
};

#endif  // ZT_UTILS_ZTJSON_H
