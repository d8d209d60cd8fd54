// A program's options as one table: name, argument, help line and setter. The usage text, the
// parse and its errors are all made from the table, so an option is written once.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Option {
    std::string name;      // "--json"
    std::string alias;     // "-r", or empty
    std::string argument;  // "N" for an option that takes a value, empty for a flag
    std::string help;      // one line; a '\n' continues it under the first
    // Given the value (empty for a flag); false and a reason for a value it refuses.
    std::function<bool(const std::string& value, std::string& why)> set;
};

struct CommandLine {
    std::string program;   // "orlo-level"
    std::string synopsis;  // "[OPTION...] FILE|DIR..."
    std::string about;     // lines printed under the synopsis
    std::string epilogue;  // lines printed after the options (exit status, ...)
    std::vector<Option> options;

    std::string Usage() const;
};

enum class ParseOutcome { Run, Help, UsageError };

// Reads argv against the table: options (also "--name=value") in any order, operands in order,
// "--" ends the options. --help and -h are answered by the table itself. An argument that starts
// with '-' and a digit is an operand (a negative number, or such a file name).
ParseOutcome ParseCommandLine(const CommandLine& table, int argc, char** argv, std::vector<std::string>& operands,
                              std::string& error);

// Setters for the common kinds of option.
std::function<bool(const std::string&, std::string&)> SetFlag(bool& flag);
std::function<bool(const std::string&, std::string&)> SetUnsigned(unsigned long long min, unsigned long long max,
                                                                  std::function<void(unsigned long long)> store);
std::function<bool(const std::string&, std::string&)> SetDouble(double min, double max,
                                                                std::function<void(double)> store);
