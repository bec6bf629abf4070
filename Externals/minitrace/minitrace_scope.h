// Begin/end trace events bound to a C++ scope, so that every return path ends
// the event it began.
#ifndef MINITRACE_SCOPE_H
#define MINITRACE_SCOPE_H

#include "minitrace.h"

class MtrScope {
public:
    // category and name are kept as pointers: they must outlive the recorder.
    MtrScope(const char* category, const char* name) : m_category(category), m_name(name)
    {
        internal_mtr_raw_event(m_category, m_name, 'B', nullptr);
    }
    ~MtrScope() { internal_mtr_raw_event(m_category, m_name, 'E', nullptr); }

    MtrScope(const MtrScope&) = delete;
    MtrScope& operator=(const MtrScope&) = delete;

private:
    const char* m_category;
    const char* m_name;
};

#define MTR_SCOPE_CONCAT_(a, b) a##b
#define MTR_SCOPE_CONCAT(a, b) MTR_SCOPE_CONCAT_(a, b)
#define MTR_SCOPE(c, n) MtrScope MTR_SCOPE_CONCAT(mtr_scope_, __LINE__)((c), (n))

#endif // MINITRACE_SCOPE_H
