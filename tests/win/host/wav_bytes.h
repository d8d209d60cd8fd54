// WAV files' bytes for the host's tests, built field by field.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace wav_bytes {

inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutId(std::vector<uint8_t>& b, const char* id)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(id[i]));
}

struct Wav {
    uint16_t tag = 1, channels = 2, bits = 16;
    uint32_t rate = 44100;
    uint32_t dataBytes = 0;    // what the data chunk declares
    uint32_t dataPresent = 0;  // what follows it in the file
    std::string extraChunk;    // an odd-sized chunk before fmt, when not empty
    bool dataBeforeFormat = false;
    uint16_t blockAlign = 0;  // 0: the right one
    uint16_t subFormat = 0;   // with tag 0xFFFE: the sub-format's tag, in a 40-byte fmt chunk
};

inline std::vector<uint8_t> Build(const Wav& w)
{
    std::vector<uint8_t> b;
    PutId(b, "RIFF");
    Put32(b, 0);  // the RIFF size is not relied on
    PutId(b, "WAVE");
    if (!w.extraChunk.empty()) {
        PutId(b, "LIST");
        Put32(b, static_cast<uint32_t>(w.extraChunk.size()));
        b.insert(b.end(), w.extraChunk.begin(), w.extraChunk.end());
        if (w.extraChunk.size() & 1)
            b.push_back(0);
    }
    std::vector<uint8_t> fmt;
    const bool extensible = w.tag == 0xFFFE;
    PutId(fmt, "fmt ");
    Put32(fmt, extensible ? 40 : 16);
    Put16(fmt, w.tag);
    Put16(fmt, w.channels);
    Put32(fmt, w.rate);
    const uint16_t align = w.blockAlign ? w.blockAlign : static_cast<uint16_t>(w.channels * w.bits / 8);
    Put32(fmt, w.rate * align);
    Put16(fmt, align);
    Put16(fmt, w.bits);
    if (extensible) {
        Put16(fmt, 22);
        Put16(fmt, w.bits);
        Put32(fmt, 3);
        Put16(fmt, w.subFormat);
        static const uint8_t guidTail[] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), std::begin(guidTail), std::end(guidTail));
    }
    std::vector<uint8_t> data;
    PutId(data, "data");
    Put32(data, w.dataBytes);
    data.resize(data.size() + w.dataPresent, 0);
    if (w.dataBeforeFormat) {
        b.insert(b.end(), data.begin(), data.end());
        b.insert(b.end(), fmt.begin(), fmt.end());
    } else {
        b.insert(b.end(), fmt.begin(), fmt.end());
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

}  // namespace wav_bytes
