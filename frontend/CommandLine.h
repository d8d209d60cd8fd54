// A program's options as one table: name, argument, help line and setter. The usage text, the
// parse and its errors are all made from the table, so an option is written once.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Given the value (empty for a flag); false, and a reason or nothing, for a value it refuses.
using OptionSetter = std::function<bool(const std::string& value, std::string& why)>;

struct Option {
    std::string name;      // "--json"
    std::string alias;     // "-r", or empty
    std::string argument;  // "N" for an option that takes a value, empty for a flag
    std::string help;      // one line of text, wrapped to the usage's width
    OptionSetter set;
    bool hidden = false;   // internal or for tests: read, but left out of the usage
};

struct CommandLine {
    std::string program;   // "orlo-level"
    std::string synopsis;  // "[OPTION...] FILE|DIR..."
    std::string about;     // lines printed under the synopsis
    std::string epilogue;  // lines printed after the options (exit status, ...)
    std::vector<Option> options;
    // A program of several commands parses one command's table: its name, and the options only
    // its other commands take, so that such an option is named as not this command's.
    std::string command;
    std::vector<std::string> otherCommands;

    std::string Usage() const;
};

enum class ParseOutcome { Run, Help, UsageError };

// Reads the arguments against the table: options (also "--name=value") in any order, operands
// in order, "--" ends the options. --help and -h are answered by the table itself. An argument
// that starts with '-' and a digit is an operand (a negative number, or such a file name).
ParseOutcome ParseCommandLine(const CommandLine& table, const std::vector<std::string>& args,
                              std::vector<std::string>& operands, std::string& error);
// The same from main's arguments, the program's name left out.
ParseOutcome ParseCommandLine(const CommandLine& table, int argc, char** argv, std::vector<std::string>& operands,
                              std::string& error);

// head, then text broken into lines of at most USAGE_WIDTH characters, each further line
// indented to the column where text began (at least one space after head).
constexpr size_t USAGE_WIDTH = 100;
std::string Wrapped(std::string head, size_t column, const std::string& text);
// An option's usage lines: its name, alias and argument at indent, its help from column.
std::string OptionUsage(const Option& option, size_t indent, size_t column);

// Setters for the common kinds of option.
OptionSetter SetFlag(bool& flag);
OptionSetter SetUnsigned(unsigned long long min, unsigned long long max, std::function<void(unsigned long long)> store);
OptionSetter SetDouble(double min, double max, std::function<void(double)> store);
