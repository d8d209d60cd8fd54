/*
 * Parses arguments against a table of options and prints the usage text from that same table. The
 * parser splits each option into name and value, finds its row and runs the row's setter at once,
 * so results land in the caller's variables while parsing goes on. Setters check their own value
 * and explain a refusal, which the parser wraps into one error message. The first help request or
 * error ends the parse.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

const size_t INDENT = 2;
const size_t HELP_COLUMN = 21;

const Option* Find(const CommandLine& table, const std::string& name)
{
    for (const Option& o : table.options)
        if (o.name == name || (!o.alias.empty() && o.alias == name))
            return &o;
    return nullptr;
}

// A lone "-" and an empty string are operands too. The cast keeps isdigit defined for bytes above
// 127, as in UTF-8 file names.
bool IsOperand(const std::string& arg)
{
    return arg.empty() || arg[0] != '-' || arg == "-" ||
           (arg.size() > 1 && (std::isdigit(static_cast<unsigned char>(arg[1])) != 0));
}

}  // namespace

// The padded head fixes the indent of all further lines. "  --jobs, -j N" is 14 characters, so
// column 21 adds 7 spaces; a head of 21 or more gets one space and its help starts further right.
std::string Wrapped(std::string head, size_t column, const std::string& text)
{
    head += head.size() < column ? std::string(column - head.size(), ' ') : std::string(" ");
    const std::string indent(head.size(), ' ');
    std::string out, line = head;
    size_t from = 0;
    while (from < text.size()) {
        const size_t space = text.find(' ', from);
        const std::string word = text.substr(from, space == std::string::npos ? std::string::npos : space - from);
        from = space == std::string::npos ? text.size() : space + 1;
        // A line longer than the indent already holds a word, so a word too wide for any line is
        // placed alone rather than split or preceded by an empty line. The 1 is the space before
        // the word.
        if (line.size() > indent.size() && line.size() + 1 + word.size() > USAGE_WIDTH) {
            out += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + word;
    }
    return out + line + "\n";
}

std::string OptionUsage(const Option& o, size_t indent, size_t column)
{
    std::string label = std::string(indent, ' ') + o.name;
    if (!o.alias.empty())
        label += ", " + o.alias;
    if (!o.argument.empty())
        label += " " + o.argument;
    return Wrapped(label, column, o.help);
}

std::string CommandLine::Usage() const
{
    std::string out = "usage: " + program + " " + synopsis + "\n" + about;
    for (const Option& o : options)
        if (!o.hidden)
            out += OptionUsage(o, INDENT, HELP_COLUMN);
    // This row exists for the usage text alone: its setter is null, and the parser answers the
    // option before it looks in the table.
    out += OptionUsage({"--help", "-h", "", "this text", nullptr}, INDENT, HELP_COLUMN);
    return out + epilogue;
}

// Operands are appended to what the vector already holds. On Help or UsageError the setters of
// earlier arguments have already run and are not undone.
ParseOutcome ParseCommandLine(const CommandLine& table, const std::vector<std::string>& args,
                              std::vector<std::string>& operands, std::string& error)
{
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsDone || IsOperand(arg)) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "--help" || arg == "-h")
            return ParseOutcome::Help;
        const size_t eq = arg.find('=');
        // Splits at the first '=', so a value may contain more of them. Without one, eq is npos
        // and the name is the whole argument.
        const std::string name = arg.substr(0, eq);
        const Option* option = Find(table, name);
        if (option == nullptr) {
            const auto& others = table.otherCommands;
            error = std::find(others.begin(), others.end(), name) != others.end()
                        ? name + " is not an option of " + table.command
                        : "unknown option " + arg;
            return ParseOutcome::UsageError;
        }
        std::string value;
        if (option->argument.empty() && eq != std::string::npos) {
            error = name + " takes no value";
            return ParseOutcome::UsageError;
        }
        if (!option->argument.empty()) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--target -18" works, and
                // so "--html --json" names a file "--json". Advancing i keeps it from being read
                // again.
                value = args[++i];
            } else {
                error = name + " needs a value (" + option->argument + ")";
                return ParseOutcome::UsageError;
            }
        }
        std::string why;
        if (!option->set(value, why)) {
            error = "bad " + name + ": " + value + " (" + (why.empty() ? option->argument : why) + ")";
            return ParseOutcome::UsageError;
        }
    }
    return ParseOutcome::Run;
}

ParseOutcome ParseCommandLine(const CommandLine& table, int argc, char** argv, std::vector<std::string>& operands,
                              std::string& error)
{
    // The min keeps the range valid when argc is 0 and there is no program name to skip.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    return ParseCommandLine(table, args, operands, error);
}

OptionSetter SetFlag(bool& flag)
{
    // The assignment is also the result, so a flag never refuses. The flag is held by reference
    // and must outlive the setter.
    return [&flag](const std::string&, std::string&) { return flag = true; };
}

OptionSetter SetUnsigned(unsigned long long min, unsigned long long max, std::function<void(unsigned long long)> store)
{
    return [=](const std::string& text, std::string& why) {
        why = std::to_string(min) + ".." + std::to_string(max);
        // strtoull would accept leading spaces and a sign, and turn "-1" into a huge number, so
        // everything but digits is refused first.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
        // On overflow strtoull returns the largest value, which a wide max would let through;
        // errno tells the two apart.
        if (errno != 0 || n < min || n > max)
            return false;
        store(n);
        return true;
    };
}

OptionSetter SetDouble(double min, double max, std::function<void(double)> store)
{
    return [=](const std::string& text, std::string& why) {
        std::ostringstream range;
        range << min << ".." << max;
        why = range.str();
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // Empty text needs its own test because end then points at the terminator, as after a full
        // parse. The range test is negated so that "nan", which strtod accepts, is refused.
        if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !(v >= min && v <= max))
            return false;
        store(v);
        return true;
    };
}
