/*
 * Wraps a rapidjson document, which allocates from a pool it owns, behind typed getters, iterators
 * and builders that report through ZT_JSON_ERR codes. Text comes in through readJSONFile or
 * readJSONStr: line breaks and tabs are removed, and the text is parsed with a handler that limits
 * nesting depth; a failed parse leaves a null root. Getters look members up by name, and the
 * object and array getters move the found value out. Builders copy keys and strings into the
 * document's allocator. writeJSONFile serializes with the pretty writer and, for a regular file,
 * replaces it through a temporary file and a rename.
 */
#include "Utils/ztJSON.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "FileSystem/ztFileSystem.h"

namespace {

using Value = ZT_JSON::Value;

// A number as double: a double as is, else its integer value by the narrowest class that holds it.
double numberToDouble(const Value& v) {
    // Tests run from narrowest to widest. 5 is Int; 3000000000 fails Int but is Uint; a negative
    // below the int32 range is Int64. Only a number above the int64 range reaches the last line.
    // Integers beyond 2^53 lose precision as a double.
    if (v.IsDouble()) return v.GetDouble();
    if (v.IsInt()) return static_cast<double>(v.GetInt());
    if (v.IsUint()) return static_cast<double>(v.GetUint());
    if (v.IsInt64()) return static_cast<double>(v.GetInt64());
    return static_cast<double>(v.GetUint64());
}

// The bound getFloatArray tests against: a double outside ±kFloatMax is refused rather than cast
// to float.
constexpr double kFloatMax = 3.4028234e38;

// Strings handed to the document stop at their first zero byte.
rapidjson::SizeType cLength(const ztUtf8String& s) { return static_cast<rapidjson::SizeType>(std::strlen(s.c_str())); }

// Hands the parser's events to the document and stops the parse once objects and arrays nest deeper
// than ZT_JSON::kMaxDepth: rapidjson's writers and value copies recurse once per level, so a parsed
// document must stay shallow enough for them.
class DepthLimit {
public:
    using Ch = char;
    explicit DepthLimit(ZT_JSON::Document& doc) : m_doc(doc) {}

    bool Null() { return m_doc.Null(); }
    bool Bool(bool b) { return m_doc.Bool(b); }
    bool Int(int i) { return m_doc.Int(i); }
    bool Uint(unsigned u) { return m_doc.Uint(u); }
    bool Int64(int64_t i) { return m_doc.Int64(i); }
    bool Uint64(uint64_t u) { return m_doc.Uint64(u); }
    bool Double(double d) { return m_doc.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.String(s, n, copy); }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.Key(s, n, copy); }
    // enter runs first, so this level is counted before the document sees it. Once the count
    // exceeds kMaxDepth, the false return makes the reader stop with an error.
    bool StartObject() { return enter() && m_doc.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // An end event only follows a start that was accepted, so the count never drops below
        // zero.
        --m_depth;
        return m_doc.EndObject(members);
    }
    bool StartArray() { return enter() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --m_depth;
        return m_doc.EndArray(elements);
    }

private:
    // With kMaxDepth = N, the N-th nested open brings the depth to N and passes; the next one
    // fails.
    bool enter() { return ++m_depth <= ZT_JSON::kMaxDepth; }

    ZT_JSON::Document& m_doc;
    // Objects and arrays are counted together: in [{"a":[1]}] the inner array is at depth 3.
    size_t m_depth = 0;
};

// Writes all of data to fd; false at the first failure.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than it was asked for, so the loop moves on by n and writes
        // the rest. A call cut off by a signal before writing anything (EINTR) is simply repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Puts data in place of the regular file target (or creates it) in one step: the text goes to a new
