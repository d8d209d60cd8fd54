// What DirectShow's filter mapper holds for a class, and class objects of the test's own put in
// place of a real class's (a mapper that cannot be made, or one that counts).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>
#include <vector>

struct MapperEntry {
    std::wstring friendlyName;
    std::vector<BYTE> filterData;  // the stored REGFILTER2 record
};

// How many entries the mapper holds for clsid among the filters of at least minMerit with an
// input pin of major type inputMajor (and, when outputMajor is given, an output pin of it);
// -1 when there is no mapper. pLast receives the last entry's name and record.
int MapperEntries(REFCLSID clsid, DWORD minMerit, const GUID& inputMajor, const GUID* outputMajor = nullptr,
                  MapperEntry* pLast = nullptr);

// A class object that makes nothing (m_hrCreate) and counts how often it was asked.
class CRefusingFactory : public IClassFactory {
public:
    explicit CRefusingFactory(HRESULT hrCreate) : m_hrCreate(hrCreate) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override;
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    const HRESULT m_hrCreate;
    int m_cCreated = 0;
};

// pFactory in place of the class object of clsid, for this process, while it lives.
class CClassOverride {
public:
    CClassOverride(REFCLSID clsid, IClassFactory* pFactory);
    ~CClassOverride();
    CClassOverride(const CClassOverride&) = delete;
    CClassOverride& operator=(const CClassOverride&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
    DWORD m_dwCookie = 0;
};
