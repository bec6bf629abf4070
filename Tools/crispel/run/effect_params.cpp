// The effect's parameters as crispel addresses them: the popups' words, and lookups by disk id.
#include "run/effect_params.h"

#include <cstdio>

#include "ztAdobeHost.h"

namespace crispel {

// Indices are 1-based popup positions, so 0 stays free for ChoiceIndex to mean an unknown word.
const std::vector<Choice> kInterpolationChoices = {{"nearest", 1}, {"linear", 2}, {"nearest-aa", 3}};
const std::vector<Choice> kShapeChoices = {{"point", 1}, {"square", 2}, {"circle", 3}};

std::vector<std::string> ChoiceWords(const std::vector<Choice>& choices) {
    std::vector<std::string> words;
    for (const Choice& c : choices) words.push_back(c.word);
    return words;
}

// The first matching word wins: "linear" gives 2, and "bilinear" gives 0.
int ChoiceIndex(const std::vector<Choice>& choices, const std::string& word) {
    for (const Choice& c : choices) {
        if (word == c.word) return c.index;
    }
    return 0;
}

// The vector is 0-based but the host numbers parameters from 1, hence i + 1: a match at position 0
// returns 1.
A_long ParamIndex(const zthost::Host& host, A_long disk_id) {
    const auto& params = host.params();
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].def.uu.id == disk_id) return static_cast<A_long>(i + 1);
    }
    return -1;
}

// %g drops trailing zeros, so 1.0 prints as "1" and 0.5 as "0.5".
std::string FormatValue(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

}  // namespace crispel
