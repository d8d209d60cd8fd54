#include "Commit.h"

#include <comdef.h>

#include "Values.h"

namespace {

const WCHAR kProfileAttribute[] = MEDIADB_LEVELGRAM_ID;
const WCHAR kProfileName[] = MEDIADB_LEVELGRAM_NAME;
const WCHAR kDateAttribute[] = MEDIADB_ACQUIRE_DATE_ID;
const WCHAR kDateName[] = MEDIADB_ACQUIRE_DATE_NAME;

// Creates the attribute unless a lookup that ran says it exists. A lookup that failed is
// taken to mean it exists: the write then tells.
bool EnsureAttribute(IMediaDatabase* pDatabase, LPCWSTR id, LPCWSTR name, LONG type)
{
    LONG found = 0;
    if (pDatabase->FindAttribute(id, &found) != MDB_OK || found != 0)
        return true;
    return pDatabase->CreateAttribute(id, name, type, 0) == MDB_OK;
}

bool WriteValue(IMediaDatabase* pDatabase, LPCWSTR key, LPCWSTR id, const VARIANT* value)
{
    LPCWSTR ids[1] = {id};
    return pDatabase->SetAttributeValues(key, 1, ids, value, MDB_SET_CREATE_TRACK) == MDB_OK;
}

// A value that cannot be cleared would leak or be freed twice: raise it.
void ClearValue(CVariant* value)
{
    const HRESULT hr = value->Clear();
    if (FAILED(hr))
        _com_issue_error(hr);
}

}  // namespace

CommitValues::CommitValues(const BYTE* profileBytes, DATE acquired)
{
    MakeByteArrayVariant(profile.Get(), profileBytes, MDA_PROFILE_BYTES);
    V_VT(date.Get()) = VT_DATE;
    V_DATE(date.Get()) = acquired;
}

void CommitValues::Clear()
{
    ClearValue(&date);
    ClearValue(&profile);
}

LONG CommitLevelProfile(IMediaDatabase* pDatabase, LPCWSTR key, const CommitValues& values)
{
    const bool written = EnsureAttribute(pDatabase, kProfileAttribute, kProfileName, MEDIADB_LEVELGRAM_TYPE) &&
                         WriteValue(pDatabase, key, kProfileAttribute, values.profile.Get()) &&
                         EnsureAttribute(pDatabase, kDateAttribute, kDateName, MEDIADB_ACQUIRE_DATE_TYPE) &&
                         WriteValue(pDatabase, key, kDateAttribute, values.date.Get());
    return written ? 1 : 0;
}
