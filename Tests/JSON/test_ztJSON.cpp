/*
 * Tests for the ZT_JSON wrapper: reading text and files into one root value, typed getters that
 * report a ZT_JSON_ERR code, getters that move values out of the document, member and element
 * iterators, builders, compact and pretty output, error messages and the document's memory pool.
 * Each test makes its own ZT_JSON, fills it by reading or building, then queries it through
 * methods that take a value (usually getRoot()) and a member name. Getters leave their output
 * untouched on failure; the Get helper and the sentinel starting values rely on that to print
 * "unset". File tests run in a fresh ScratchFolder each, and the two that need other process state
 * (no privileges, a file size limit) run that part in a child process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <sstream>

#include "../FileSystem/TestFolders.h"
#include "Utils/ztJSON.h"

namespace fs = std::filesystem;

namespace {

using Value = ZT_JSON::Value;

// Short wrapper for string literals; tests that need a zero byte inside the text build the
// ztUtf8String from a std::string with an explicit length instead.
ztUtf8String U(const char* s) { return ztUtf8String(s); }

// Member names in storage order, so a test can see how removal reorders the remaining members.
std::vector<std::string> Keys(const Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
    return keys;
}

// ---- Reading -------------------------------------------------------------------------------------

TEST(JsonRead, LineBreaksAndTabsAreRemovedEverywhereBeforeParsing) {
    ZT_JSON json;
    // The raw CR, LF and tab bytes are dropped even inside the string value, so "li<LF>ne<TAB>tab"
    // reads as "linetab"; the two-character escape \n is ordinary text and survives.
    ASSERT_EQ(json.readJSONStr(U("{\r\n\t\"k\": \"li\nne\ttab\",\n \"esc\": \"a\\nb\"\n}\r\n")), ZT_JSON_NO_ERROR);
    ztUtf8String s;
    EXPECT_EQ(json.getString(json.getRoot(), U("k"), s), ZT_JSON_NO_ERROR);
    EXPECT_EQ(s.Str(), "linetab");
    EXPECT_EQ(json.getString(json.getRoot(), U("esc"), s), ZT_JSON_NO_ERROR);
    EXPECT_EQ(s.Str(), "a\nb");  // an escaped line feed is a character of the value, not of the text
    // getText keeps the text after stripping, blanks included: the space after each colon and the
    // blank that followed the dropped LF before "esc" are still there.
    EXPECT_EQ(json.getText().Str(), "{\"k\": \"linetab\", \"esc\": \"a\\nb\"}");
}

TEST(JsonRead, SyntaxErrors) {
    // Empty, blanks only, unclosed, trailing comma in an object, two top-level values, a comment,
    // single quotes, a cut-off literal and a trailing comma in an array.
    const char* bad[] = {"", "   ", "{", "{\"a\":1,}", "{\"a\":1} {}", "// c\n{}", "{'a':1}", "nul", "[1,]"};
    for (const char* text : bad) {
        ZT_JSON json;
        // A good document is loaded first, so the null root checked below shows the failed read
        // cleared it rather than never having one.
        ASSERT_EQ(json.readJSONStr(U("{\"old\":1}")), ZT_JSON_NO_ERROR);
        EXPECT_EQ(json.readJSONStr(U(text)), ZT_JSON_SYNTAX_ERROR) << text;
        // A failed read leaves nothing of the previous document behind.
        EXPECT_TRUE(json.getRoot().IsNull()) << text;
    }
    // A zero byte is no blank: what follows it is not left unread.
    for (const std::string& text : {std::string("{}\0", 3), std::string("{}\0{}", 5), std::string("\0{}", 3)}) {
        ZT_JSON json;
        // Even "{}" followed by a zero byte fails, so the reader takes the full length of the text
        // and does not stop at the zero byte.
        EXPECT_EQ(json.readJSONStr(ztUtf8String(text)), ZT_JSON_SYNTAX_ERROR) << text.size();
    }
    ZT_JSON json;
    // The root need not be an object or array; a bare number with blanks around it is a whole
    // document.
    EXPECT_EQ(json.readJSONStr(U(" 42 ")), ZT_JSON_NO_ERROR);  // any single value, blanks around it
    EXPECT_EQ(json.getRoot().GetInt(), 42);
}

TEST(JsonRead, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Unclosed levels by the million overflowed the stack of a recursive parse.
    std::string objects;
    // 200000 unclosed "{\"a\":" openings, on top of the million unclosed '[' below; neither input
    // ever closes, so only a depth limit ends the parse early.
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    for (const std::string& deep : {std::string(1000000, '['), objects}) {
        // The first eight characters are enough to tell the two inputs apart in a failure message.
        SCOPED_TRACE(deep.substr(0, 8));
        ZT_JSON json;
        // Loaded first so that the null root afterwards proves the refused read discarded the old
        // document.
        ASSERT_EQ(json.readJSONStr(U("[1]")), ZT_JSON_NO_ERROR);
        EXPECT_EQ(json.readJSONStr(ztUtf8String(deep)), ZT_JSON_SYNTAX_ERROR);
        EXPECT_TRUE(json.getRoot().IsNull());
    }
    // depth opening brackets then depth closing ones, e.g. nested(2) is "[[]]".
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    ZT_JSON json;
    // Exactly kMaxDepth levels parse and write back unchanged, while kMaxDepth + 1 fails: the
    // limit includes its own value.
    ASSERT_EQ(json.readJSONStr(ztUtf8String(nested(ZT_JSON::kMaxDepth))), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.generateJsonFinalString().Str(), nested(ZT_JSON::kMaxDepth));
    EXPECT_EQ(json.readJSONStr(ztUtf8String(nested(ZT_JSON::kMaxDepth + 1))), ZT_JSON_SYNTAX_ERROR);
    // Siblings do not add up: depth counts open levels only.
    std::string wide = "[";
    // Each of the 2000 siblings opens three levels inside the outer array, four in all, far below
    // the limit however many siblings there are.
    for (int i = 0; i < 2000; ++i) wide += (i ? ",[{\"a\":[]}]" : "[{\"a\":[]}]");
    wide += "]";
    EXPECT_EQ(json.readJSONStr(ztUtf8String(wide)), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getRoot().Size(), 2000u);
}

// ---- Getters -------------------------------------------------------------------------------------

const char* const kTypes =
    "{\"int\":2,\"dbl\":2.0,\"neg\":-1,\"u32max\":4294967295,\"i32min\":-2147483648,\"big\":9007199254740993,"
    "\"u64max\":18446744073709551615,\"i64min\":-9223372036854775808,\"t\":true,\"f\":false,\"zero\":0,"
    "\"s\":\"text\",\"nul\":\"ab\\u0000cd\",\"o\":{\"k\":1},\"a\":[1],\"e\":1e2,\"n\":null}";

// Calls a getter by name; outputs start at a sentinel, so an unchanged output shows as "unset".
std::pair<ZT_JSON_ERR, std::string> Get(const ZT_JSON& json, const std::string& getter, const char* member) {
    // Getters are called on the root of kTypes, so member names refer to the table's keys.
    const Value& root = json.getRoot();
    const ztUtf8String name(member);
    std::ostringstream os;
    // Seventeen digits keep doubles apart that six would merge, e.g. 9007199254740992 and
    // 1.8446744073709552e+19 print in full.
    os << std::setprecision(17);
    // Every branch overwrites this, so 99 survives only for a getter name none of the branches
    // knows, and such a table row fails both expectations.
    ZT_JSON_ERR err = ZT_JSON_ERR(99);
    // Prints the value if the getter changed it, otherwise "unset"; the sentinel values below
    // occur in no row's expected output.
    auto put = [&](bool changed, auto v) {
        if (changed) {
            os << v;
        } else {
            os << "unset";
        }
    };
    if (getter == "getString") {
        // A one-byte control string that no member of kTypes holds.
        ztUtf8String v("\x01");
        err = json.getString(root, name, v);
        put(v.Str() != "\x01", v.Str());
    } else if (getter == "getFloat") {
        float v = -77;
        err = json.getFloat(root, name, v);
        put(v != -77, v);
    } else if (getter == "getDouble") {
        double v = -77;
        err = json.getDouble(root, name, v);
        put(v != -77, v);
    } else if (getter == "getUint") {
        uint32_t v = 77;
        err = json.getUint(root, name, v);
        put(v != 77, v);
    } else if (getter == "getUint64") {
        uint64_t v = 77;
        err = json.getUint64(root, name, v);
        put(v != 77, v);
    } else if (getter == "getInt") {
        int32_t v = -77;
        err = json.getInt(root, name, v);
        put(v != -77, v);
    } else if (getter == "getInt64") {
        int64_t v = -77;
        err = json.getInt64(root, name, v);
        put(v != -77, v);
    } else if (getter == "getBool" || getter == "getBoolInt") {
        // Two runs from opposite starting values tell "unchanged" from a written value.
        bool a = false, b = true;
        err = getter == "getBool" ? json.getBool(root, name, a) : json.getBoolInt(root, name, a);
        // The second run only supplies the opposite starting value; its error code is not kept.
        getter == "getBool" ? json.getBool(root, name, b) : json.getBoolInt(root, name, b);
        put(a == b, a);
    }
    return {err, os.str()};
}

// One table row: which getter, which member of kTypes, the expected code and the expected printed
// output.
struct GetterCase {
    const char* getter;
    const char* member;
    ZT_JSON_ERR err;
    const char* out;
};

class JsonGetters : public ::testing::TestWithParam<GetterCase> {};

TEST_P(JsonGetters, FollowTheTypeRules) {
    const GetterCase& c = GetParam();
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U(kTypes)), ZT_JSON_NO_ERROR);
    // Each row reads a fresh document, so the moving getters elsewhere cannot affect these rows.
    const auto [err, out] = Get(json, c.getter, c.member);
    EXPECT_EQ(err, c.err) << c.getter << "(" << c.member << ")";
    EXPECT_EQ(out, c.out) << c.getter << "(" << c.member << ")";
}

INSTANTIATE_TEST_SUITE_P(
    TypeTable, JsonGetters,
    ::testing::Values(
        GetterCase{"getInt", "int", ZT_JSON_NO_ERROR, "2"}, GetterCase{"getInt", "dbl", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt", "neg", ZT_JSON_NO_ERROR, "-1"},
        GetterCase{"getInt", "u32max", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt", "i32min", ZT_JSON_NO_ERROR, "-2147483648"},
        GetterCase{"getInt", "e", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt", "s", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt", "t", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt", "missing", ZT_JSON_NOT_FOUND, "unset"},
        GetterCase{"getUint", "int", ZT_JSON_NO_ERROR, "2"},
        GetterCase{"getUint", "neg", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getUint", "u32max", ZT_JSON_NO_ERROR, "4294967295"},
        GetterCase{"getUint", "big", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getInt64", "big", ZT_JSON_NO_ERROR, "9007199254740993"},
        GetterCase{"getInt64", "i64min", ZT_JSON_NO_ERROR, "-9223372036854775808"},
        GetterCase{"getInt64", "u64max", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getUint64", "u64max", ZT_JSON_NO_ERROR, "18446744073709551615"},
        GetterCase{"getUint64", "neg", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getUint64", "dbl", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getDouble", "int", ZT_JSON_NO_ERROR, "2"}, GetterCase{"getDouble", "dbl", ZT_JSON_NO_ERROR, "2"},
        GetterCase{"getDouble", "big", ZT_JSON_NO_ERROR, "9007199254740992"},
        GetterCase{"getDouble", "u64max", ZT_JSON_NO_ERROR, "1.8446744073709552e+19"},
        GetterCase{"getDouble", "e", ZT_JSON_NO_ERROR, "100"},
        GetterCase{"getDouble", "s", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getDouble", "n", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getFloat", "dbl", ZT_JSON_NO_ERROR, "2"}, GetterCase{"getFloat", "neg", ZT_JSON_NO_ERROR, "-1"},
        GetterCase{"getFloat", "o", ZT_JSON_SYNTAX_ERROR, "unset"}, GetterCase{"getBool", "t", ZT_JSON_NO_ERROR, "1"},
        GetterCase{"getBool", "f", ZT_JSON_NO_ERROR, "0"}, GetterCase{"getBool", "int", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getBool", "zero", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getBoolInt", "t", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getBoolInt", "int", ZT_JSON_NO_ERROR, "1"}, GetterCase{"getBoolInt", "zero", ZT_JSON_NO_ERROR, "0"},
        GetterCase{"getBoolInt", "dbl", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getString", "s", ZT_JSON_NO_ERROR, "text"},
        GetterCase{"getString", "nul", ZT_JSON_NO_ERROR, "ab"},  // up to the first zero byte
        GetterCase{"getString", "int", ZT_JSON_SYNTAX_ERROR, "unset"},
        GetterCase{"getString", "missing", ZT_JSON_NOT_FOUND, "unset"}));

// A root that is an array, null or a string has no members, so a lookup reports NOT_FOUND and the
// output keeps its 5.
TEST(JsonGettersOnOtherRoots, FindNothingInAValueThatIsNotAnObject) {
    for (const char* text : {"[1]", "null", "\"int\""}) {
        ZT_JSON json;
        ASSERT_EQ(json.readJSONStr(U(text)), ZT_JSON_NO_ERROR);
        int32_t v = 5;
        EXPECT_EQ(json.getInt(json.getRoot(), U("int"), v), ZT_JSON_NOT_FOUND) << text;
        EXPECT_EQ(v, 5);
    }
    // A document never read has a null root, and lookups on it report NOT_FOUND as well.
    ZT_JSON empty;  // root null before any read
    ztUtf8String s;
    EXPECT_EQ(empty.getString(empty.getRoot(), U("x"), s), ZT_JSON_NOT_FOUND);
}

TEST(JsonMoves, GetJSONObjectMovesTheMemberOutBeforeTheTypeTest) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("{\"o\":{\"k\":7},\"s\":\"str\",\"a\":[1,2]}")), ZT_JSON_NO_ERROR);
    Value& root = json.getRoot();
    Value out;
    // getJSONObject moves the member out: out owns {"k":7} and the root keeps a null in its place.
    ASSERT_EQ(json.getJSONObject(root, U("o"), out), ZT_JSON_NO_ERROR);
    int32_t k = 0;
    EXPECT_EQ(json.getInt(out, U("k"), k), ZT_JSON_NO_ERROR);
    EXPECT_EQ(k, 7);
    EXPECT_TRUE(root["o"].IsNull());
    Value again;
    // The member still exists, so the code is SYNTAX_ERROR for its null value, not NOT_FOUND.
    EXPECT_EQ(json.getJSONObject(root, U("o"), again), ZT_JSON_SYNTAX_ERROR);  // null now

    Value stolen;
    // The string is moved into stolen before the type test fails, so the document loses it even
    // though the call reports an error.
    EXPECT_EQ(json.getJSONObject(root, U("s"), stolen), ZT_JSON_SYNTAX_ERROR);
    ASSERT_TRUE(stolen.IsString());
    EXPECT_STREQ(stolen.GetString(), "str");
    EXPECT_TRUE(root["s"].IsNull());

    Value array;
    // getJSONArray moves the array out the same way, leaving null behind.
    EXPECT_EQ(json.getJSONArray(root, U("a"), array), ZT_JSON_NO_ERROR);
    EXPECT_EQ(array.Size(), 2u);
    EXPECT_TRUE(root["a"].IsNull());
    Value none;
    EXPECT_EQ(json.getJSONArray(root, U("missing"), none), ZT_JSON_NOT_FOUND);
}

TEST(JsonArrays, ConvertElementByElementAndStopAtTheFirstWrongOne) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("{\"mixed\":[1.5,2,3.5],\"floats\":[1.5,-0.25],\"huge\":[1.0,1e39],"
                                 "\"uints\":[0,4294967295,-1],\"ints\":[-3,4,5.0],\"strs\":[\"a\",\"b\",3],"
                                 "\"empty\":[],\"notArray\":{}}")),
              ZT_JSON_NO_ERROR);
    const Value& root = json.getRoot();

    // f starts with a stale 9; the results below hold only what this call converted, so the vector
    // is cleared before filling.
    std::vector<float> f{9};
    // Unlike getFloat, which accepts the integer -1, getFloatArray stops at the integer 2 and
    // keeps only 1.5.
    EXPECT_EQ(json.getFloatArray(root, U("mixed"), f), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(f, std::vector<float>{1.5f});
    EXPECT_EQ(json.getFloatArray(root, U("floats"), f), ZT_JSON_NO_ERROR);
    EXPECT_EQ(f, (std::vector<float>{1.5f, -0.25f}));
    // 1e39 is beyond the float range, so conversion stops after 1.0.
    EXPECT_EQ(json.getFloatArray(root, U("huge"), f), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(f, std::vector<float>{1.0f});

    std::vector<uint32_t> u;
    EXPECT_EQ(json.getUintArray(root, U("uints"), u), ZT_JSON_SYNTAX_ERROR);
    // -1 stops the unsigned conversion after the two valid elements, 4294967295 included.
    EXPECT_EQ(u, (std::vector<uint32_t>{0, 4294967295u}));

    std::vector<int32_t> i;
    EXPECT_EQ(json.getIntArray(root, U("ints"), i), ZT_JSON_SYNTAX_ERROR);
    // 5.0 is stored as a double, so integer conversion stops after -3 and 4.
    EXPECT_EQ(i, (std::vector<int32_t>{-3, 4}));

    std::vector<ztUtf8String> s;
    EXPECT_EQ(json.getStringArray(root, U("strs"), s), ZT_JSON_SYNTAX_ERROR);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].Str(), "b");

    i = {1, 2};
    // An empty array succeeds and clears the stale {1, 2}.
    EXPECT_EQ(json.getIntArray(root, U("empty"), i), ZT_JSON_NO_ERROR);
    EXPECT_TRUE(i.empty());

    i = {1, 2};
    // A member that is not an array fails before the output is cleared.
    EXPECT_EQ(json.getIntArray(root, U("notArray"), i), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(i.size(), 2u);  // not an array: the output is not touched
    EXPECT_EQ(json.getIntArray(root, U("missing"), i), ZT_JSON_NOT_FOUND);
    EXPECT_EQ(i.size(), 2u);
}

TEST(JsonFirstMember, ReadsTheFirstValueWhateverItsName) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("{\"z\":-4,\"a\":\"x\"}")), ZT_JSON_NO_ERROR);
    int32_t i = 0;
    // The first member is "z" with -4, whatever name follows in the text.
    EXPECT_EQ(json.getFirstInt(json.getRoot(), i), ZT_JSON_NO_ERROR);
    EXPECT_EQ(i, -4);
    uint32_t u = 0;
    // -4 has no unsigned form, so the first member fails getFirstUint while getFirstInt and
    // getFirstFloat accept it.
    EXPECT_EQ(json.getFirstUint(json.getRoot(), u), ZT_JSON_SYNTAX_ERROR);
    float f = 0;
    EXPECT_EQ(json.getFirstFloat(json.getRoot(), f), ZT_JSON_NO_ERROR);
    EXPECT_EQ(f, -4.0f);

    ASSERT_EQ(json.readJSONStr(U("{}")), ZT_JSON_NO_ERROR);
    // An object without members reports SYNTAX_ERROR here, not NOT_FOUND.
    EXPECT_EQ(json.getFirstInt(json.getRoot(), i), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(json.getFirstFloat(json.getRoot(), f), ZT_JSON_SYNTAX_ERROR);
}

// ---- Iteration -----------------------------------------------------------------------------------

TEST(JsonIteration, OverMembers) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("{\"a\":\"x\",\"b\":{\"k\":1},\"c\":[1],\"d\":2}")), ZT_JSON_NO_ERROR);
    Value& root = json.getRoot();
    ZT_JSON::MemberIterator it;
    // The iterator starts on the first member, "a".
    json.getObjectIterator(root, it);
    ztUtf8String key, text;
    EXPECT_EQ(json.getKeyAndStringFromObjectIterator(it, key, text), ZT_JSON_NO_ERROR);
    EXPECT_EQ(key.Str(), "a");
    EXPECT_EQ(text.Str(), "x");
    Value out;
    // "a" holds a string, so the object getter refuses it and the iterator stays on "a".
    EXPECT_EQ(json.getKeyAndObjectFromObjectIterator(it, key, out), ZT_JSON_SYNTAX_ERROR);

    EXPECT_EQ(json.objectIteratorNext(root, it), ZT_JSON_NO_ERROR);
    // The object is moved out through the iterator; unlike getJSONObject, the member is left an
    // empty object, not null.
    EXPECT_EQ(json.getKeyAndObjectFromObjectIterator(it, key, out), ZT_JSON_NO_ERROR);
    EXPECT_EQ(key.Str(), "b");
    EXPECT_TRUE(out.IsObject() && out.HasMember("k"));
    EXPECT_TRUE(root["b"].IsObject() && root["b"].ObjectEmpty());  // left an empty object

    EXPECT_EQ(json.objectIteratorNext(root, it), ZT_JSON_NO_ERROR);
    Value arr;
    // The array member "c" is likewise emptied in place.
    EXPECT_EQ(json.getKeyAndArrayFromObjectIterator(it, key, arr), ZT_JSON_NO_ERROR);
    EXPECT_EQ(arr.Size(), 1u);
    EXPECT_TRUE(root["c"].IsArray() && root["c"].Empty());
    // The current member is still "c", an array, so the string getter fails.
    EXPECT_EQ(json.getKeyAndStringFromObjectIterator(it, key, text), ZT_JSON_SYNTAX_ERROR);

    EXPECT_EQ(json.objectIteratorNext(root, it), ZT_JSON_NO_ERROR);
    EXPECT_FALSE(json.isObjectIteratorEnded(root, it));
    // Stepping from the last member "d" onto the end still returns NO_ERROR; only a step from the
    // end reports NOT_FOUND.
    EXPECT_EQ(json.objectIteratorNext(root, it), ZT_JSON_NO_ERROR);  // reaching the end is still 0
    EXPECT_TRUE(json.isObjectIteratorEnded(root, it));
    EXPECT_EQ(json.objectIteratorNext(root, it), ZT_JSON_NOT_FOUND);
}

TEST(JsonIteration, OverElements) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("[\"s\",5,{\"k\":1},2.5]")), ZT_JSON_NO_ERROR);
    Value& root = json.getRoot();
    // getArrayIterator sets this position to the first element.
    ZT_JSON::ArrayPosition pos = nullptr;
    json.getArrayIterator(root, pos);
    ztUtf8String text;
    int32_t i = 0;
    Value obj;
    EXPECT_EQ(json.getStringOnIterator(pos, text), ZT_JSON_NO_ERROR);
    EXPECT_EQ(text.Str(), "s");
    // The element "s" is a string, so the int getter refuses it without moving the position.
    EXPECT_EQ(json.getIntOnIterator(pos, i), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(json.arrayIteratorNextValue(root, pos), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getIntOnIterator(pos, i), ZT_JSON_NO_ERROR);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(json.arrayIteratorNextValue(root, pos), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getObjectOnIterator(pos, obj), ZT_JSON_NO_ERROR);
    EXPECT_TRUE(obj.HasMember("k"));
    // getObjectOnIterator moves the element out and leaves an empty object at index 2.
    EXPECT_TRUE(root[2].IsObject() && root[2].ObjectEmpty());
    EXPECT_EQ(json.arrayIteratorNextValue(root, pos), ZT_JSON_NO_ERROR);
    // 2.5 is a double, refused by both the int and the object getter.
    EXPECT_EQ(json.getIntOnIterator(pos, i), ZT_JSON_SYNTAX_ERROR);
    EXPECT_EQ(json.getObjectOnIterator(pos, obj), ZT_JSON_SYNTAX_ERROR);
    EXPECT_FALSE(json.isArrayIteratorEnded(root, pos));
    EXPECT_EQ(json.arrayIteratorNextValue(root, pos), ZT_JSON_NO_ERROR);
    EXPECT_TRUE(json.isArrayIteratorEnded(root, pos));
    EXPECT_EQ(json.arrayIteratorNextValue(root, pos), ZT_JSON_NOT_FOUND);

    ASSERT_EQ(json.readJSONStr(U("[]")), ZT_JSON_NO_ERROR);
    json.getArrayIterator(json.getRoot(), pos);
    // The position of an empty array is at its end at once.
    EXPECT_TRUE(json.isArrayIteratorEnded(json.getRoot(), pos));
}

// ---- Building and writing ------------------------------------------------------------------------

TEST(JsonBuild, EveryBuilderAndTheCompactText) {
    ZT_JSON json;
    // Before any read or init the root is null, written as "null".
    EXPECT_EQ(json.generateJsonFinalString().Str(), "null");
    // true makes the root an empty object; false, further down, an empty array.
    json.initEmptyJSON(true);
    Value& root = json.getRoot();
    json.addBoolToObject(root, U("b"), true);
    json.addIntToObject(root, U("i"), -3);
    json.addUintToObject(root, U("u"), 4294967295u);
    json.addInt64ToObject(root, U("i64"), -9007199254740993LL);
    json.addUint64ToObject(root, U("u64"), std::numeric_limits<uint64_t>::max());
    json.addDoubleToObject(root, U("d"), 0.5);
    // The float 0.1f is written as the double it widens to, 0.10000000149011612.
    json.addFloatToObject(root, U("f"), 0.1f);  // widened: shows the float's own value
    // The zero byte cuts the value to "ab".
    json.addStringToObject(root, U("s"), ztUtf8String(std::string("ab\0cd", 5)));
    json.addStringUTF8ToObject(root, U("s8"), U("\xC3\xA9"));
    // Whole floats keep a decimal point: 2.0f is written "2.0".
    json.addFloatArrayToObject(root, U("fa"), {1.5f, 2.0f});
    json.addDoubleArrayToObject(root, U("da"), {0.25});
    json.addUintArrayToObject(root, U("ua"), {1, 2});
    json.addIntArrayToObject(root, U("ia"), {-1});
    json.addStringArrayToObject(root, U("sa"), {U("x"), U("y")});
    json.addStringUTF8ArrayToObject(root, U("sa8"), {U("z")});

    Value child;
    json.createEmptyObject(child);
    json.addIntToObject(child, U("k"), 1);
    // The child is moved into the root and left null.
    json.addObjectToObject(root, U("o"), child);
    EXPECT_TRUE(child.IsNull());

    Value list;
    json.createEmptyArray(list);
    Value element;
    json.createEmptyObject(element);
    json.addObjectToArray(list, element);
    EXPECT_TRUE(element.IsNull());
    // The whole int64 list becomes a single element of list, a nested array after the object.
    json.addInt64ArrayToArray(list, {-1, 9007199254740993LL});
    json.addArrayToObject(root, U("l"), list);
    EXPECT_TRUE(list.IsNull());

    std::vector<Value> objects(2);
    json.createEmptyObject(objects[0]);
    json.createEmptyArray(objects[1]);
    // Each element of the vector is moved out, leaving both null.
    json.addObjectArrayToObject(root, U("oa"), objects);
    EXPECT_TRUE(objects[0].IsNull() && objects[1].IsNull());

    // Members come out in the order they were added, without blanks.
    EXPECT_EQ(json.generateJsonFinalString().Str(),
              "{\"b\":true,\"i\":-3,\"u\":4294967295,\"i64\":-9007199254740993,\"u64\":18446744073709551615,"
              "\"d\":0.5,\"f\":0.10000000149011612,\"s\":\"ab\",\"s8\":\"\xC3\xA9\",\"fa\":[1.5,2.0],"
              "\"da\":[0.25],\"ua\":[1,2],\"ia\":[-1],\"sa\":[\"x\",\"y\"],\"sa8\":[\"z\"],\"o\":{\"k\":1},"
              "\"l\":[{},[-1,9007199254740993]],\"oa\":[{},[]]}");

    json.initEmptyJSON(false);
    EXPECT_EQ(json.generateJsonFinalString().Str(), "[]");
}

TEST(JsonBuild, DuplicateNamesAreAppendedAndTheFirstIsFound) {
    ZT_JSON json;
    json.initEmptyJSON(true);
    json.addIntToObject(json.getRoot(), U("n"), 1);
    // A second add with the same name appends another member rather than replacing the first.
    json.addIntToObject(json.getRoot(), U("n"), 2);
    int32_t v = 0;
    EXPECT_EQ(json.getInt(json.getRoot(), U("n"), v), ZT_JSON_NO_ERROR);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(json.generateJsonFinalString().Str(), "{\"n\":1,\"n\":2}");
}

TEST(JsonBuild, RemoveMemberMovesTheLastMemberIntoItsPlace) {
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(U("{\"first\":1,\"second\":2,\"third\":3}")), ZT_JSON_NO_ERROR);
    // The last member "third" moves into the freed first place, so the order becomes third,
    // second.
    EXPECT_TRUE(json.removeMemberFromObject(json.getRoot(), U("first")));
    EXPECT_EQ(Keys(json.getRoot()), (std::vector<std::string>{"third", "second"}));
    // Removing a name no longer present returns false.
    EXPECT_FALSE(json.removeMemberFromObject(json.getRoot(), U("first")));
    EXPECT_TRUE(json.removeMemberFromObject(json.getRoot(), U("second")));
    EXPECT_EQ(Keys(json.getRoot()), (std::vector<std::string>{"third"}));
}

// ---- Files ---------------------------------------------------------------------------------------

TEST(JsonFiles, WriteIsPrettyWithFourBlanksAndReadsBack) {
    zttest::ScratchFolder dir;
    ASSERT_TRUE(dir.Ok());
    ZT_JSON json;
    json.initEmptyJSON(true);
    json.addIntToObject(json.getRoot(), U("a"), 1);
    json.addIntArrayToObject(json.getRoot(), U("b"), {2});
    // Longer old content shows the write replaces the file rather than leaving a tail of the old
    // text after the new.
    zttest::WriteText(dir / "out.json", "previous content that is longer");
    ASSERT_EQ(json.writeJSONFile(ztUtf8String(dir / "out.json")), ZT_JSON_NO_ERROR);
    // Four blanks per level, one member or element per line, no trailing line feed.
    EXPECT_EQ(zttest::ReadText(dir / "out.json"), "{\n    \"a\": 1,\n    \"b\": [\n        2\n    ]\n}");

    ZT_JSON back;
    ASSERT_EQ(back.readJSONFile(ztUtf8String(dir / "out.json")), ZT_JSON_NO_ERROR);
    // The pretty file reads back to the same compact text.
    EXPECT_EQ(back.generateJsonFinalString().Str(), "{\"a\":1,\"b\":[2]}");
}

TEST(JsonFiles, ErrorCodes) {
    zttest::ScratchFolder dir;
    ASSERT_TRUE(dir.Ok());
    ZT_JSON json;
    // A path that does not exist gives NOT_FOUND; a file that exists but is cut off gives
    // SYNTAX_ERROR.
    EXPECT_EQ(json.readJSONFile(ztUtf8String(dir / "missing.json")), ZT_JSON_NOT_FOUND);
    zttest::WriteText(dir / "bad.json", "{\"a\":");
    EXPECT_EQ(json.readJSONFile(ztUtf8String(dir / "bad.json")), ZT_JSON_SYNTAX_ERROR);
    // A folder opens but holds no text: a syntax error like an empty file.
    fs::create_directory(dir / "folder.json");
    // The failed read also clears the root.
    EXPECT_EQ(json.readJSONFile(ztUtf8String(dir / "folder.json")), ZT_JSON_SYNTAX_ERROR);
    EXPECT_TRUE(json.getRoot().IsNull());

    json.initEmptyJSON(true);
    // The parent folders do not exist, so the write fails.
    EXPECT_EQ(json.writeJSONFile(ztUtf8String(dir / "no/such/folder.json")), ZT_JSON_WRITE_ERROR);
    if (fs::exists("/dev/full")) {
        // The disk is full: the text never arrives, which must not pass for success.
        EXPECT_EQ(json.writeJSONFile(U("/dev/full")), ZT_JSON_WRITE_ERROR);
    }

    const std::string secret = dir / "secret.json";
    zttest::WriteText(secret, "{}");
    // Mode 0000 denies reading, but a privileged process can read it anyway; the read therefore
    // runs in an unprivileged child.
    chmod(secret.c_str(), 0000);
    std::string why;
    const auto out = zttest::RunUnprivileged(
        [&] {
            ZT_JSON j;
            return std::to_string(j.readJSONFile(ztUtf8String(secret)));
        },
        why);
    // Without a way to drop privileges the check cannot be made, so the test is skipped with the
    // reason.
    if (!out) GTEST_SKIP() << why;
    // 3 is the reading error, "Error Reading" in the message table below.
    EXPECT_EQ(*out, "3");
}

// Files in dir, apart from the ones named.
std::vector<std::string> Entries(const fs::path& dir) {
    // Every entry of dir, sorted, so a stray temporary file next to the target shows in the
    // comparisons.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted so the comparison does not depend on the order the folder lists its entries.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(JsonFiles, AFailedWriteLeavesTheOldFileAsItWas) {
    zttest::ScratchFolder dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir / "settings.json";
    const std::string old = "{\"valid\": true}";

    // A value the writer refuses: the text would be cut short.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        zttest::WriteText(path, old);
        ZT_JSON json;
        json.initEmptyJSON(true);
        // NaN and the infinities have no JSON form, so the writer must refuse the document.
        json.addDoubleToObject(json.getRoot(), U("n"), bad);
        EXPECT_EQ(json.writeJSONFile(ztUtf8String(path)), ZT_JSON_WRITE_ERROR) << bad;
        EXPECT_EQ(zttest::ReadText(path), old) << bad;
        // No leftover file beside settings.json: the refused write left nothing behind.
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"settings.json"}) << bad;
    }

    // The file system refuses the text half-way (a file size limit, as a full disk would): in a child,
    // since the limit is the process's.
    zttest::WriteText(path, old);
    // The limit set below is per process, so it goes in a child to leave the test process
    // unaffected.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignored so that passing the limit makes the write fail with an error instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        // 1024 bytes, while the 8192-character string makes the text much longer, so the write
        // fails partway.
        const rlimit limit = {1024, 1024};
        // Exit code 100 if the limit cannot be set, which the status check below does not accept.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        ZT_JSON json;
        json.initEmptyJSON(true);
        json.addStringToObject(json.getRoot(), U("long"), ztUtf8String(std::string(8192, 'x')));
        // The error code becomes the exit status for the parent to compare.
        _exit(json.writeJSONFile(ztUtf8String(path)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must exit normally; death by a signal would mean SIGXFSZ was not ignored.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ZT_JSON_WRITE_ERROR);
    EXPECT_EQ(zttest::ReadText(path), old);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"settings.json"});
}

TEST(JsonFiles, AWriteKeepsTheFilesModeAndTheLinkToIt) {
    zttest::ScratchFolder dir;
    ASSERT_TRUE(dir.Ok());
    const std::string real = dir / "real.json";
    zttest::WriteText(real, "{\"old\": 1}");
    chmod(real.c_str(), 0640);
    // A relative link, resolved inside dir.
    fs::create_symlink("real.json", dir / "link.json");
    ZT_JSON json;
    json.initEmptyJSON(true);
    json.addIntToObject(json.getRoot(), U("a"), 1);
    ASSERT_EQ(json.writeJSONFile(ztUtf8String(dir / "link.json")), ZT_JSON_NO_ERROR);
    // The link survives the write, so the new text goes to the file it points to.
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(zttest::ReadText(real), "{\n    \"a\": 1\n}");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The permission bits 0640 set before the write are still on the target.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the link and its target remain: no temporary file is left.
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(JsonMessages, OneTextPerCode) {
    struct Case {
        int code;
        const char* text;
    };
    // Codes 0 to 4 each have their own text; 5, 7 and -1 all get the fallback text.
    const Case cases[] = {{0, "No Error"},
                          {1, "Error JSON Syntax"},
                          {2, "Not Found"},
                          {3, "Error Reading"},
                          {4, "Error Writing"},
                          {5, "Unexpected Json Error"},
                          {7, "Unexpected Json Error"},
                          {-1, "Unexpected Json Error"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZT_JSON::getJsonErrMsg(static_cast<ZT_JSON_ERR>(c.code)).Str(), c.text) << c.code;
    }
    // One signed byte, so -1 converts to the type and lands on the fallback text.
    static_assert(sizeof(ZT_JSON_ERR) == 1, "a signed 8-bit code");
    static_assert(std::is_signed<std::underlying_type_t<ZT_JSON_ERR>>::value, "a signed 8-bit code");
}

TEST(JsonDocument, KindChecksAndReuse) {
    ZT_JSON json;
    // The same ZT_JSON is reused below to show a second read replaces the first.
    ASSERT_EQ(json.readJSONStr(U("{\"a\":[1]}")), ZT_JSON_NO_ERROR);
    EXPECT_TRUE(ZT_JSON::isObject(json.getRoot()));
    EXPECT_FALSE(ZT_JSON::isArray(json.getRoot()));
    EXPECT_TRUE(ZT_JSON::isArray(json.getRoot()["a"]));
    // Reading again replaces the document.
    ASSERT_EQ(json.readJSONStr(U("[true]")), ZT_JSON_NO_ERROR);
    EXPECT_TRUE(ZT_JSON::isArray(json.getRoot()));
    EXPECT_EQ(json.generateJsonFinalString().Str(), "[true]");
}

}  // namespace

namespace {

TEST(JsonDocument, OwnPoolOfFixedChunksReleasedWhenReplaced) {
    ZT_JSON json;
    // Capacity is 0 until a value first needs memory from the pool.
    EXPECT_EQ(json.getAllocator().Capacity(), 0u);  // nothing taken before the first value
    // One string long enough to be copied takes exactly one chunk.
    ASSERT_EQ(json.readJSONStr(U("{\"a\":\"a string long enough to be copied\"}")), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getAllocator().Capacity(), ZT_JSON::kPoolChunkSize);
    EXPECT_EQ(ZT_JSON::kPoolChunkSize, 65536u);
    EXPECT_EQ(ZT_JSON::kParseStackCapacity, 1024u);

    // A value bigger than a chunk gets a chunk of its own.
    std::string big = "[\"" + std::string(100000, 'x') + "\"]";
    // A 100000-character string does not fit a 65536-byte chunk, so the pool holds more than
    // 100000 bytes.
    ASSERT_EQ(json.readJSONStr(ztUtf8String(big)), ZT_JSON_NO_ERROR);
    EXPECT_GT(json.getAllocator().Capacity(), 100000u);

    // initEmptyJSON starts a new pool, dropping the chunks of the previous document.
    json.initEmptyJSON(true);
    EXPECT_EQ(json.getAllocator().Capacity(), 0u);  // a new pool: the old one is gone
    json.addIntToObject(json.getRoot(), U("k"), 1);
    // The first member added takes a single chunk again.
    EXPECT_EQ(json.getAllocator().Capacity(), ZT_JSON::kPoolChunkSize);
}

}  // namespace