// file in the same folder, which replaces target by rename only once it is written whole and on
// disk. A failure leaves target as it was. old is target's status when it exists: its mode and
// owner go to the new file.
bool replaceFile(const std::string& target, const struct stat* old, const char* data, size_t size) {
    // Static and atomic, so concurrent writers in one process get different numbers; the pid keeps
    // different processes apart.
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    // A target with no slash lives in the current folder. For "/x" the folder is empty and the
    // temp name starts "/.ztjson-", which is in the root.
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists. On EEXIST the next number is tried, up to 100
    // times; any other error, such as a missing folder or no permission, gives up at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = folder + "/.ztjson-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    // Without old, the new file keeps mode 0666 narrowed by the process umask.
    if (old != nullptr) {
        // Best effort: keeping another user's ownership needs root, and the text matters more.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Left with the writer's ownership.
        }
        // The permission bits are copied together with the set-id and sticky bits. Unlike the
        // chown above, a failure here abandons the write.
        ok = ::fchmod(fd, old->st_mode & 07777) == 0;
    }
    // fsync comes before the rename, so the target name never points at text that is not yet on
    // disk.
    ok = ok && writeAll(fd, data, size) && ::fsync(fd) == 0;
    // close is always called, even after a failure, and its own error counts, since some file
    // systems report a failed write only at close.
    ok = ::close(fd) == 0 && ok;
    // The temp file is in the target's folder, so the rename stays within one file system and
    // swaps the name in one step.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    // On any failure the temp file is removed, and target was never touched.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// What is not a regular file (a device, a pipe, a link to nowhere) is written in place: it cannot be
// replaced by a rename.
bool writeInPlace(const ztUtf8String& path, const char* data, size_t size) {
    std::ofstream out;
    // trunc empties the target as soon as it opens, so a later failure leaves it empty or partly
    // written.
    ztFileSystem::getStream(out, path, std::ios_base::trunc);
    if (!out.is_open()) return false;
    out.write(data, static_cast<std::streamsize>(size));
    // Flushed before the test so that a full disk is seen here and not lost at close.
    out.flush();
    const bool good = out.good();
    out.close();
    return good;
}

}  // namespace

bool ZT_JSON::parseDocument(Document& doc, const char* text, size_t size) {
    bool parsed = false;
    // Populate runs this generator against the document, and the reader's events build the new
    // root through DepthLimit.
    auto generator = [&](Document& target) {
        rapidjson::MemoryStream ms(text, size);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
        DepthLimit handler(target);
        // Iterative: the parser keeps its own nesting on the heap, not on the call stack.
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(is, handler).IsError();
        // The stream reads a zero byte as its end: one inside the text leaves the rest unread, and
        // that text is not one JSON value.
        parsed = parsed && is.Tell() == size;
        return parsed;
    };
    // Populate takes the new root only when the generator returns true. The trailing size check
    // therefore also decides whether the old root is replaced.
    doc.Populate(generator);
    return parsed;
}

// The document allocates from the pool that m_pool owns; kParseStackCapacity is the starting size
// of its parse stack.
ZT_JSON::ZT_JSON() : m_pool(new Allocator(kPoolChunkSize)), m_doc(m_pool.get(), kParseStackCapacity) {}

ztUtf8String ZT_JSON::getJsonErrMsg(const ZT_JSON_ERR& err) {
    switch (err) {
        case ZT_JSON_NO_ERROR:
            return "No Error";
        case ZT_JSON_SYNTAX_ERROR:
            return "Error JSON Syntax";
        case ZT_JSON_NOT_FOUND:
            return "Not Found";
        case ZT_JSON_READ_ERROR:
            return "Error Reading";
        case ZT_JSON_WRITE_ERROR:
            return "Error Writing";
    }
    // Reached only by a value outside the five listed codes.
    return "Unexpected Json Error";
}

// ---- The whole document --------------------------------------------------------------------------

