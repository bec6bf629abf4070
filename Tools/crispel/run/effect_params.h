// The effect's parameters as crispel addresses them: by disk id, and one table of words per popup.
#pragma once
#include <string>
#include <vector>

#include "AESDK/AESDK.h"

namespace zthost {
class Host;
}

namespace crispel {

// The disk ids the effect registers its parameters under (PF_ParamDef uu.id). Saved projects find
// their values by them, so the effect never renumbers them; crispel keeps its own copy because it
// must not include the effect's headers. Labels and positions may change, these may not.
enum DiskId : A_long {
    kScaleId = 1,
    kInterpolationId = 3,
    kEdgeBlurId = 4,
    kPixelShapeId = 7,
};

// One popup choice: the command-line word and its position in the popup (1-based).
struct Choice {
    const char* word;
    int index;
};

// The popups' choices in the effect's order: "Nearest|Linear|Nearest AA" and "Point|Square|Circle".
extern const std::vector<Choice> kInterpolationChoices;
extern const std::vector<Choice> kShapeChoices;

// The words of a table, for the command line's checks.
std::vector<std::string> ChoiceWords(const std::vector<Choice>& choices);
// The popup position of a word; 0 when the table has no such word.
int ChoiceIndex(const std::vector<Choice>& choices, const std::string& word);

// The host's index of the parameter with this disk id (1-based, as the host numbers them); -1 if none.
A_long ParamIndex(const zthost::Host& host, A_long disk_id);

// A parameter value as crispel prints it (%g).
std::string FormatValue(double v);

}  // namespace crispel
