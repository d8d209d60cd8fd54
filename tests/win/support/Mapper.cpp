/*
 * Asks the DirectShow filter mapper for the filters that match a merit and pin types, and counts
 * those whose CLSID is the wanted one, reading name and record from the property bag. The factory
 * and override classes let a test put its own class object in the way of CoCreateInstance,
 * including the call that MapperEntries makes.
 */
#include "Mapper.h"

#include "Registry.h"
#include "combase.h"
#include "scoped.h"

namespace {

std::wstring PropertyString(IPropertyBag* pBag, LPCWSTR pName)
{
    CVariant var;
    std::wstring s;
    if (SUCCEEDED(pBag->Read(pName, var.Get(), nullptr)) && V_VT(var.Get()) == VT_BSTR)
        s = V_BSTR(var.Get());
    return s;
}

std::vector<BYTE> PropertyBytes(IPropertyBag* pBag, LPCWSTR pName)
{
    CVariant var;
    std::vector<BYTE> bytes;
    if (SUCCEEDED(pBag->Read(pName, var.Get(), nullptr)) && V_VT(var.Get()) == (VT_ARRAY | VT_UI1)) {
        SAFEARRAY* psa = V_ARRAY(var.Get());
        BYTE* p = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&p)))) {
            // Taken as a one-dimensional array, and copied before access to its data is given up.
            bytes.assign(p, p + psa->rgsabound[0].cElements);
            SafeArrayUnaccessData(psa);
        }
    }
    return bytes;
}

}  // namespace

int MapperEntries(REFCLSID clsid, DWORD minMerit, const GUID& inputMajor, const GUID* outputMajor, MapperEntry* pLast)
{
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.ReleaseAndGetVoidAddressOf())))
        return -1;
    // Each pair is a major type and a subtype, with GUID_NULL as the wildcard; the mapper is told
    // of one pair, not two types.
    const GUID inTypes[2] = {inputMajor, GUID_NULL};
    const GUID outTypes[2] = {outputMajor ? *outputMajor : GUID_NULL, GUID_NULL};
    ComPtr<IEnumMoniker> monikers;
    // A failed search and one without matches both count as 0; -1 is left for a missing mapper.
    if (FAILED(mapper->EnumMatchingFilters(monikers.ReleaseAndGetAddressOf(), 0, FALSE, minMerit, TRUE, 1, inTypes,
                                           nullptr, nullptr, FALSE, outputMajor != nullptr, outputMajor ? 1 : 0,
                                           outputMajor ? outTypes : nullptr, nullptr, nullptr)) ||
        !monikers)
        return 0;
    int n = 0;
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReleaseAndGetVoidAddressOf())))
            continue;
        if (_wcsicmp(PropertyString(bag.Get(), L"CLSID").c_str(), GuidText(clsid).c_str()) != 0)
            continue;
        ++n;
        if (pLast) {
            pLast->friendlyName = PropertyString(bag.Get(), L"FriendlyName");
            pLast->filterData = PropertyBytes(bag.Get(), L"FilterData");
        }
    }
    return n;
}

// Adds no reference: AddRef and Release return constants, so the factory must outlive whoever was
// handed it.
STDMETHODIMP CRefusingFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CRefusingFactory::CreateInstance(IUnknown*, REFIID, void** ppv)
{
    ++m_cCreated;
    *ppv = nullptr;
    return m_hrCreate;
}

CClassOverride::CClassOverride(REFCLSID clsid, IClassFactory* pFactory)
{
    m_hr = CoRegisterClassObject(clsid, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_dwCookie);
}

CClassOverride::~CClassOverride()
{
    // The cookie is valid only after a successful registration.
    if (SUCCEEDED(m_hr))
        CoRevokeClassObject(m_dwCookie);
}
