// The filter's plug-in calls: the track's properties, the acquirer type, the information
// strings, and Acquire, which commits the measured profile to the media database.
#include <cstddef>
#include <cstring>
#include <cwchar>

#include <shlwapi.h>

#include "Commit.h"
#include "DatabaseLocation.h"
#include "MetaOrloFilter.h"
#include "Values.h"
#include "module.h"
#include "scoped.h"

namespace {

const WCHAR kResourceLibrary[] = L"MetaOrlou.RSB";
const WCHAR kAttributeId[] = MDA_LEVELGRAM_ATTRIBUTE_ID;
const UINT kNameStringId = 10001;
const UINT kDescriptionStringId = 10002;
const size_t kTextCapacity = 1024;

// The resource library beside this module, loaded for one call; null when it cannot be.
HMODULE ResourceLibrary()
{
    WCHAR szPath[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(g_hInst, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return nullptr;
    PathRemoveFileSpecW(szPath);
    if (!PathAppendW(szPath, kResourceLibrary))
        return nullptr;
    return LoadLibraryW(szPath);
}

// Fills szText with the text of kind; false when the kind has none or it cannot be had.
bool InfoText(LONG kind, HMODULE hResources, WCHAR (&szText)[kTextCapacity])
{
    switch (kind) {
    case MDA_INFO_NAME:
    case MDA_INFO_DESCRIPTION: {
        if (!hResources)
            return false;
        const UINT id = kind == MDA_INFO_NAME ? kNameStringId : kDescriptionStringId;
        return LoadStringW(hResources, id, szText, kTextCapacity) > 0;
    }
    case MDA_INFO_ATTRIBUTE:
        wmemcpy(szText, kAttributeId, sizeof(kAttributeId) / sizeof(kAttributeId[0]));
        return true;
    default:
        return false;
    }
}

}  // namespace

static_assert(sizeof(LevelProfile) == MDA_PROFILE_BYTES, "the database stores the engine's profile as it is");

LONG STDMETHODCALLTYPE MetaOrloFilter::SetProperty(LONG kind, void* value)
{
    switch (kind) {
    case MDA_PROPERTY_TRACKKEY: {
        const WCHAR* pszKey = static_cast<const WCHAR*>(value);
        const size_t cchMax = sizeof(m_szTrackKey) / sizeof(m_szTrackKey[0]);
        // A null key clears; one too long for the record is refused, never cut.
        const size_t cch = pszKey ? wcsnlen(pszKey, cchMax) : cchMax;
        if (cch >= cchMax) {
            m_szTrackKey[0] = L'\0';
            return 0;
        }
        wmemcpy(m_szTrackKey, pszKey, cch + 1);
        return 1;
    }
    case MDA_PROPERTY_DURATION: {
        const LONG nDuration = value ? *static_cast<const LONG*>(value) : 0;
        m_nDuration = nDuration;
        return nDuration != 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

LONG STDMETHODCALLTYPE MetaOrloFilter::GetType(LONG* type)
{
    if (!type)
        return 0;
    *type = MDA_TYPE_LEVEL;
    return 1;
}

LONG STDMETHODCALLTYPE MetaOrloFilter::GetInfoString(LONG kind, LPWSTR buffer, ULONG* length)
{
    if (!length)
        return 0;

    const CLibrary resources(ResourceLibrary());
    WCHAR szText[kTextCapacity];
    LONG result = 0;
    if (InfoText(kind, resources.Get(), szText)) {
        const size_t cchText = wcslen(szText);
        const ULONG cchCapacity = *length;
        if (cchCapacity < cchText) {
            *length = static_cast<ULONG>(cchText);  // the length query: buffer may be null
        } else if (buffer) {
            // The text, then zeros up to the capacity: no terminator when it fits exactly.
            wmemcpy(buffer, szText, cchText);
            wmemset(buffer + cchText, L'\0', cchCapacity - cchText);
            result = 1;
        }
    }
    return result;
}

LONG STDMETHODCALLTYPE MetaOrloFilter::Acquire()
{
    return ComBoundary([this] { return CommitRun(); }, LONG{0}, LONG{0});
}

LONG MetaOrloFilter::CommitRun()
{
    // The profile is taken at once, under the engine lock, so that a late sample cannot
    // reach the engine meanwhile; nothing below changes it. That lock waits for one Feed
    // at most: a stream held downstream (a paused graph) does not hold it.
    LevelProfile record;
    std::memset(&record, 0, sizeof(record));
    {
        CAutoLock lock(&m_csEngine);
        // No engine: there is no profile, and zeros must not replace a stored one.
        if (!m_pPreAnalyser)
            return 0;
        m_pPreAnalyser->Finish();
        m_pPreAnalyser->CopyProfile(&record, sizeof(record));
    }
    // Never configured (version 0), or nothing measured: no block counted, or only blocks too
    // quiet for any bin (digital silence). Such an empty histogram reads as the loudest level
    // there is and must not replace a stored profile.
    if (record.version == 0 || record.histogramSum == 0)
        return 0;

    if (!m_pDatabase) {
        m_pDatabase.Attach(OpenMediaDatabase());
        if (!m_pDatabase)
            return 0;
    }
    DATE acquired = 0;
    if (!LocalDateNow(&acquired))
        return 0;
    CommitValues values(reinterpret_cast<const BYTE*>(&record), acquired);
    const LONG written = CommitLevelProfile(m_pDatabase.Get(), m_szTrackKey, values);
    // Both values stored: the database is closed and the engine gone before the values are
    // cleared, so that a clear that fails (thrown, 0 at the boundary) leaves nothing open.
    if (written)
        ReleaseResources();
    values.Clear();
    return written;
}
