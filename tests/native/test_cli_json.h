// orlo-level's --json lines, read with nlohmann-json. Strict: a member named twice is an error,
// where the library would keep the last one silently.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Json = nlohmann::json;

// Exactly one JSON value filling the whole text; throws on anything else.
inline Json ParseJsonLine(const std::string& text)
{
    std::vector<std::set<std::string>> names;  // the member names of each object being read
    return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            names.pop_back();
        } else if (event == Json::parse_event_t::key && !names.back().insert(parsed.get<std::string>()).second) {
            throw std::runtime_error("JSON: member " + parsed.get<std::string>() + " appears twice");
        }
        return true;
    });
}
