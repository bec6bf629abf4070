// Bad input: the run stops with one line on standard error and status 2.
#pragma once
#include <string>

namespace crispel {

struct BadInput {
    std::string text;
};

inline void Fail(const std::string& text) { throw BadInput{text}; }

}  // namespace crispel
