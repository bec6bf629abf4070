// The command line's documents: suggestions for misspelt words, the manual page and the bash completion.
// All are made from the same definitions as --help, so that they cannot drift.
#pragma once
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace crispel {

// The closest of words to word (an edit or two away, or one it starts), or empty.
std::string Closest(const std::string& word, const std::vector<std::string>& words);

// "" when argv (after the command's name) names only options the command has; else the one-line reason,
// with a suggestion where one is close.
std::string CheckOptionNames(const CLI::App& command, int argc, char** argv, int first);

// The manual page (roff) and a bash completion script for the whole command.
std::string ManPage(const CLI::App& app, const std::string& version);
std::string BashCompletion(const CLI::App& app);

}  // namespace crispel
