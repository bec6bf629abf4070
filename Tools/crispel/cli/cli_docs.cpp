// Suggestions for misspelt commands and options, the manual page and the bash completion.
#include "cli/cli_docs.h"

#include <algorithm>
#include <sstream>

namespace crispel {

namespace {

// Edit distance, where each insertion, deletion or substitution costs 1, kept in one row of the
// table. Before pass i, row[j] is the distance from a's first i-1 characters to b's first j; diag
// carries the old row[j-1] past its overwrite. For example, "--hepl" to "--help" is 2: two
// substitutions.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Every long and short name of a command's options, with their dashes.
std::vector<std::string> OptionNames(const CLI::App& command) {
    // Duplicates do no harm: callers only test membership or search for the closest name.
    std::vector<std::string> names = {"--help", "-h"};
    for (const CLI::Option* o : command.get_options()) {
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// roff text: backslashes and leading dots or quotes escaped, dashes as minus signs.
std::string Roff(const std::string& s) {
    std::string out;
    for (char c : s) {
        // "\e" prints a backslash, and "\-" prints a true minus sign, so options copied from the
        // page still work.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A line starting with a dot or an apostrophe would be read as a roff request. The zero-width
    // \& in front keeps it as text. Only the first character needs this, and Paragraphs calls this
    // once per line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Short names come first, then long ones, joined by commas: -q and --quiet give "-q, --quiet". The
// type name is added only for options that take a value (nonzero type size), giving "--scale
// FLOAT".
std::string OptionLabel(const CLI::Option& o) {
    std::string label;
    for (const std::string& n : o.get_snames()) label += (label.empty() ? "-" : ", -") + n;
    for (const std::string& n : o.get_lnames()) label += (label.empty() ? "--" : ", --") + n;
    if (o.get_type_size() != 0 && !o.get_type_name().empty()) label += " " + o.get_type_name();
    return label;
}

std::string Paragraphs(const std::string& text) {
    // A blank line of the text is a new paragraph of the page.
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool blank = false;
    // Any run of blank lines becomes one .PP, placed before the next text line. Blank lines at the
    // start still emit one .PP before the first line. Trailing blank lines emit nothing.
    while (std::getline(in, line)) {
        if (line.empty()) {
            blank = true;
            continue;
        }
        if (blank) out += ".PP\n";
        blank = false;
        out += Roff(line) + "\n";
    }
    return out;
}

}  // namespace

std::string Closest(const std::string& word, const std::vector<std::string>& words) {
    std::string best;
    // A word must lie within max(2, size/3) edits to be suggested. "--verison" (9 characters)
    // allows 3 edits; "-x" allows 2. Ties go to the earlier word, because the test is strict.
    size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string& w : words) {
        const size_t d = Distance(word, w);
        // A word of 3 or more characters that starts w counts as distance 1. "--ver" thus suggests
        // "--version" although it is 4 edits away. An exact match (0) still beats it afterwards.
        const bool prefix = word.size() >= 3 && w.compare(0, word.size(), word) == 0;
        if (prefix && best_d > 1) {
            best = w;
            best_d = 1;
        } else if (d < best_d) {
            best = w;
            best_d = d;
        }
    }
    return best;
}

// Only the first offending argument is reported. Arguments that look like neither kind of option
// are skipped: paths, "-", and values such as "4" or "-3,4".
std::string CheckOptionNames(const CLI::App& command, int argc, char** argv, int first) {
    const std::vector<std::string> names = OptionNames(command);
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;  // the rest are INPUT and OUTPUT, whatever they look like
        const bool longopt = arg.size() > 2 && arg.compare(0, 2, "--") == 0;
        // A short option is letters; "-" is standard input or output, "-3,4" a value.
        const bool shortopt =
            arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' &&
            std::all_of(arg.begin() + 1, arg.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        if (!longopt && !shortopt) continue;
        // A long option is cut at "=", so "--scale=4" checks "--scale". A short one checks only
        // its first two characters, so a bundle such as "-qv" checks "-q".
        const std::string name = longopt ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // If no name is close enough, Closest returns "" and the message points to the command's
        // --help instead.
        const std::string near = Closest(name, names);
        return "unknown option " + name + " for " + command.get_name() +
               (near.empty() ? " (see crispel " + command.get_name() + " --help)" : " (did you mean " + near + "?)");
    }
    return std::string();
}

std::string ManPage(const CLI::App& app, const std::string& version) {
    std::ostringstream m;
    m << ".TH CRISPEL 1 \"\" \"crispel " << version << "\" \"User Commands\"\n";
    m << ".SH NAME\ncrispel \\- " << Roff(app.get_description()) << "\n";
    m << ".SH SYNOPSIS\n";
    // Each command's positional options follow [OPTIONS] in the synopsis, by name.
    for (const CLI::App* sub : app.get_subcommands({})) {
        m << "\\fBcrispel " << sub->get_name() << "\\fR [\\fIOPTIONS\\fR]";
        for (const CLI::Option* o : sub->get_options()) {
            if (o->get_positional()) m << " [\\fI" << Roff(o->get_name()) << "\\fR]";
        }
        m << "\n.br\n";
    }
    // crispel's own footer is the DESCRIPTION section, which is why a command's identical footer
    // is skipped below.
    m << ".B crispel --version\n.SH DESCRIPTION\n" << Paragraphs(app.get_footer());
    m << ".SH COMMANDS\n";
    for (const CLI::App* sub : app.get_subcommands({})) {
        m << ".SS " << sub->get_name() << "\n" << Roff(sub->get_description()) << "\n";
        for (const CLI::Option* o : sub->get_options()) {
            // This is how help's --man and --bash-completion stay off the page. BashCompletion
            // skips the same options.
            if (o->get_group().empty()) continue;  // hidden
            m << ".TP\n.B " << Roff(o->get_positional() ? o->get_name() : OptionLabel(*o)) << "\n"
              << Roff(o->get_description()) << "\n";
        }
        // A command inherits crispel's footer, said once under DESCRIPTION.
        if (!sub->get_footer().empty() && sub->get_footer() != app.get_footer()) {
            m << ".PP\n" << Paragraphs(sub->get_footer());
        }
    }
    // This status text is fixed here and is not taken from the commands' footers.
    m << ".SH EXIT STATUS\n0 when all went well; 1 for a fault of the effect or of crispel; 2 for bad input "
         "(a missing or damaged file, a value out of range, an output that cannot be written).\n";
    m << ".SH SEE ALSO\n.BR ffmpeg (1),\n.BR convert (1)\n";
    return m.str();
}

// At the first word the script offers the command names. After that it dispatches on
// COMP_WORDS[1]. In order, it tries the choices for the option just typed (prev), then option
// names when the word starts with "-", then files, or command names for help.
std::string BashCompletion(const CLI::App& app) {
    std::ostringstream b;
    std::string commands;
    for (const CLI::App* sub : app.get_subcommands({})) commands += (commands.empty() ? "" : " ") + sub->get_name();
    b << "# bash completion for crispel, made by crispel itself\n"
      << "_crispel() {\n"
      << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      << "        COMPREPLY=($(compgen -W \"" << commands << " --help --version\" -- \"$cur\"))\n"
      << "        return\n"
      << "    fi\n"
      << "    case ${COMP_WORDS[1]} in\n";
    for (const CLI::App* sub : app.get_subcommands({})) {
        std::string options = "--help";
        std::string values;  // prev) choices
        for (const CLI::Option* o : sub->get_options()) {
            // Positional and group-less options are left out, as in the manual page.
            if (o->get_positional() || o->get_group().empty()) continue;
            for (const std::string& n : o->get_lnames()) options += " --" + n;
            for (const std::string& n : o->get_snames()) options += " -" + n;
        }
        b << "    " << sub->get_name() << ")\n";
        // render's value choices are written out here rather than read from the options' checks. A
        // change to a choice list must also be made here.
        if (sub->get_name() == "render") {
            b << "        case $prev in\n"
              << "            --host) COMPREPLY=($(compgen -W \"ae ppro\" -- \"$cur\")); return ;;\n"
              << "            --interp) COMPREPLY=($(compgen -W \"nearest linear nearest-aa\" -- \"$cur\")); return "
                 ";;\n"
              << "            --shape) COMPREPLY=($(compgen -W \"point square circle\" -- \"$cur\")); return ;;\n"
              << "            --depth) COMPREPLY=($(compgen -W \"8 16 32\" -- \"$cur\")); return ;;\n"
              << "            --extent) COMPREPLY=($(compgen -W \"layer result\" -- \"$cur\")); return ;;\n"
              << "            --fit) COMPREPLY=($(compgen -W \"contain cover\" -- \"$cur\")); return ;;\n"
              << "            --format) COMPREPLY=($(compgen -W \"png tiff exr nut matroska yuv4mpegpipe\" -- "
                 "\"$cur\")); return ;;\n"
              << "            --trace|--effect) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
              << "        esac\n";
        } else {
            // The other commands take only --host's values.
            b << "        case $prev in\n"
              << "            --host) COMPREPLY=($(compgen -W \"ae ppro other\" -- \"$cur\")); return ;;\n"
              << "        esac\n";
        }
        // help takes a command's name, the others files.
        const std::string words = sub->get_name() == "help" ? "-W \"" + commands + "\"" : std::string("-f");
        b << "        if [[ $cur == -* ]]; then\n"
          << "            COMPREPLY=($(compgen -W \"" << options << "\" -- \"$cur\"))\n"
          << "        else\n"
          << "            COMPREPLY=($(compgen " << words << " -- \"$cur\"))\n"
          << "        fi\n"
          << "        ;;\n";
    }
    b << "    esac\n"
      << "}\n"
      << "complete -o filenames -F _crispel crispel\n";
    return b.str();
}

}  // namespace crispel
