// What orlo-level refuses before libsndfile opens a path: folders and anything that is not a
// regular file (a FIFO would block the open until a writer came).
#pragma once

#include <string>

// false with a reason fit to follow the file's name; a missing file passes, to fail on open.
// recursive: whether a folder's subfolders were searched for its files.
bool CheckRegularFile(const std::string& path, bool recursive, std::string& error);
