// Media types: an AM_MEDIA_TYPE that owns its format block and its pUnk reference.
#pragma once

#include <windows.h>
#include <strmif.h>

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    // A failed copy (out of memory) leaves the format empty and reports through phr.
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    CMediaType& operator=(const CMediaType& rt);

    // Equal when major type, subtype, format type, format length and format bytes agree.
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype) { majortype = *ptype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }

    void SetSampleSize(ULONG sz);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }

    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }
    BOOL SetFormat(const BYTE* pFormat, ULONG length);
    // A new, zeroed format block of the given length (null when out of memory).
    BYTE* AllocFormatBuffer(ULONG length);
    // Resizes the format block keeping what fits.
    BYTE* ReallocFormatBuffer(ULONG length);
    void ResetFormatBuffer();
    // Back to the state of a default-constructed type (releases what it holds).
    void InitMediaType();

    // True when every field that ppartial specifies (not GUID_NULL, a non-empty format) agrees.
    BOOL MatchesPartial(const CMediaType* ppartial) const;
    // True when the major type, subtype or format type is a wildcard (GUID_NULL).
    BOOL IsPartiallySpecified() const;
};

// Frees the format block and pUnk of a type, leaving the structure itself.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type made with CreateMediaType (or handed out by an enumerator).
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A task-allocated deep copy, or null when out of memory.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Deep copy into a target that holds nothing yet; on failure the target holds no format.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
