/*
 * Turns raw bytes and the local clock into OLE Automation values; the bytes are copied, so the
 * caller keeps its buffer.
 */
#include "Values.h"

#include <oleauto.h>

HRESULT MakeByteArrayVariant(VARIANT* value, const BYTE* bytes, ULONG count)
{
    SAFEARRAYBOUND bound;
    bound.cElements = count;
    bound.lLbound = 0;
    SAFEARRAY* psa = SafeArrayCreate(VT_UI1, 1, &bound);
    if (!psa) {
        V_VT(value) = VT_NULL;
        return E_OUTOFMEMORY;
    }
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        BYTE b = bytes[i];
        const HRESULT hr = SafeArrayPutElement(psa, &i, &b);
        if (FAILED(hr)) {
            SafeArrayDestroy(psa);  // not handed out: ours to free
            V_VT(value) = VT_NULL;
            return hr;
        }
    }
    // Set only once every element is in. The old content of value is overwritten without being
    // cleared, so it must own nothing.
    V_VT(value) = VT_ARRAY | VT_UI1;
    V_ARRAY(value) = psa;
    return S_OK;
}

bool LocalDateNow(DATE* date)
{
    SYSTEMTIME stNow;
    GetLocalTime(&stNow);
    return SystemTimeToVariantTime(&stNow, date) != 0;
}
