// Pin and media type enumerators.
#include "amfilter.h"

// A null pEnumPins starts at position 0 with a count and version read from the filter. Passing
// another enumerator copies all three values instead, which is how Clone keeps its place and stays
// as current or as stale as the source. Next and Skip work from the stored count until Reset reads
// it again.
CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins)
    : CUnknown(L"Pin enumerator", nullptr), m_pFilter(pFilter), m_Position(0), m_PinCount(0), m_Version(0)
{
    if (pEnumPins) {
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    } else {
        m_PinCount = m_pFilter->GetPinCount();
        m_Version = m_pFilter->GetPinVersion();
    }
}

CEnumPins::~CEnumPins() = default;

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IEnumPins)
        return GetInterface(static_cast<IEnumPins*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Hands out pins from the current position, each with a reference the caller must release. Asking
// for 4 with 3 left fills 3 slots, reports 3 and returns S_FALSE; slots past the count are not
// written.
STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched)
{
    CHECK_POINTER(ppPins);
    // Without a count to report, only one pin may be asked for.
    if (!pcFetched && cPins != 1)
        return E_POINTER;
    // Zeroed before the sync check, so a caller that gets VFW_E_ENUM_OUT_OF_SYNC also reads a
    // count of 0.
    if (pcFetched)
        *pcFetched = 0;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG cFetched = 0;
    while (cFetched < cPins && m_Position < m_PinCount) {
        // The position moves on even when GetPin returns null, so a missing pin is passed over;
        // otherwise the loop would ask for it forever.
        CBasePin* pPin = m_pFilter->GetPin(m_Position++);
        if (!pPin)
            continue;
        ppPins[cFetched] = static_cast<IPin*>(pPin);
        ppPins[cFetched]->AddRef();
        cFetched++;
    }
    if (pcFetched)
        *pcFetched = cFetched;
    return cFetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // The request is compared with what is left rather than added to the position, so a huge cPins
    // cannot overflow it. At position 1 of 3, Skip(5) finds 2 left, moves to 3 and returns
    // S_FALSE.
    const ULONG cLeft = static_cast<ULONG>(m_PinCount - m_Position);
    if (cPins > cLeft) {
        m_Position = m_PinCount;
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset()
{
    // Unlike Next, Skip and Clone, this makes no sync check: it takes a new count and version, so
    // a stale enumerator can start over.
    m_Position = 0;
    m_PinCount = m_pFilter->GetPinCount();
    m_Version = m_pFilter->GetPinVersion();
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(m_pFilter.Get(), this);
    if (!pEnum)
        return E_OUTOFMEMORY;
    return pEnum->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(ppEnum));
}

// No count is kept here, unlike in CEnumPins: the end of the list is found by asking the pin until
// GetMediaType stops returning S_OK.
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes)
    : CUnknown(L"Media type enumerator", nullptr), m_pPin(pPin), m_Position(0), m_Version(0)
{
    if (pEnumMediaTypes) {
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    } else {
        m_Version = m_pPin->GetMediaTypeVersion();
    }
}

CEnumMediaTypes::~CEnumMediaTypes() = default;

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IEnumMediaTypes)
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Each type handed out is a separate copy that the caller frees with DeleteMediaType.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched)
{
    CHECK_POINTER(ppMediaTypes);
    if (!pcFetched && cMediaTypes != 1)
        return E_POINTER;
    if (pcFetched)
        *pcFetched = 0;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    return ComBoundary([&] {
        ULONG cFetched = 0;
        while (cFetched < cMediaTypes) {
            // A new object on each turn carries nothing over from the previous type. Its
            // destructor frees only its own format, since CreateMediaType makes a deep copy.
            CMediaType mt;
            if (m_pPin->GetMediaType(m_Position, &mt) != S_OK)
                break;
            AM_MEDIA_TYPE* pmt = CreateMediaType(&mt);
            if (!pmt) {
                // Hand back nothing rather than a partial set the caller cannot tell apart.
                for (ULONG i = 0; i < cFetched; i++) {
                    DeleteMediaType(ppMediaTypes[i]);
                    ppMediaTypes[i] = nullptr;
                }
                // Back to where this call began, so a retry yields the same types: starting at 2
                // and failing on the third type, the position is 4 and returns to 4 - 2 = 2. The
                // reported count is still 0.
                m_Position -= static_cast<int>(cFetched);
                return E_OUTOFMEMORY;
            }
            m_Position++;
            ppMediaTypes[cFetched++] = pmt;
        }
        if (pcFetched)
            *pcFetched = cFetched;
        return cFetched == cMediaTypes ? S_OK : S_FALSE;
    });
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    return ComBoundary([&] {
        // With no count to compare against, each type is fetched and dropped just to learn that it
        // exists. If the list ends early, the position stays after the last type found.
        for (ULONG i = 0; i < cMediaTypes; i++) {
            CMediaType mt;
            if (m_pPin->GetMediaType(m_Position, &mt) != S_OK)
                return S_FALSE;
            m_Position++;
        }
        return S_OK;
    });
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_Position = 0;
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    CEnumMediaTypes* pEnum = new (std::nothrow) CEnumMediaTypes(m_pPin.Get(), this);
    if (!pEnum)
        return E_OUTOFMEMORY;
    return pEnum->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum));
}
