#include "CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

const size_t HELP_COLUMN = 21;

std::string Label(const Option& o)
{
    std::string label = "  " + o.name;
    if (!o.alias.empty())
        label += ", " + o.alias;
    if (!o.argument.empty())
        label += " " + o.argument;
    return label;
}

const Option* Find(const CommandLine& table, const std::string& name)
{
    for (const Option& o : table.options)
        if (o.name == name || (!o.alias.empty() && o.alias == name))
            return &o;
    return nullptr;
}

bool IsOperand(const std::string& arg)
{
    return arg.empty() || arg[0] != '-' || arg == "-" ||
           (arg.size() > 1 && (std::isdigit(static_cast<unsigned char>(arg[1])) != 0));
}

}  // namespace

std::string CommandLine::Usage() const
{
    std::ostringstream out;
    out << "usage: " << program << " " << synopsis << "\n" << about;
    std::vector<Option> shown = options;
    shown.push_back({"--help", "-h", "", "this text", nullptr});
    for (const Option& o : shown) {
        std::string label = Label(o);
        label += label.size() + 1 < HELP_COLUMN ? std::string(HELP_COLUMN - label.size(), ' ') : std::string(" ");
        std::istringstream lines(o.help);
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            out << (first ? label : std::string(HELP_COLUMN, ' ')) << line << "\n";
            first = false;
        }
    }
    out << epilogue;
    return out.str();
}

ParseOutcome ParseCommandLine(const CommandLine& table, int argc, char** argv, std::vector<std::string>& operands,
                              std::string& error)
{
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        const std::string name = arg.substr(0, eq);
        const Option* option = Find(table, name);
        if (option == nullptr) {
            error = "unknown option " + arg;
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
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = name + " needs a value (" + option->argument + ")";
                return ParseOutcome::UsageError;
            }
        }
        std::string why;
        if (!option->set(value, why)) {
            error = "bad " + name + ": " + value + (why.empty() ? "" : " (" + why + ")");
            return ParseOutcome::UsageError;
        }
    }
    return ParseOutcome::Run;
}

std::function<bool(const std::string&, std::string&)> SetFlag(bool& flag)
{
    return [&flag](const std::string&, std::string&) { return flag = true; };
}

std::function<bool(const std::string&, std::string&)> SetUnsigned(unsigned long long min, unsigned long long max,
                                                                  std::function<void(unsigned long long)> store)
{
    return [=](const std::string& text, std::string& why) {
        why = std::to_string(min) + ".." + std::to_string(max);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
        if (errno != 0 || n < min || n > max)
            return false;
        store(n);
        return true;
    };
}

std::function<bool(const std::string&, std::string&)> SetDouble(double min, double max,
                                                                std::function<void(double)> store)
{
    return [=](const std::string& text, std::string& why) {
        std::ostringstream range;
        range << min << ".." << max;
        why = range.str();
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !(v >= min && v <= max))
            return false;
        store(v);
        return true;
    };
}
