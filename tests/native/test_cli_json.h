// A strict little JSON reader for checking orlo-level's --json lines.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    std::vector<std::string> order;  // member names as they appeared, duplicates included

    const Json& operator[](const std::string& key) const
    {
        auto it = members.find(key);
        if (it == members.end())
            throw std::runtime_error("no member " + key);
        return it->second;
    }
};

class JsonReader {
public:
    // Parses exactly one value filling the whole text; throws on anything else.
    static Json Parse(const std::string& text)
    {
        JsonReader r(text);
        Json v = r.Value();
        r.Space();
        if (r.pos_ != text.size())
            r.Fail("trailing text");
        return v;
    }

private:
    explicit JsonReader(const std::string& t) : t_(t) {}

    [[noreturn]] void Fail(const std::string& why)
    {
        throw std::runtime_error("JSON: " + why + " at offset " + std::to_string(pos_));
    }
    void Space()
    {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
    }
    bool Eat(char c)
    {
        Space();
        if (pos_ < t_.size() && t_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c)
    {
        if (!Eat(c))
            Fail(std::string("expected ") + c);
    }
    bool Word(const char* w)
    {
        const std::string s(w);
        if (t_.compare(pos_, s.size(), s) == 0) {
            pos_ += s.size();
            return true;
        }
        return false;
    }

    Json Value()
    {
        Space();
        if (pos_ >= t_.size())
            Fail("unexpected end");
        Json v;
        const char c = t_[pos_];
        if (c == '{') {
            v.kind = Json::Object;
            ++pos_;
            if (Eat('}'))
                return v;
            do {
                Space();
                const std::string key = Str();
                Expect(':');
                v.order.push_back(key);
                v.members[key] = Value();
            } while (Eat(','));
            Expect('}');
        } else if (c == '[') {
            v.kind = Json::Array;
            ++pos_;
            if (Eat(']'))
                return v;
            do
                v.items.push_back(Value());
            while (Eat(','));
            Expect(']');
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = Str();
        } else if (Word("true")) {
            v.kind = Json::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            v.kind = Json::Bool;
        } else if (Word("null")) {
            v.kind = Json::Null;
        } else {
            v.kind = Json::Number;
            v.number = Num();
        }
        return v;
    }

    std::string Str()
    {
        if (pos_ >= t_.size() || t_[pos_] != '"')
            Fail("expected string");
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= t_.size())
                Fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(t_[pos_++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                Fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= t_.size())
                Fail("bad escape");
            const char e = t_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (pos_ + 4 > t_.size())
                    Fail("bad \\u escape");
                for (int k = 0; k < 4; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(t_[pos_ + k])))
                        Fail("bad \\u escape");
                const unsigned cp = std::stoul(t_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    Fail("surrogates are not expected here");
                if (cp < 0x80)
                    out += static_cast<char>(cp);
                else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }

    double Num()
    {
        const size_t start = pos_;
        if (pos_ < t_.size() && t_[pos_] == '-')
            ++pos_;
        if (pos_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[pos_])))
            Fail("bad number");
        if (t_[pos_] == '0' && pos_ + 1 < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_ + 1])))
            Fail("leading zero");
        while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_])))
            ++pos_;
        if (pos_ < t_.size() && t_[pos_] == '.') {
            ++pos_;
            if (pos_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[pos_])))
                Fail("bad fraction");
            while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_])))
                ++pos_;
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-'))
                ++pos_;
            if (pos_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[pos_])))
                Fail("bad exponent");
            while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_])))
                ++pos_;
        }
        return std::strtod(t_.substr(start, pos_ - start).c_str(), nullptr);
    }

    const std::string& t_;
    size_t pos_ = 0;
};
