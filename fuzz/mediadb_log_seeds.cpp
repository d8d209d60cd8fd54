// Writes the seed corpus of fuzz_mediadb_log into the folder given: database files as the
// component writes them (attributes, values, a removal, a long value), one with a torn tail, a compaction's journal.
#include <cstdio>
#include <string>
#include <vector>

#include "dblog.h"

using namespace mediadb;

namespace {

// Ends the program with status 1 on a failed open, a short write or a failed close. The close is
// checked too, because buffered bytes may reach the disk only then.
void Save(const std::string& folder, const char* name, const Bytes& file)
{
    const std::string path = folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// Each track gets two values records under one key, the long value first and the two short ones
// after. The numbers 0, 1 and 2 in ValueIn follow the order of the three attribute records above
// them, so keep both in step.
Bytes Library(int tracks)
{
    Bytes file;
    PutLogHeader(&file, 0x1234);
    PutAttributeRecord(&file, Attribute{MEDIADB_LEVELGRAM_ID, MEDIADB_LEVELGRAM_NAME, ATTR_TYPE_BYTES});
    PutAttributeRecord(&file, Attribute{MEDIADB_ACQUIRE_DATE_ID, MEDIADB_ACQUIRE_DATE_NAME, ATTR_TYPE_DATE});
    PutAttributeRecord(&file, Attribute{L"Title", L"", ATTR_TYPE_STRING});
    const Bytes profile(436, 0x5A), date = {0, 0, 0, 0, 0, 0x40, 0xE6, 0x40}, title = {'A', 0, 'b', 0};
    for (int i = 0; i < tracks; i++) {
        const std::wstring key = L"C:\\Music\\" + std::to_wstring(i) + L".wav";
        PutValuesRecord(&file, key, {ValueIn{0, profile.data(), profile.size()}});
        PutValuesRecord(&file, key, {ValueIn{1, date.data(), date.size()}, ValueIn{2, title.data(), title.size()}});
        // Tracks 2 and 5 are removed again, so a library needs at least three tracks to hold a
        // removal.
        if (i % 3 == 2)
            PutRemovalRecord(&file, key);
    }
    return file;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mediadb_log_seeds FOLDER\n");
        return 2;
    }
    Bytes empty;
    PutLogHeader(&empty, 1);
    Save(argv[1], "empty", empty);
    Save(argv[1], "one-track", Library(1));
    Save(argv[1], "library", Library(6));
    // Track 3 comes last and is not removed, so the cut takes the end of its values.
    Bytes torn = Library(4);
    torn.resize(torn.size() - 100);
    Save(argv[1], "torn-tail", torn);
    Bytes zeros = Library(2);
    zeros.resize(zeros.size() + 300, 0);
    Save(argv[1], "zeroed-tail", zeros);
    Bytes journal = Library(3);
    // The last number repeats the one Library puts in its header.
    PutJournalTrailer(&journal, 0x99, 0x1234);
    Save(argv[1], "journal", journal);
    return 0;
}
