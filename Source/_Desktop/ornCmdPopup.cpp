#include "ornCmdPopup.h"

#include <iostream>

int CmdPopup(const std::string& request) {
    std::string text = request;
    if (text.empty()) {
        // One line; at the end of the input, what was read.
        std::getline(std::cin, text);
    }
    return Popup::ProcessRequest(text, ornPopupHandlers());
}
