// Environment blocks for child processes: variables of the form NAME=VALUE and a package of them in
// the two shapes a process start takes (a null-terminated pointer array and a double-zero-terminated
// wide block).
#ifndef ZT_ENVIRONMENT_ENVIRONMENT_H
#define ZT_ENVIRONMENT_ENVIRONMENT_H

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "String/ztUtf8String.h"

namespace Environment {

// One variable: its own zero-terminated NAME=VALUE text. Made only by Create, shared by pointer.
class Variable {
public:
    static std::shared_ptr<Variable> Create(const ztUtf8String& text);
    static std::shared_ptr<Variable> Create(const char* text);
    static std::shared_ptr<Variable> Create(const char* name, const char* value);

    ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

    // Bytes including the terminating zero.
    size_t Size() const { return m_size + 1; }
    operator const char*() const { return m_text; }
    std::string Str() const { return std::string(m_text, m_size); }
    operator std::wstring() const;
    // The text before the first '=' (all of it without one), and the text after it (empty without one).
    std::string GetName() const;
    std::string GetValue() const;

private:
    Variable(const char* text, size_t size);

    char* m_text;
    size_t m_size;
};

// An immutable view of variables; it does not own them: keep the list alive while it is used.
class Package {
public:
    explicit Package(const std::list<std::shared_ptr<Variable>>& variables);
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // The null-terminated array of the variables' texts, for a process start.
    operator char* const*() const { return m_pointers.data(); }
    // The wide block: each variable's wide text with its zero, one more zero at the end.
    operator const void*() const { return m_wide.data(); }

    // The package's pointer array, or null for no package.
    static char* const* Ptr(const std::shared_ptr<Package>& package);

private:
    std::vector<char*> m_pointers;
    std::vector<wchar_t> m_wide;
};

}  // namespace Environment

#endif  // ZT_ENVIRONMENT_ENVIRONMENT_H
