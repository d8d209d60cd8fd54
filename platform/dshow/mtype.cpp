/*
 * Copies, frees and compares media types whose format block lives in COM task memory and whose
 * pUnk carries a reference. The free functions do the ownership work on plain AM_MEDIA_TYPE
 * structures, and CMediaType is built on them: its copies go through Set to CopyMediaType, and its
 * destructor ends in FreeMediaType. The format pointer and its length are changed together, so
 * that one always describes the other. Code that resizes a format allocates the new block before
 * freeing the old one, so a failed allocation leaves the old format usable.
 */
#include "mtype.h"

#include <cstring>

namespace {

// Overwrites the pointers without releasing them, so whatever the structure holds must be freed
// first, as InitMediaType does.
void ClearMediaType(AM_MEDIA_TYPE& mt)
{
    std::memset(&mt, 0, sizeof(mt));
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 1;
}

}  // namespace

// Each member is cleared once released, so a second call does nothing. The GUIDs and sample fields
// keep their values.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.cbFormat != 0 || mt.pbFormat) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// The structure itself must come from CoTaskMemAlloc, so a CMediaType on the stack must never be
// passed here. Null is ignored.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource)
{
    if (!pmtTarget || !pmtSource)
        return E_POINTER;
    *pmtTarget = *pmtSource;
    // The assignment above copied the raw pointers, so for now the target shares the source's
    // block. It must get its own, or both would free the same memory.
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (!pmtTarget->pbFormat) {
            pmtTarget->cbFormat = 0;
            // No reference has been taken yet, so the pointer is cleared; otherwise freeing the
            // target would release the source's reference.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        // A length without a block (or the reverse) would have the reader run off the end.
        pmtTarget->cbFormat = 0;
        pmtTarget->pbFormat = nullptr;
    }
    if (pmtTarget->pUnk)
        pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc)
{
    if (!pSrc)
        return nullptr;
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt)
        return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        // A failed CopyMediaType leaves nothing owned inside pmt, so freeing the structure alone
        // is enough.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE() { ClearMediaType(*this); }

CMediaType::CMediaType(const GUID* ptype) : CMediaType() { majortype = *ptype; }

// The default constructor runs first, because Set frees the old contents and needs valid fields to
// do so. phr is written only on failure, so the caller must start it at S_OK.
CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) : CMediaType()
{
    const HRESULT hr = Set(rt);
    if (phr && FAILED(hr))
        *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

// The result of Set is not passed on; call Set directly where running out of memory must be
// noticed.
CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt)
{
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& rt)
{
    Set(rt);
    return *this;
}

// The sample size, the sample flags and pUnk play no part in the comparison.
bool CMediaType::operator==(const CMediaType& rt) const
{
    if (majortype != rt.majortype || subtype != rt.subtype || formattype != rt.formattype)
        return false;
    if (cbFormat != rt.cbFormat)
        return false;
    if (cbFormat == 0)
        return true;
    // With equal non-zero lengths, two null blocks count as equal, and one null block against a
    // real one does not.
    if (!pbFormat || !rt.pbFormat)
        return pbFormat == rt.pbFormat;
    return std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0;
}

HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt)
{
    if (&rt == this)
        return S_OK;
    // Copy first: rt may hold the same pUnk, which must not be released before it is taken.
    AM_MEDIA_TYPE copy;
    const HRESULT hr = CopyMediaType(&copy, &rt);
    // copy is a plain structure with no destructor, so the assignment below moves its block and
    // reference into this object. After a failed copy the old contents are gone too, and the new
    // fields have no format.
    FreeMediaType(*this);
    *static_cast<AM_MEDIA_TYPE*>(this) = copy;
    return hr;
}

void CMediaType::SetSampleSize(ULONG sz)
{
    if (sz == 0) {
        // Only the flag is cleared, so lSampleSize keeps its earlier value.
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length)
{
    if (length != 0 && !pFormat)
        return FALSE;
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    // The old block is freed inside this call, so pFormat must not point into this object's own
    // format.
    BYTE* p = AllocFormatBuffer(length);
    if (!p)
        return FALSE;
    std::memcpy(p, pFormat, length);
    return TRUE;
}

// A length of 0 returns null and keeps the current block, whereas ReallocFormatBuffer drops it.
BYTE* CMediaType::AllocFormatBuffer(ULONG length)
{
    if (length == 0)
        return nullptr;
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!p)
        return nullptr;
    std::memset(p, 0, length);
    CoTaskMemFree(pbFormat);
    pbFormat = p;
    cbFormat = length;
    return p;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!p)
        return nullptr;
    std::memset(p, 0, length);
    // Growing from 40 to 60 bytes copies 40 and leaves the last 20 zero; shrinking to 20 copies
    // only the first 20.
    if (pbFormat)
        std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
    pbFormat = p;
    cbFormat = length;
    return p;
}

void CMediaType::ResetFormatBuffer()
{
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType()
{
    FreeMediaType(*this);
    ClearMediaType(*this);
}

// The match works one way: GUID_NULL is a wildcard only in ppartial, so a GUID_NULL here fails
// against a specific value there. If ppartial leaves formattype open, its format block is not
// looked at.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const
{
    if (!ppartial)
        return TRUE;
    if (ppartial->majortype != GUID_NULL && ppartial->majortype != majortype)
        return FALSE;
    if (ppartial->subtype != GUID_NULL && ppartial->subtype != subtype)
        return FALSE;
    if (ppartial->formattype != GUID_NULL) {
        if (ppartial->formattype != formattype)
            return FALSE;
        // A format block in the partial type must match exactly.
        if (ppartial->cbFormat != 0) {
            if (ppartial->cbFormat != cbFormat || !ppartial->pbFormat || !pbFormat)
                return FALSE;
            if (std::memcmp(ppartial->pbFormat, pbFormat, cbFormat) != 0)
                return FALSE;
        }
    }
    return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const
{
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
