#include "FileCheck.h"

#include "TrackList.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool CheckRegularFile(const std::string& path, bool recursive, std::string& error)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    switch (st.type()) {
    case fs::file_type::directory:
        // A folder named on the command line comes here only when it holds no audio file; one
        // named in a list may hold some.
        error = NoAudioFolderText(PathFromUtf8(path), recursive);
        if (error.empty())
            error = "is a directory";
        return false;
    case fs::file_type::fifo:
        error = "is a FIFO, not a file: save the stream to a file first";
        return false;
    case fs::file_type::socket:
    case fs::file_type::block:
    case fs::file_type::character:
        error = "is not a regular file";
        return false;
    case fs::file_type::regular:
        if (fs::file_size(path, ec) == 0 && !ec) {
            error = "is empty";
            return false;
        }
        return true;
    default:
        return true;
    }
}
