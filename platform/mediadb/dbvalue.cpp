/*
 * Converts attribute values between VARIANTs and a flat little-endian byte form, driven by the
 * attribute's type. ValueFromVariant does no coercion: a VARIANT whose vt is not the one for that
 * type is refused. ValueToVariant rebuilds the same vt from the bytes. Both write *out only once
 * the conversion has succeeded, so a failure leaves it as it was.
 */
#include "dbvalue.h"

#include <cstring>

namespace mediadb {

namespace {

// The lower bound is not kept: an array indexed 5 to 8 yields four bytes, which ValueToVariant
// returns indexed 0 to 3.
LONG BytesFromArray(SAFEARRAY* psa, Bytes* out)
{
    if (!psa || SafeArrayGetDim(psa) != 1 || SafeArrayGetElemsize(psa) != 1)
        return MDB_E_TYPE;
    const ULONG count = psa->rgsabound[0].cElements;
    if (count > MDB_MAX_VALUE_BYTES)
        return MDB_E_FULL;
    void* pData = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &pData)))
        return MDB_E_TYPE;
    Bytes b;
    // The copy can throw when memory runs out; the array must be unlocked first, or its owner
    // could not destroy it.
    try {
        b.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + count);
    } catch (...) {
        SafeArrayUnaccessData(psa);
        throw;
    }
    SafeArrayUnaccessData(psa);
    *out = std::move(b);
    return MDB_OK;
}

}  // namespace

LONG ValueFromVariant(LONG type, const VARIANT& v, Bytes* out)
{
    Bytes b;
    switch (type) {
    case ATTR_TYPE_STRING: {
        if (v.vt != VT_BSTR)
            return MDB_E_TYPE;
        // A null BSTR has length 0 and so becomes an empty string; embedded nulls are counted and
        // kept.
        const UINT len = SysStringLen(v.bstrVal);
        if (len > MDB_MAX_VALUE_BYTES / 2)
            return MDB_E_FULL;
        b.resize(len * 2);
        // Low byte first: the code unit 0x20AC is stored as AC 20.
        for (UINT i = 0; i < len; i++) {
            b[2 * i] = static_cast<uint8_t>(v.bstrVal[i]);
            b[2 * i + 1] = static_cast<uint8_t>(v.bstrVal[i] >> 8);
        }
        break;
    }
    case ATTR_TYPE_INT32:
        if (v.vt != VT_I4)
            return MDB_E_TYPE;
        PutLE(&b, static_cast<uint32_t>(v.lVal), 4);
        break;
    case ATTR_TYPE_DATE: {
        if (v.vt != VT_DATE)
            return MDB_E_TYPE;
        uint64_t bits;
        std::memcpy(&bits, &v.date, sizeof bits);
        PutLE(&b, bits, 8);
        break;
    }
    case ATTR_TYPE_BYTES: {
        if (v.vt != (VT_ARRAY | VT_UI1))
            return MDB_E_TYPE;
        const LONG r = BytesFromArray(v.parray, &b);
        if (r != MDB_OK)
            return r;
        break;
    }
    default:
        return MDB_E_TYPE;
    }
    *out = std::move(b);
    return MDB_OK;
}

// The old content of *out is overwritten, not cleared, so it must own nothing; the caller frees
// the new string or array.
LONG ValueToVariant(LONG type, const Bytes& value, VARIANT* out)
{
    // Bytes FF FF FF FF give 0xFFFFFFFF, hence -1 as an INT32; absent high bytes count as zero.
    uint64_t bits = 0;
    for (size_t i = 0; i < value.size() && i < 8; i++)
        bits |= static_cast<uint64_t>(value[i]) << (8 * i);
    switch (type) {
    case ATTR_TYPE_STRING: {
        const UINT len = static_cast<UINT>(value.size() / 2);
        BSTR s = SysAllocStringLen(nullptr, len);
        if (!s)
            return MDB_E_OUTOFMEMORY;
        for (UINT i = 0; i < len; i++)
            s[i] = static_cast<WCHAR>(value[2 * i] | (value[2 * i + 1] << 8));
        out->vt = VT_BSTR;
        out->bstrVal = s;
        return MDB_OK;
    }
    case ATTR_TYPE_INT32:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(static_cast<uint32_t>(bits));
        return MDB_OK;
    case ATTR_TYPE_DATE:
        out->vt = VT_DATE;
        std::memcpy(&out->date, &bits, sizeof bits);
        return MDB_OK;
    case ATTR_TYPE_BYTES: {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
        if (!psa)
            return MDB_E_OUTOFMEMORY;
        void* pData = nullptr;
        if (FAILED(SafeArrayAccessData(psa, &pData))) {
            SafeArrayDestroy(psa);
            return MDB_E_FAIL;
        }
        if (!value.empty())
            std::memcpy(pData, value.data(), value.size());
        SafeArrayUnaccessData(psa);
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = psa;
        return MDB_OK;
    }
    default:
        return MDB_E_FAIL;
    }
}

}  // namespace mediadb
