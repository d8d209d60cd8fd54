// What orlo-level prints: a readable report per file, or one JSON object per line whose
// keys are shared with the Windows host's "show --json".
#pragma once

#include <ostream>
#include <string>

#include "Analysis.h"

void PrintText(std::ostream& out, const Analysis& analysis);
void PrintJson(std::ostream& out, const Analysis& analysis);
void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error);

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
