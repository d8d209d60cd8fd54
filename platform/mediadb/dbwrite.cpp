// The store's writing: a record appended and flushed; the whole file replaced (a first-form
// file's conversion, a compaction) through a temporary file and one rename.
#include <algorithm>
#include <new>

#include "dbio.h"
#include "dbstore.h"

namespace mediadb {

namespace {

// Compact when more than half of a file of at least this size is superseded values.
const uint64_t kCompactMinBytes = 64u << 10;

}  // namespace

LONG CDbState::AppendAttribute(const std::wstring& id, const Attribute& a)
{
    Bytes record;
    PutAttributeRecord(&record, id, a);
    return Append(record);
}

LONG CDbState::AppendValues(const std::wstring& key, const std::map<uint32_t, Bytes>& values)
{
    std::vector<ValueIn> in;
    for (const auto& v : values)
        in.push_back(ValueIn{v.first, v.second.data(), v.second.size()});
    Bytes record;
    PutValuesRecord(&record, key.data(), key.size(), in);
    return Append(record);
}

LONG CDbState::Append(const Bytes& record)
{
    if (!m_hFile)
        return MDB_E_IO;  // lost in a replacement that failed
    // The first write stores a first-form file's content in the log form.
    if (!m_image.empty()) {
        const LONG r = ReplaceWhole(m_image);
        if (r != MDB_OK)
            return r;
        m_image.clear();
        m_fileSize = m_end;
        RecordStamp();
    }
    if (m_end + record.size() > kMaxFileBytes) {
        Compact();
        if (m_end + record.size() > kMaxFileBytes)
            return MDB_E_FULL;
    }
    // What a writer that died left after the last whole record goes first.
    if (m_fileSize != m_end && Truncate(m_hFile, m_end) != MDB_OK)
        return MDB_E_IO;
    m_fileSize = m_end;
    if (WriteFully(m_hFile, m_end, record.data(), record.size()) != MDB_OK || !FlushFileBuffers(m_hFile)) {
        // Not reported as written, so not left behind either (a reader would take it).
        if (Truncate(m_hFile, m_end) != MDB_OK)
            m_fileSize = m_end + record.size();
        return MDB_E_IO;
    }
    try {
        size_t used = 0, need = 0;
        if (m_index.ScanRecords(record.data(), record.size(), m_end, &used, &need) != kScanEnd)
            m_fileId = 0;  // cannot happen for a record built here; load afresh should it
    } catch (const std::bad_alloc&) {
        m_fileId = 0;  // the record is stored; the next operation reads it from the file
    }
    const bool exact = m_bStampValid;  // the file was what the index says until this append
    m_end += record.size();
    m_fileSize = m_end;
    if (exact)
        RecordStamp();
    if (m_end >= kCompactMinBytes && m_index.LiveBytes() * 2 < m_end)
        Compact();  // the record is stored whether or not this succeeds
    return MDB_OK;
}

// The new file is complete and flushed before it takes the name in one rename. Our own handle
// is closed first: nobody may hold the file open while it is replaced (the lock keeps every
// other process of ours away; another program holding it makes the rename fail).
LONG CDbState::ReplaceWhole(const Bytes& image)
{
    RemoveLeftovers(m_path);
    std::wstring temp;
    LONG r = WriteTemp(m_path, image.data(), image.size(), &temp);
    if (r != MDB_OK)
        return r;
    CloseHandle(m_hFile);
    if (!MoveFileExW(temp.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        r = MDB_E_IO;
    }
    // The new file, or the old one again when the rename failed.
    m_hFile = OpenShared(m_path, true);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_hFile = nullptr;
        m_fileId = 0;
        r = MDB_E_IO;
    }
    return r;
}

// Every track's current values in one record each, in key order, in a new file. Each record
// they come from is checked again: a damaged file is never rewritten.
LONG CDbState::Compact()
{
    try {
        Bytes old(static_cast<size_t>(m_end));
        LONG r = ReadAt(0, old.data(), old.size());
        if (r != MDB_OK)
            return r;
        Bytes image;
        image.reserve(static_cast<size_t>(m_index.LiveBytes()));
        PutLogHeader(&image, NewFileId());
        for (uint32_t a = 0; a < m_index.AttrCount(); a++)
            PutAttributeRecord(&image, m_index.Attr(a).id, m_index.Attr(a).a);
        std::vector<ValueIn> values;
        uint32_t checked = 0;  // the last record found sound, by offset (never 0: the header)
        for (size_t i = 0; i < m_index.TrackCount(); i++) {
            const uint32_t t = m_index.SortedTrack(i);
            values.clear();
            for (const ValueRef* v : m_index.Values(t)) {
                if (v->record != checked) {
                    const uint8_t* rec = old.data() + v->record;
                    const uint32_t len = v->recordSize - kRecordHeadSize - kRecordCrcSize;
                    if (LoadLE(rec, 4) != len ||
                        Crc32(rec + kRecordHeadSize, len) != LoadLE(rec + kRecordHeadSize + len, 4))
                        return MDB_E_DAMAGED;
                    checked = v->record;
                }
                values.push_back(ValueIn{v->attr, old.data() + v->pos, v->size});
            }
            size_t keyLen = 0;
            const wchar_t* key = m_index.Key(t, &keyLen);
            if (!values.empty())
                PutValuesRecord(&image, key, keyLen, values);
        }
        old = Bytes();
        CLogIndex fresh;
        size_t used = 0, need = 0;
        if (fresh.ScanRecords(image.data() + kLogHeaderSize, image.size() - kLogHeaderSize, kLogHeaderSize, &used,
                              &need) != kScanEnd)
            return MDB_E_FAIL;
        r = ReplaceWhole(image);
        if (r != MDB_OK)
            return r;
        m_index = std::move(fresh);
        CheckLogHeader(image.data(), &m_fileId);
        m_end = m_fileSize = image.size();
        RecordStamp();
        return MDB_OK;
    } catch (const std::bad_alloc&) {
        return MDB_E_OUTOFMEMORY;
    }
}

}  // namespace mediadb
