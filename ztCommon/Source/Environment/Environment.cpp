/*
 * Gives a child process its environment in two shapes. Each Variable copies its NAME=VALUE text
 * into a buffer of its own that ends in a zero. A Package is built once from a list of Variables.
 * It keeps a null-ended array of pointers straight into those buffers, and one wide block in which
 * zeros separate the variables and an extra zero ends the block. The list must therefore outlive
 * the package.
 */
#include "Environment/Environment.h"

#include <cstring>
#include <new>

#include "String/ztString.h"

namespace Environment {

// m_size counts the text without the zero appended here.
Variable::Variable(const char* text, size_t size) : m_text(new char[size + 1]), m_size(size) {
    std::memcpy(m_text, text, size);
    m_text[size] = '\0';
}

Variable::~Variable() { delete[] m_text; }

std::shared_ptr<Variable> Variable::Create(const ztUtf8String& text) {
    return std::shared_ptr<Variable>(new Variable(text.c_str(), std::strlen(text.c_str())));
}

std::shared_ptr<Variable> Variable::Create(const char* text) {
    if (text == nullptr) text = "";
    return std::shared_ptr<Variable>(new Variable(text, std::strlen(text)));
}

std::shared_ptr<Variable> Variable::Create(const char* name, const char* value) {
    // A null part counts as empty, so ("A", nullptr) gives "A=".
    std::string text = std::string(name ? name : "") + "=" + (value ? value : "");
    return std::shared_ptr<Variable>(new Variable(text.c_str(), text.size()));
}

Variable::operator std::wstring() const { return ztString::Utf8ToWstring(m_text); }

std::string Variable::GetName() const {
    const char* eq = std::strchr(m_text, '=');
    return eq ? std::string(m_text, static_cast<size_t>(eq - m_text)) : std::string(m_text, m_size);
}

std::string Variable::GetValue() const {
    const char* eq = std::strchr(m_text, '=');
    // Only the first '=' splits, so "A=b=c" has the value "b=c".
    return eq ? std::string(eq + 1) : std::string();
}

Package::Package(const std::list<std::shared_ptr<Variable>>& variables) {
    // Starts at 1 for the block's final zero, since each Size already counts its own zero. For
    // "A=1" and "B=22", total is 1+4+5=10.
    size_t total = 1;
    m_pointers.reserve(variables.size() + 1);
    for (const std::shared_ptr<Variable>& v : variables) {
        if (!v) continue;
        // posix_spawn takes char* const[]; it never writes through them.
        m_pointers.push_back(const_cast<char*>(static_cast<const char*>(*v)));
        total += v->Size();
    }
    m_pointers.push_back(nullptr);
    // A variable never has more characters than bytes, so the byte count is always room enough.
    m_wide.assign(total, L'\0');
    size_t at = 0;
    for (const std::shared_ptr<Variable>& v : variables) {
        if (!v) continue;
        const std::wstring wide = *v;
        std::copy(wide.begin(), wide.end(), m_wide.begin() + static_cast<std::ptrdiff_t>(at));
        // The filled zeros stay as separators between the variables.
        at += wide.size() + 1;
    }
}

char* const* Package::Ptr(const std::shared_ptr<Package>& package) {
    return package ? static_cast<char* const*>(*package) : nullptr;
}

}  // namespace Environment
