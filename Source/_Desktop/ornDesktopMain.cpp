// Orrin: serves one popup request given on the command line or on standard input, then exits.
#include <cstdio>
#include <string>
#include <vector>

#include "Popup/PopupFormat.h"
#include "ornCmdPopup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Started by the user: the settings as the application on its own shows them.
    if (args.empty()) args = {Popup::kPopupOption, Popup::DefaultRequestText().Str()};
    if (args[0] != Popup::kPopupOption) {
        std::fprintf(stderr, "Unsupported command line option: %s\n", args[0].c_str());
        std::fflush(stderr);
        return -1;
    }
    return CmdPopup(args.size() > 1 ? args[1] : std::string());
}