ZT_JSON_ERR ZT_JSON::readJSONStr(const ztUtf8String& text) {
    // Line breaks and tabs go everywhere, also inside strings: a raw line break there would not parse.
    std::string bytes = text.Str();
    // For example, {"a":\n1} becomes {"a":1}, and a string written as "x<tab>y" comes back as
    // "xy".
    bytes.erase(std::remove_if(bytes.begin(), bytes.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }),
                bytes.end());
    m_text = ztUtf8String::MoveFromUtf8String(bytes);
    if (!parseDocument(m_doc, m_text.c_str(), m_text.Size())) {
        // rapidjson keeps the previous root on failure; a failed read must not look like old data.
        m_doc.SetNull();
        return ZT_JSON_SYNTAX_ERROR;
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::readJSONFile(const ztUtf8String& path) {
    std::ifstream in;
    ztFileSystem::getStream(in, path, std::ios_base::binary);
    // A stream that does not open gives NOT_FOUND when nothing exists at path, and READ_ERROR when
    // something does, such as a file without read permission.
    if (!in.is_open()) return ztFileSystem::doesFilepathExist(path) ? ZT_JSON_READ_ERROR : ZT_JSON_NOT_FOUND;
    std::string data;
    // A folder opens but has no bytes to read: it is read as an empty text, which does not parse.
    if (ztFileSystem::isFolderPath(path)) return readJSONStr(ztUtf8String());
    // Reads in 64 KiB blocks. The last short read sets eof and fail, but gcount still counts the
    // bytes it got, so they are appended before the loop ends.
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        data.append(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // Only bad marks a real read failure; the eof and fail flags at the end of the file are
    // expected.
    if (in.bad()) return ZT_JSON_READ_ERROR;
    return readJSONStr(ztUtf8String::MoveFromUtf8String(data));
}

ZT_JSON_ERR ZT_JSON::writeJSONFile(const ztUtf8String& path) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // A value the writer refuses (NaN, infinity) leaves a cut text: the file is not touched.
    if (!m_doc.Accept(writer)) return ZT_JSON_WRITE_ERROR;
    const char* data = buffer.GetString();
    const size_t size = buffer.GetSize();

    // A regular file (through a link too) or a new one is replaced whole or not at all.
    const std::string name = path.Str();
    struct stat st {};
    // stat follows links, so st describes what a link finally names.
    const bool exists = ::stat(name.c_str(), &st) == 0;
    // errno is read here, before lstat can change it. Only ENOENT counts as missing; any other
    // stat failure, such as EACCES, ends up in writeInPlace.
    const bool missing = !exists && errno == ENOENT;
    struct stat lst {};
    // lstat does not follow links, so this tells a link apart from what it names.
    const bool isLink = ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    bool ok = false;
    // For a link, realpath finds the file it names, and that file is replaced while the link
    // stays. Renaming over the link's own path would turn it into a plain file.
    if (exists && S_ISREG(st.st_mode)) {
        char* real = isLink ? ::realpath(name.c_str(), nullptr) : nullptr;
        // A link whose realpath fails is not written, and the call reports WRITE_ERROR.
        ok = (!isLink || real != nullptr) && replaceFile(real ? std::string(real) : name, &st, data, size);
        std::free(real);
    } else if (missing && !isLink) {
        ok = replaceFile(name, nullptr, data, size);
    } else {
        ok = writeInPlace(path, data, size);
    }
    return ok ? ZT_JSON_NO_ERROR : ZT_JSON_WRITE_ERROR;
}

ztUtf8String ZT_JSON::generateJsonFinalString() {
    rapidjson::StringBuffer buffer;
    // Compact form, without the indenting of writeJSONFile. The text returned is whatever the
    // writer put into the buffer, even when Accept stops early.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    m_doc.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    return ztUtf8String::MoveFromUtf8String(text);
}

void ZT_JSON::initEmptyJSON(bool isObject) {
    std::unique_ptr<Allocator> pool(new Allocator(kPoolChunkSize));
    Document fresh(isObject ? rapidjson::kObjectType : rapidjson::kArrayType, pool.get(), kParseStackCapacity);
    // The new document and its pool are swapped in together, so m_doc only ever allocates from the
    // pool held in m_pool.
    m_doc.Swap(fresh);
    m_pool.swap(pool);
    // On return the swapped-out document (in `fresh`) is destroyed before the pool it allocated from (in `pool`).
}

// ---- Getters by member name ----------------------------------------------------------------------

const Value* ZT_JSON::findMember(const Value& object, const ztUtf8String& name) const {
    if (!object.IsObject()) return nullptr;
    // StringRef points at name's bytes without copying and lasts only for this lookup. It uses the
    // full byte size, so unlike cLength a name with an inner zero byte is matched whole.
    const Value key(rapidjson::StringRef(name.c_str(), name.Size()));
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

Value* ZT_JSON::findMember(Value& object, const ztUtf8String& name) {
    // Forwards to the const overload and then casts const back off. The result points into object,
    // which the caller passed as non-const.
    return const_cast<Value*>(static_cast<const ZT_JSON*>(this)->findMember(static_cast<const Value&>(object), name));
}

ZT_JSON_ERR ZT_JSON::getString(const Value& object, const ztUtf8String& name, ztUtf8String& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsString()) return ZT_JSON_SYNTAX_ERROR;
    out = ztUtf8String(v->GetString());
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getFloat(const Value& object, const ztUtf8String& name, float& out) const {
    double d = 0;
    ZT_JSON_ERR err = getDouble(object, name, d);
    // out is written only on success, as with every getter here; on an error it keeps its old
    // value.
    if (err == ZT_JSON_NO_ERROR) out = static_cast<float>(d);
    return err;
}

ZT_JSON_ERR ZT_JSON::getDouble(const Value& object, const ztUtf8String& name, double& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    // IsNumber accepts integers too, and numberToDouble converts them, so "x": 3 reads as 3.0.
    if (!v->IsNumber()) return ZT_JSON_SYNTAX_ERROR;
    out = numberToDouble(*v);
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getUint(const Value& object, const ztUtf8String& name, uint32_t& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    // IsUint is false for negative numbers, for values above 4294967295 and for any double, even
    // 2.0.
    if (!v->IsUint()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetUint();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getUint64(const Value& object, const ztUtf8String& name, uint64_t& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsUint64()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetUint64();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getInt(const Value& object, const ztUtf8String& name, int32_t& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    // A value such as 3000000000 is a Uint but not an Int, so it is refused here.
    if (!v->IsInt()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetInt();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getInt64(const Value& object, const ztUtf8String& name, int64_t& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsInt64()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetInt64();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getBoolInt(const Value& object, const ztUtf8String& name, bool& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    // Only integers are accepted, so true and false are refused; 2 or -1 reads as true.
    if (!v->IsInt()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetInt() != 0;
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getBool(const Value& object, const ztUtf8String& name, bool& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsBool()) return ZT_JSON_SYNTAX_ERROR;
    out = v->GetBool();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getJSONObject(Value& object, const ztUtf8String& name, Value& out) {
    Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (v != &out) out = *v;  // moves: the member is left null
    // The type is tested on out after the assignment, so a member of another type is still moved
    // into out.
    return out.IsObject() ? ZT_JSON_NO_ERROR : ZT_JSON_SYNTAX_ERROR;
}

ZT_JSON_ERR ZT_JSON::getJSONArray(Value& object, const ztUtf8String& name, Value& out) {
    Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (v != &out) out = *v;
    return out.IsArray() ? ZT_JSON_NO_ERROR : ZT_JSON_SYNTAX_ERROR;
}

ZT_JSON_ERR ZT_JSON::getStringArray(const Value& object, const ztUtf8String& name,
                                    std::vector<ztUtf8String>& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsArray()) return ZT_JSON_SYNTAX_ERROR;
    // out is cleared first. An element of the wrong type stops the loop and leaves the strings
    // read so far in out.
    out.clear();
    for (const Value& e : v->GetArray()) {
        if (!e.IsString()) return ZT_JSON_SYNTAX_ERROR;
        out.emplace_back(e.GetString());
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getFloatArray(const Value& object, const ztUtf8String& name, std::vector<float>& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsArray()) return ZT_JSON_SYNTAX_ERROR;
    out.clear();
    for (const Value& e : v->GetArray()) {
        // IsDouble is false for integers, so [1, 2.5] is refused at the 1. addFloatArrayToObject
        // stores doubles, so its arrays read back here.
        if (!e.IsDouble()) return ZT_JSON_SYNTAX_ERROR;
        const double d = e.GetDouble();
        // Written as a negated range test, so NaN, for which both comparisons are false, is
        // refused too.
        if (!(d >= -kFloatMax && d <= kFloatMax)) return ZT_JSON_SYNTAX_ERROR;
        out.push_back(static_cast<float>(d));
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getUintArray(const Value& object, const ztUtf8String& name, std::vector<uint32_t>& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsArray()) return ZT_JSON_SYNTAX_ERROR;
    out.clear();
    for (const Value& e : v->GetArray()) {
        if (!e.IsUint()) return ZT_JSON_SYNTAX_ERROR;
        out.push_back(e.GetUint());
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getIntArray(const Value& object, const ztUtf8String& name, std::vector<int32_t>& out) const {
    const Value* v = findMember(object, name);
    if (v == nullptr) return ZT_JSON_NOT_FOUND;
    if (!v->IsArray()) return ZT_JSON_SYNTAX_ERROR;
    out.clear();
    for (const Value& e : v->GetArray()) {
        if (!e.IsInt()) return ZT_JSON_SYNTAX_ERROR;
        out.push_back(e.GetInt());
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getFirstFloat(const Value& object, float& out) const {
    // "First" means the first member in stored order: the order of the text, or of insertion.
    // removeMemberFromObject moves the last member into a removed one's place, and that changes
    // the order.
    if (!object.IsObject() || object.MemberCount() == 0) return ZT_JSON_SYNTAX_ERROR;
    const Value& v = object.MemberBegin()->value;
    if (!v.IsNumber()) return ZT_JSON_SYNTAX_ERROR;
    out = static_cast<float>(numberToDouble(v));
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getFirstUint(const Value& object, uint32_t& out) const {
    if (!object.IsObject() || object.MemberCount() == 0) return ZT_JSON_SYNTAX_ERROR;
    const Value& v = object.MemberBegin()->value;
    if (!v.IsUint()) return ZT_JSON_SYNTAX_ERROR;
    out = v.GetUint();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getFirstInt(const Value& object, int32_t& out) const {
    if (!object.IsObject() || object.MemberCount() == 0) return ZT_JSON_SYNTAX_ERROR;
    const Value& v = object.MemberBegin()->value;
    if (!v.IsInt()) return ZT_JSON_SYNTAX_ERROR;
    out = v.GetInt();
    return ZT_JSON_NO_ERROR;
}

// ---- Iteration -----------------------------------------------------------------------------------

void ZT_JSON::getObjectIterator(Value& object, MemberIterator& it) const { it = object.MemberBegin(); }

bool ZT_JSON::isObjectIteratorEnded(Value& object, const MemberIterator& it) const { return it == object.MemberEnd(); }

ZT_JSON_ERR ZT_JSON::objectIteratorNext(Value& object, MemberIterator& it) const {
    // At the end, the iterator is left where it is and NOT_FOUND is returned. A loop can therefore
    // test either this result or isObjectIteratorEnded.
    if (it == object.MemberEnd()) return ZT_JSON_NOT_FOUND;
    ++it;
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getKeyAndStringFromObjectIterator(const MemberIterator& it, ztUtf8String& key,
                                                       ztUtf8String& text) const {
    // it must point at a member, since it is dereferenced without a check; only the value's type
    // is tested.
    if (!it->value.IsString()) return ZT_JSON_SYNTAX_ERROR;
    key = ztUtf8String(it->name.GetString());
    text = ztUtf8String(it->value.GetString());
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getKeyAndObjectFromObjectIterator(const MemberIterator& it, ztUtf8String& key, Value& out) {
    if (!it->value.IsObject()) return ZT_JSON_SYNTAX_ERROR;
    key = ztUtf8String(it->name.GetString());
    // When out is the member itself, nothing moves. Otherwise the object is moved out and
    // SetObject leaves an empty object in its place, where getJSONObject leaves null.
    if (&it->value != &out) {
        out = it->value;
        it->value.SetObject();
    }
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getKeyAndArrayFromObjectIterator(const MemberIterator& it, ztUtf8String& key, Value& out) {
    if (!it->value.IsArray()) return ZT_JSON_SYNTAX_ERROR;
    key = ztUtf8String(it->name.GetString());
    if (&it->value != &out) {
        out = it->value;
        it->value.SetArray();
    }
    return ZT_JSON_NO_ERROR;
}

void ZT_JSON::getArrayIterator(Value& array, ArrayPosition& pos) const { pos = array.Begin(); }

// Uses >= so that a position stepped past the end also counts as ended.
bool ZT_JSON::isArrayIteratorEnded(Value& array, const ArrayPosition& pos) const { return pos >= array.End(); }

ZT_JSON_ERR ZT_JSON::arrayIteratorNextValue(Value& array, ArrayPosition& pos) const {
    if (pos >= array.End()) return ZT_JSON_NOT_FOUND;
    ++pos;
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getStringOnIterator(const ArrayPosition& pos, ztUtf8String& text) const {
    // A null position is refused before it is dereferenced. A non-null position must still lie
    // before End, because that is not tested here.
    if (pos == nullptr || !pos->IsString()) return ZT_JSON_SYNTAX_ERROR;
    text = ztUtf8String(pos->GetString());
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getIntOnIterator(const ArrayPosition& pos, int32_t& out) const {
    if (pos == nullptr || !pos->IsInt()) return ZT_JSON_SYNTAX_ERROR;
    out = pos->GetInt();
    return ZT_JSON_NO_ERROR;
}

ZT_JSON_ERR ZT_JSON::getObjectOnIterator(const ArrayPosition& pos, Value& out) {
    if (pos == nullptr || !pos->IsObject()) return ZT_JSON_SYNTAX_ERROR;
    if (pos != &out) {
        // The element is moved out and an empty object left in its place, so the array keeps its
        // length.
        out = *pos;
        pos->SetObject();
    }
    return ZT_JSON_NO_ERROR;
}

// ---- Builders ------------------------------------------------------------------------------------

Value ZT_JSON::key(const ztUtf8String& name) { return Value(name.c_str(), cLength(name), m_doc.GetAllocator()); }

void ZT_JSON::addMember(Value& object, const ztUtf8String& name, Value& value) {
    // The key is copied into the document's allocator, up to name's first zero byte.
    Value k = key(name);
    // AddMember moves value, leaving the caller's value null. Names are not checked for
    // duplicates, so adding a name twice gives two members.
    object.AddMember(k, value, m_doc.GetAllocator());
}

// SetObject drops whatever value held before, children included.
void ZT_JSON::createEmptyObject(Value& value) { value.SetObject(); }
void ZT_JSON::createEmptyArray(Value& value) { value.SetArray(); }

// PushBack moves value into the array, leaving the caller's value null.
void ZT_JSON::addObjectToArray(Value& array, Value& value) { array.PushBack(value, m_doc.GetAllocator()); }

void ZT_JSON::addObjectToObject(Value& object, const ztUtf8String& name, Value& value) {
    addMember(object, name, value);
}

void ZT_JSON::addArrayToObject(Value& object, const ztUtf8String& name, Value& value) {
    addMember(object, name, value);
}

void ZT_JSON::addBoolToObject(Value& object, const ztUtf8String& name, bool v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addIntToObject(Value& object, const ztUtf8String& name, int32_t v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addUintToObject(Value& object, const ztUtf8String& name, uint32_t v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addInt64ToObject(Value& object, const ztUtf8String& name, int64_t v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addUint64ToObject(Value& object, const ztUtf8String& name, uint64_t v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addDoubleToObject(Value& object, const ztUtf8String& name, double v) {
    Value value(v);
    addMember(object, name, value);
}

void ZT_JSON::addFloatToObject(Value& object, const ztUtf8String& name, float v) {
    // Stored as the float's exact double value, so 0.1f is written with the digits of
    // 0.100000001490116…, not as 0.1.
    Value value(static_cast<double>(v));
    addMember(object, name, value);
}

void ZT_JSON::addStringToObject(Value& object, const ztUtf8String& name, const ztUtf8String& v) {
    // Copied into the document's allocator up to v's first zero byte.
    Value value(v.c_str(), cLength(v), m_doc.GetAllocator());
    addMember(object, name, value);
}

void ZT_JSON::addStringUTF8ToObject(Value& object, const ztUtf8String& name, const ztUtf8String& v) {
    addStringToObject(object, name, v);
}

void ZT_JSON::addFloatArrayToObject(Value& object, const ztUtf8String& name, const std::vector<float>& v) {
    Value array(rapidjson::kArrayType);
    // Each element is a double, so getFloatArray reads the array back even when a value is whole,
    // such as 1.0.
    for (float f : v) array.PushBack(Value(static_cast<double>(f)).Move(), m_doc.GetAllocator());
    addMember(object, name, array);
}

void ZT_JSON::addDoubleArrayToObject(Value& object, const ztUtf8String& name, const std::vector<double>& v) {
    Value array(rapidjson::kArrayType);
    for (double d : v) array.PushBack(Value(d).Move(), m_doc.GetAllocator());
    addMember(object, name, array);
}

void ZT_JSON::addUintArrayToObject(Value& object, const ztUtf8String& name, const std::vector<uint32_t>& v) {
    Value array(rapidjson::kArrayType);
    for (uint32_t u : v) array.PushBack(Value(u).Move(), m_doc.GetAllocator());
    addMember(object, name, array);
}

void ZT_JSON::addIntArrayToObject(Value& object, const ztUtf8String& name, const std::vector<int32_t>& v) {
    Value array(rapidjson::kArrayType);
    for (int32_t i : v) array.PushBack(Value(i).Move(), m_doc.GetAllocator());
    addMember(object, name, array);
}

void ZT_JSON::addStringArrayToObject(Value& object, const ztUtf8String& name, const std::vector<ztUtf8String>& v) {
    Value array(rapidjson::kArrayType);
    for (const ztUtf8String& s : v) {
        array.PushBack(Value(s.c_str(), cLength(s), m_doc.GetAllocator()).Move(), m_doc.GetAllocator());
    }
    addMember(object, name, array);
}

void ZT_JSON::addStringUTF8ArrayToObject(Value& object, const ztUtf8String& name, const std::vector<ztUtf8String>& v) {
    addStringArrayToObject(object, name, v);
}

void ZT_JSON::addObjectArrayToObject(Value& object, const ztUtf8String& name, std::vector<Value>& values) {
    Value array(rapidjson::kArrayType);
    // Each value is moved into the array, so the vector keeps its length but its values are left
    // null.
    for (Value& v : values) array.PushBack(v, m_doc.GetAllocator());
    addMember(object, name, array);
}

void ZT_JSON::addInt64ArrayToArray(Value& array, const std::vector<int64_t>& v) {
    Value inner(rapidjson::kArrayType);
    for (int64_t i : v) inner.PushBack(Value(i).Move(), m_doc.GetAllocator());
    // The finished inner array is moved into array as one element, giving an array of arrays.
    array.PushBack(inner, m_doc.GetAllocator());
}

bool ZT_JSON::removeMemberFromObject(Value& object, const ztUtf8String& name) {
    if (!object.IsObject()) return false;
    // Looks up the name by its full byte size, as findMember does.
    const Value k(rapidjson::StringRef(name.c_str(), name.Size()));
    auto it = object.FindMember(k);
    if (it == object.MemberEnd()) return false;
    object.RemoveMember(it);  // the last member takes its place
    return true;
}
