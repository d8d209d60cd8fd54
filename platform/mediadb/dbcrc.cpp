// CRC-32 (IEEE 802.3, reflected, as zip uses) for every file form. Reading a whole file at
// Open is bound by it: with PCLMULQDQ it folds 64 bytes per step, carry-less multiplication
// by x^n mod P (the folding method Intel documents for this instruction), else eight tables.
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#include "dbfile.h"

namespace mediadb {

namespace {

uint32_t CrcTableEntry(uint32_t n)
{
    uint32_t c = n;
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

// Eight tables, so that the loop takes eight bytes per step (the reading of whole files at
// Open is bound by this).
struct CrcTable {
    uint32_t v[8][256];
    CrcTable()
    {
        for (uint32_t n = 0; n < 256; n++)
            v[0][n] = CrcTableEntry(n);
        for (int k = 1; k < 8; k++)
            for (uint32_t n = 0; n < 256; n++)
                v[k][n] = (v[k - 1][n] >> 8) ^ v[0][v[k - 1][n] & 0xFF];
    }
};

uint32_t CrcTables(uint32_t c, const uint8_t* data, size_t size)
{
    static const CrcTable table;
    const auto& t = table.v;
    for (; size >= 8; data += 8, size -= 8) {
        const uint32_t one = Load32(data) ^ c;
        const uint32_t two = Load32(data + 4);
        c = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^ t[3][two & 0xFF] ^
            t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; size > 0; data++, size--)
        c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c;
}

bool HavePclmul()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (d & bit_SSE2);
}

const size_t kFoldMin = 64;

#define ORLO_PCLMUL __attribute__((target("sse2,pclmul")))

ORLO_PCLMUL inline __m128i Load(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// x times x^n mod P (both 64-bit halves, k holding the two constants), plus the next 128 bits.
ORLO_PCLMUL inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The running CRC c over size bytes, size a multiple of 16 and at least kFoldMin. The stack is
// realigned: Windows gives 32-bit code only 4-byte alignment, and SSE spills need 16.
ORLO_PCLMUL __attribute__((force_align_arg_pointer)) uint32_t CrcFold(uint32_t c, const uint8_t* p, size_t size)
{
    // x^n mod P for the distances folded over: 4 x 128 bits, 128 bits, 64 bits; then P and
    // its Barrett quotient.
    const __m128i k1k2 = _mm_set_epi32(0x00000001, 0xC6E41596, 0x00000001, 0x54442BD4);
    const __m128i k3k4 = _mm_set_epi32(0x00000000, 0xCCAA009E, 0x00000001, 0x751997D0);
    const __m128i k5 = _mm_set_epi32(0, 0, 0x00000001, 0x63CD6124);
    const __m128i poly = _mm_set_epi32(0x00000001, 0xF7011641, 0x00000001, 0xDB710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    p += 64;
    size -= 64;
    for (; size >= 64; p += 64, size -= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    for (; size >= 16; p += 16, size -= 16)
        x1 = Fold(x1, k3k4, Load(p));

    // 128 bits to 64, then Barrett reduction to 32.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00));
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, poly, 0x00));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size)
{
    static const bool fold = HavePclmul();
    uint32_t c = 0xFFFFFFFFu;
    if (fold && size >= kFoldMin) {
        const size_t bulk = size & ~static_cast<size_t>(15);
        c = CrcFold(c, data, bulk);
        data += bulk;
        size -= bulk;
    }
    return CrcTables(c, data, size) ^ 0xFFFFFFFFu;
}

}  // namespace mediadb
